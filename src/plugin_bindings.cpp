// SPDX-License-Identifier: LGPL-2.1-or-later
#include "plugin_bindings.h"
#include "diagnostics.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <syslog.h>

namespace {

template <typename T> T **new_list() {
    return static_cast<T **>(calloc(1, sizeof(T *)));
}

/* Lists carry no length: every append counts and grows the array by exactly one entry. */
template <typename T> T **append(T **list, T *entry) {
    const uint32_t n = plugin_utils_n_elements(list);
    auto **grown = static_cast<T **>(realloc(list, (n + 2) * sizeof(T *)));
    if (grown != NULL) {
        grown[n] = entry;
        grown[n + 1] = NULL;
    }
    return grown;
}

struct connection *plugin_bindings_new_connection(int32_t src_channel, int32_t dst_channel,
                                                  int32_t gain_tenthdB) {
    auto *connection = static_cast<struct connection *>(calloc(1, sizeof(struct connection)));
    PLUGIN_CHECK(connection);
    connection->src_channel = src_channel;
    connection->dst_channel = dst_channel;
    connection->gain_tenthdB = gain_tenthdB;
    return connection;
}

connection_list plugin_bindings_add_connection(connection_list connections,
                                               struct connection *connection) {
    connections = append(connections, connection);
    PLUGIN_CHECK(connections);
    return connections;
}

struct binding *plugin_bindings_new_binding(int32_t id, connection_list connections) {
    auto *binding = static_cast<struct binding *>(calloc(1, sizeof(struct binding)));
    PLUGIN_CHECK(binding);
    binding->id = id;
    binding->connections = connections;
    return binding;
}

void plugin_bindings_add_binding(binding_list *bindings_ref, struct binding *binding) {
    binding_list bindings = append(*bindings_ref, binding);
    PLUGIN_CHECK(bindings);
    *bindings_ref = bindings;
}

int32_t clamp_to_int32(long value) {
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

/* Node ids carry binding numbers and destination channels: base 10, whole text, and values
 * beyond 32 bits saturate rather than fail. */
bool id_to_int(const char *text, int32_t *value) {
    char *end = NULL;
    errno = 0;
    const long parsed = strtol(text, &end, 10);
    if (end == text || *end != '\0')
        return false;
    *value = clamp_to_int32(parsed);
    return true;
}

/* Rounds to the nearest tenth, exact halves upwards; the range was checked on the dB value.
 * The rounding is done on the decimal digits of the shortest text that reads back as the same
 * double (the user's own text, for any gain written with up to 15 digits), not on a product
 * in binary floating point: "1.15" is 11.4999... tenths in binary, and whether the multiply
 * and the add are fused differs between targets. */
int32_t dB_to_tenths(double gain_dB) {
    char text[512];
    const auto [end, ec] =
        std::to_chars(text, text + sizeof(text) - 1, gain_dB, std::chars_format::fixed);
    PLUGIN_CHECK(ec == std::errc());
    *end = '\0';
    const bool negative = text[0] == '-';
    const char *digit = text + (negative ? 1 : 0);
    int32_t tenths = 0;
    for (; *digit >= '0' && *digit <= '9'; ++digit)
        tenths = tenths * 10 + (*digit - '0');
    const char *fraction = *digit == '.' ? digit + 1 : digit;
    tenths *= 10;
    if (*fraction != '\0')
        tenths += *fraction++ - '0';
    /* What lies beyond the tenths, against one half of a tenth. */
    const int hundredths = *fraction != '\0' ? *fraction++ - '0' : 0;
    const bool beyond_half = hundredths > 5 || (hundredths == 5 && fraction[strspn(fraction, "0")]);
    if (!negative)
        return tenths + (hundredths >= 5 ? 1 : 0);
    return -tenths - (beyond_half ? 1 : 0);
}

/* How a gain the parser read as text should be written: libasound reads a word as a number
 * only when it starts with a digit or "-", so "+12.0" and anything quoted ("-6.0", ".5") are
 * strings; an integer needs a decimal point to be read as a real. */
std::string real_written_for(const char *text) {
    const char *digits = text[0] == '+' ? text + 1 : text;
    std::string number;
    if (digits[0] == '-') {
        number = "-";
        ++digits;
    }
    if (digits[0] == '.')
        number += '0';
    number += digits;
    if (number.find_first_of(".eE") == std::string::npos)
        number += ".0";
    return number;
}

/* Decimal notation only: strtod alone would also take "nan", "inf" and hex. */
bool is_number_text(const char *text) {
    if (text[strspn(text, "+-0123456789.eE")] != '\0')
        return false;
    char *end = NULL;
    errno = 0;
    strtod(text, &end);
    return end != text && *end == '\0' && errno == 0;
}

/* How to bring a gain beyond min_dB..max_dB into the range: the value of the key that admits
 * it, or why none can. Empty for a gain within the range. */
std::string range_advice(double gain_dB, const struct gain_table *gain_table) {
    constexpr int lowest_min_dB = -90, highest_max_dB = 90;
    char text[160] = "";
    if (gain_dB > gain_table->max_dB) {
        if (gain_dB > highest_max_dB)
            snprintf(text, sizeof(text),
                     "gain %g dB is above max_dB %d, and max_dB cannot exceed %d", gain_dB,
                     gain_table->max_dB, highest_max_dB);
        else
            snprintf(text, sizeof(text),
                     "gain %g dB is above max_dB %d: set max_dB to %d or more (0..%d)", gain_dB,
                     gain_table->max_dB, static_cast<int>(ceil(gain_dB)), highest_max_dB);
    } else if (gain_dB < gain_table->min_dB) {
        if (gain_dB < lowest_min_dB)
            snprintf(text, sizeof(text),
                     "gain %g dB is below min_dB %d, and min_dB cannot go below %d", gain_dB,
                     gain_table->min_dB, lowest_min_dB);
        else
            snprintf(text, sizeof(text),
                     "gain %g dB is below min_dB %d: set min_dB to %d or less (%d..0)", gain_dB,
                     gain_table->min_dB, static_cast<int>(floor(gain_dB)), lowest_min_dB);
    }
    return text;
}

/* "write -6.0 (min_dB -12 .. max_dB 1)" for a value the table takes; for one it does not, what
 * to write and what else to change. */
std::string how_to_write(const std::string &real, const struct gain_table *gain_table) {
    const std::string advice = range_advice(strtod(real.c_str(), NULL), gain_table);
    char limits[64];
    snprintf(limits, sizeof(limits), "(min_dB %d .. max_dB %d)", gain_table->min_dB,
             gain_table->max_dB);
    if (advice.empty())
        return "write " + real + " " + limits;
    return "write " + real + ", which is outside min_dB..max_dB as well: " + advice;
}

/* The explanation after "Unable to parse gain": what was written and what to write. */
void explain_unreadable_gain(snd_config_t *field, const struct gain_table *gain_table) {
    const int min_dB = gain_table->min_dB, max_dB = gain_table->max_dB;
    long integer = 0;
    long long integer64 = 0;
    const char *text;
    switch (snd_config_get_type(field)) {
    case SND_CONFIG_TYPE_INTEGER:
    case SND_CONFIG_TYPE_INTEGER64:
        if (snd_config_get_integer(field, &integer) == 0)
            integer64 = integer;
        else
            snd_config_get_integer64(field, &integer64);
        char real[32];
        snprintf(real, sizeof(real), "%lld.0", integer64);
        mux::explain("gain %lld is an integer, and a gain must be a real number of dB: %s",
                     integer64, how_to_write(real, gain_table).c_str());
        return;
    case SND_CONFIG_TYPE_STRING:
        snd_config_get_string(field, &text);
        if (is_number_text(text)) {
            mux::explain("gain \"%s\" is read by ALSA as text (a number in quotes, or one "
                         "starting with \"+\", is a string): %s",
                         text, how_to_write(real_written_for(text), gain_table).c_str());
            return;
        }
        mux::explain("gain \"%s\" is not a number: write the gain in dB as a real number such as "
                     "-6.0 (min_dB %d .. max_dB %d)",
                     text, min_dB, max_dB);
        return;
    default:
        mux::explain("gain must be a real number of dB such as -6.0, not a compound "
                     "(min_dB %d .. max_dB %d)",
                     min_dB, max_dB);
        return;
    }
}

/* The explanation after "Binding gain outside accepted range". */
void explain_gain_out_of_range(double gain_dB, const struct gain_table *gain_table) {
    if (std::isnan(gain_dB))
        mux::explain("gain %g is not a number of dB: write a real number such as -6.0 "
                     "(min_dB %d .. max_dB %d)",
                     gain_dB, gain_table->min_dB, gain_table->max_dB);
    else
        mux::explain("%s", range_advice(gain_dB, gain_table).c_str());
}

int plugin_bindings_parse_source(snd_config_t *source, const struct gain_table *gain_table,
                                 int32_t *src_channel, int32_t *gain_tenthdB) {
    PLUGIN_CHECK(gain_table);
    if (snd_config_get_type(source) != SND_CONFIG_TYPE_COMPOUND) {
        mux::log_error("Source specifications are compounds");
        mux::explain("A connection is a compound: { channel C gain G }, { channel C }, or { } "
                     "for silence");
        return -EINVAL;
    }
    int32_t channel = -1;
    int32_t tenths = 0;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, source) {
        snd_config_t *field = snd_config_iterator_entry(i);
        const char *id;
        int err = snd_config_get_id(field, &id);
        if (err < 0) {
            mux::log_error("Unable to parse source: %s", snd_strerror(err));
            return err;
        }
        if (strcmp(id, "channel") == 0) {
            long value;
            err = snd_config_get_integer(field, &value);
            if (err < 0) {
                mux::log_error("Unable to parse source channel: %s", snd_strerror(err));
                mux::explain("channel must be an integer, the slave channel's number (0 is the "
                             "first), written without quotes or a decimal point");
                return err;
            }
            /* Saturated, not wrapped: below int32 it is still negative (silence), above it still
             * no channel of any slave. */
            channel = clamp_to_int32(value);
        } else if (strcmp(id, "gain") == 0) {
            double gain_dB;
            err = snd_config_get_real(field, &gain_dB);
            if (err < 0) {
                mux::log_error("Unable to parse gain: %s", snd_strerror(err));
                explain_unreadable_gain(field, gain_table);
                return err;
            }
            if (!plugin_gain_is_within_range(gain_table, gain_dB)) {
                mux::log_error("Binding gain outside accepted range");
                explain_gain_out_of_range(gain_dB, gain_table);
                return -EINVAL;
            }
            tenths = dB_to_tenths(gain_dB);
        } else {
            mux::log_error("Unknown field in source specification: %s", id);
            const char *nearest = mux::nearest_key(id, {"channel", "gain"});
            if (nearest != NULL)
                mux::explain("A connection has no key \"%s\": did you mean \"%s\"? (a connection "
                             "has channel and gain)",
                             id, nearest);
            else
                mux::explain("A connection has no key \"%s\": its keys are channel and gain", id);
            return -EINVAL;
        }
    }
    *src_channel = channel;
    *gain_tenthdB = tenths;
    return 0;
}

bool load_connections(snd_config_t *binding_node, const struct gain_table *gain_table,
                      connection_list *connections) {
    if (snd_config_get_type(binding_node) != SND_CONFIG_TYPE_COMPOUND) {
        mux::log_error("Connection specifications are compounds");
        mux::explain("A binding is a compound of connections, one per output channel: "
                     "0 { 0 { channel 0 } 1 { } }");
        return false;
    }
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, binding_node) {
        snd_config_t *node = snd_config_iterator_entry(i);
        const char *id;
        int err = snd_config_get_id(node, &id);
        if (err < 0) {
            mux::log_error("Unable to parse connection: %s", snd_strerror(err));
            return false;
        }
        syslog(LOG_DEBUG, "Mux: Got connection with dest channel %s", id);
        int32_t dst_channel;
        if (!id_to_int(id, &dst_channel)) {
            mux::log_error("Unable to convert string %s to int", id);
            mux::explain("The connections of a binding are named by their output channel, a "
                         "decimal integer such as 0 or 1: \"%s\" is none",
                         id);
            return false;
        }
        if (dst_channel < 0) {
            mux::log_error("Destination channel %d may not be negative", dst_channel);
            return false;
        }
        int32_t src_channel, gain_tenthdB;
        if (plugin_bindings_parse_source(node, gain_table, &src_channel, &gain_tenthdB) < 0) {
            mux::log_error("Unable to parse source spec for destination channel %s", id);
            return false;
        }
        syslog(LOG_DEBUG, "Connection: output ch %d, source ch %d, gain %10.1f\n", dst_channel,
               src_channel, gain_tenthdB / 10.0);
        *connections = plugin_bindings_add_connection(
            *connections, plugin_bindings_new_connection(src_channel, dst_channel, gain_tenthdB));
    }
    return true;
}

bool load_binding(snd_config_t *binding_node, const struct gain_table *gain_table,
                  binding_list *bindings) {
    const char *id;
    int err = snd_config_get_id(binding_node, &id);
    if (err < 0) {
        mux::log_error("Unable to parse binding id from binding id %s: %s", "(unreadable)",
                       snd_strerror(err));
        return false;
    }
    syslog(LOG_DEBUG, "Mux: Got binding id %s", id);
    int32_t binding_id;
    if (!id_to_int(id, &binding_id)) {
        mux::log_error("Unable to convert string %s to int", id);
        mux::explain("A binding's id is a decimal integer such as 0 or 1: \"%s\" is none", id);
        return false;
    }
    connection_list connections = plugin_bindings_new_connection_list();
    if (!load_connections(binding_node, gain_table, &connections)) {
        plugin_bindings_free_connection_list(connections);
        return false;
    }
    plugin_bindings_add_binding(bindings, plugin_bindings_new_binding(binding_id, connections));
    return true;
}

/* Which outputs a binding leaves out, and the silent connections that would fill them. */
void explain_missing_outputs(int32_t id, const std::vector<unsigned> &missing,
                             uint32_t n_dst_channels) {
    std::string outputs, silence;
    unsigned n_missing = 0;
    for (unsigned d : missing) {
        char number[16];
        snprintf(number, sizeof(number), "%u", d);
        outputs.append(n_missing ? ", " : "").append(number);
        silence.append(n_missing ? " " : "").append(number).append(" { }");
        ++n_missing;
    }
    mux::explain("Binding id %d has no connection for output channel%s %s (every binding connects "
                 "outputs 0..%u, up to the highest output of any binding): connect %s, or write "
                 "%s for silence",
                 id, n_missing > 1 ? "s" : "", outputs.c_str(), n_dst_channels - 1,
                 n_missing > 1 ? "them" : "it", silence.c_str());
}

uint32_t expected_pattern(uint32_t n_dst_channels) {
    return n_dst_channels >= 32 ? UINT32_MAX : (UINT32_C(1) << n_dst_channels) - 1;
}

} // namespace

extern "C" {

connection_list plugin_bindings_new_connection_list(void) {
    connection_list new_connection_list = new_list<struct connection>();
    PLUGIN_CHECK(new_connection_list);
    return new_connection_list;
}

void plugin_bindings_free_connection_list(connection_list connections) {
    if (connections == NULL)
        return;
    for (connection_list c = connections; *c != NULL; ++c)
        free(*c);
    free(connections);
}

binding_list plugin_bindings_new_binding_list(void) {
    binding_list new_binding_list = new_list<struct binding>();
    PLUGIN_CHECK(new_binding_list);
    return new_binding_list;
}

void plugin_bindings_free_binding_list(binding_list bindings) {
    if (bindings == NULL)
        return;
    for (binding_list b = bindings; *b != NULL; ++b) {
        plugin_bindings_free_connection_list((*b)->connections);
        free(*b);
    }
    free(bindings);
}

int plugin_bindings_load(snd_config_t *bindings_config, const struct gain_table *gain_table,
                         binding_list *bindings) {
    if (bindings_config == NULL) {
        mux::log_error("Binding specification missing from configuration");
        mux::explain("The PCM has no bindings: give at least one, such as bindings { 0 { 0 { "
                     "channel 0 } 1 { channel 1 } } } for slave channels 0 and 1 as a pair");
        return 0;
    }
    if (snd_config_get_type(bindings_config) != SND_CONFIG_TYPE_COMPOUND) {
        mux::log_error("Binding specifications are compounds");
        mux::explain("bindings is a compound of bindings, each a compound of connections: "
                     "bindings { 0 { 0 { channel 0 } } }");
        return 0;
    }
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, bindings_config) {
        if (!load_binding(snd_config_iterator_entry(i), gain_table, bindings))
            return 0;
    }
    return 1;
}

int plugin_bindings_get_n_and_verify_channels(binding_list bindings, uint32_t *n_dst_channels,
                                              uint32_t *n_src_channels) {
    PLUGIN_CHECK(n_dst_channels);
    PLUGIN_CHECK(n_src_channels);
    if (bindings == NULL)
        return 0;
    if (*bindings == NULL) {
        *n_dst_channels = 1;
        *n_src_channels = 1;
        return 1;
    }

    int32_t dst_max = 0;
    int32_t src_max = 0;
    for (binding_list b = bindings; *b != NULL; ++b) {
        syslog(LOG_DEBUG, "Binding id: %d", (*b)->id);
        if ((*b)->connections == NULL) {
            mux::log_error("Binding id %d has no connections specified", (*b)->id);
            return 0;
        }
        for (connection_list c = (*b)->connections; *c != NULL; ++c) {
            syslog(LOG_DEBUG, "Connection dest channel: %d", (*c)->dst_channel);
            if ((*c)->dst_channel > dst_max) {
                dst_max = (*c)->dst_channel;
                syslog(LOG_DEBUG, "Found new dst max: %d", dst_max);
            }
            if ((*c)->src_channel > src_max) {
                src_max = (*c)->src_channel;
                syslog(LOG_DEBUG, "Found new src max: %d", src_max);
            }
        }
    }
    *n_dst_channels = static_cast<uint32_t>(dst_max) + 1;
    *n_src_channels = static_cast<uint32_t>(src_max) + 1;

    const uint32_t expected = expected_pattern(*n_dst_channels);
    for (binding_list b = bindings; *b != NULL; ++b) {
        syslog(LOG_DEBUG, "Checking binding id: %d", (*b)->id);
        uint32_t covered = 0;
        for (connection_list c = (*b)->connections; *c != NULL; ++c) {
            const int32_t dst = (*c)->dst_channel;
            syslog(LOG_DEBUG, "Connection dest channel: %d", dst);
            if (dst < 0 || dst > 31) {
                mux::log_error("Binding id %d: negative connection destination channel: %d",
                               (*b)->id, dst);
                mux::explain("Binding id %d names output channel %d: output channels are 0..31",
                             (*b)->id, dst);
                return 0;
            }
            covered |= UINT32_C(1) << dst;
        }
        if (covered != expected) {
            mux::log_error("Binding id %d: not all destination channels set", (*b)->id);
            syslog(LOG_DEBUG, "dst_channels %u, n_dst_channels %d, match to %u", covered,
                   *n_dst_channels, expected);
            std::vector<unsigned> missing;
            for (unsigned d = 0; d < 32; ++d)
                if (((expected & ~covered) >> d) & 1)
                    missing.push_back(d);
            explain_missing_outputs((*b)->id, missing, *n_dst_channels);
            return 0;
        }
    }
    return 1;
}
}

namespace mux {

int verify_channels(binding_list bindings, unsigned limit, uint32_t *n_dst_channels,
                    uint32_t *n_src_channels) {
    PLUGIN_CHECK(n_dst_channels);
    PLUGIN_CHECK(n_src_channels);
    if (bindings == NULL)
        return 0;
    if (*bindings == NULL) {
        *n_dst_channels = 1;
        *n_src_channels = 1;
        return 1;
    }
    int32_t dst_max = 0, src_max = 0;
    for (binding_list b = bindings; *b != NULL; ++b) {
        syslog(LOG_DEBUG, "Binding id: %d", (*b)->id);
        if ((*b)->connections == NULL) {
            log_error("Binding id %d has no connections specified", (*b)->id);
            return 0;
        }
        for (connection_list c = (*b)->connections; *c != NULL; ++c) {
            dst_max = std::max(dst_max, (*c)->dst_channel);
            src_max = std::max(src_max, (*c)->src_channel);
        }
    }
    *n_dst_channels = static_cast<uint32_t>(dst_max) + 1;
    *n_src_channels = static_cast<uint32_t>(src_max) + 1;
    const unsigned expected = std::min(*n_dst_channels, limit);
    std::vector<bool> covered(limit);
    for (binding_list b = bindings; *b != NULL; ++b) {
        syslog(LOG_DEBUG, "Checking binding id: %d", (*b)->id);
        std::fill(covered.begin(), covered.end(), false);
        unsigned n_covered = 0;
        for (connection_list c = (*b)->connections; *c != NULL; ++c) {
            const int32_t dst = (*c)->dst_channel;
            if (dst < 0 || static_cast<unsigned>(dst) >= limit) {
                log_error("Binding id %d: negative connection destination channel: %d", (*b)->id,
                          dst);
                explain("Binding id %d names output channel %d: output channels are 0..%u "
                        "(max_channels %u)",
                        (*b)->id, dst, limit - 1, limit);
                return 0;
            }
            n_covered += !covered[static_cast<unsigned>(dst)];
            covered[static_cast<unsigned>(dst)] = true;
        }
        if (n_covered != expected) {
            log_error("Binding id %d: not all destination channels set", (*b)->id);
            syslog(LOG_DEBUG, "%u of the destination channels set, n_dst_channels %u", n_covered,
                   *n_dst_channels);
            std::vector<unsigned> missing;
            for (unsigned d = 0; d < expected; ++d)
                if (!covered[d])
                    missing.push_back(d);
            explain_missing_outputs((*b)->id, missing, *n_dst_channels);
            return 0;
        }
    }
    return 1;
}

} // namespace mux
