// SPDX-License-Identifier: LGPL-2.1-or-later
#include "plugin_bindings.h"
#include "diagnostics.h"

#include "feed_description.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <syslog.h>

namespace {

// Turns the bindings section of a libasound configuration into NULL-terminated lists: a list of
// bindings, each owning a list of connections, each of which may own an array of mix terms.
// Loading descends one level per function, from the whole section to a binding, a connection, its
// source and the terms, and the first failure stops the descent. A refusal logs an error, in many
// cases with an explanation of what to write instead. Verification is a separate step on the
// finished list: it derives the channel counts of both sides and requires each binding to connect
// every output, so it must run after loading.
template <typename T> T **new_list() {
    return static_cast<T **>(calloc(1, sizeof(T *)));
}

/* Lists carry no length: every append counts and grows the array by exactly one entry. */
template <typename T> T **append(T **list, T *entry) {
    const uint32_t n = plugin_utils_n_elements(list);
    // Room for the n entries already there, the new one and the terminating NULL: a list of 3
    // entries grows to 5 slots. realloc may move the array, so callers must go on with the
    // returned pointer and drop the one they passed in. When realloc fails the old array is still
    // allocated and NULL comes back.
    auto **grown = static_cast<T **>(realloc(list, (n + 2) * sizeof(T *)));
    if (grown != NULL) {
        grown[n] = entry;
        grown[n + 1] = NULL;
    }
    return grown;
}

// The zero-filled allocation matters: a plain connection keeps terms at NULL and n_terms at 0,
// which is how log_connection tells it from a mix and why free_connection can free terms without a
// test.
struct connection *plugin_bindings_new_connection(int32_t src_channel, int32_t dst_channel,
                                                  int32_t gain_tenthdB) {
    auto *connection = static_cast<struct connection *>(calloc(1, sizeof(struct connection)));
    PLUGIN_CHECK(connection);
    connection->src_channel = src_channel;
    connection->dst_channel = dst_channel;
    connection->gain_tenthdB = gain_tenthdB;
    return connection;
}

// Takes over the connection and may move the list, so the result has to replace the caller's
// pointer.
connection_list plugin_bindings_add_connection(connection_list connections,
                                               struct connection *connection) {
    connections = append(connections, connection);
    PLUGIN_CHECK(connections);
    return connections;
}

// The binding takes over the connection list; plugin_bindings_free_binding_list releases both
// together.
struct binding *plugin_bindings_new_binding(int32_t id, connection_list connections) {
    auto *binding = static_cast<struct binding *>(calloc(1, sizeof(struct binding)));
    PLUGIN_CHECK(binding);
    binding->id = id;
    binding->connections = connections;
    return binding;
}

// Works through a reference to the list because append may move the array: the caller's own
// pointer is updated here, and copies of the earlier pointer must not be used afterwards.
void plugin_bindings_add_binding(binding_list *bindings_ref, struct binding *binding) {
    binding_list bindings = append(*bindings_ref, binding);
    PLUGIN_CHECK(bindings);
    *bindings_ref = bindings;
}

// Saturates instead of truncating, so a value keeps its sign and stays recognisably out of range:
// 3000000000 becomes 2147483647, where a plain cast would give a negative number. Where long has
// 32 bits neither test can be true.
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
    // strtol itself stops at LONG_MAX or LONG_MIN on overflow, and the clamp below narrows that to
    // 32 bits, so errno needs no look here.
    const long parsed = strtol(text, &end, 10);
    // Refuses text without digits ("left", or an empty id) and text with anything after them
    // ("1a"). The output value is left untouched in that case.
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
    // Fixed notation can run to over 300 characters for very large or very small doubles, hence
    // the 512 bytes; one is held back for the terminator, which to_chars does not write.
    const auto [end, ec] =
        std::to_chars(text, text + sizeof(text) - 1, gain_dB, std::chars_format::fixed);
    PLUGIN_CHECK(ec == std::errc());
    *end = '\0';
    const bool negative = text[0] == '-';
    const char *digit = text + (negative ? 1 : 0);
    int32_t tenths = 0;
    // Collects the whole dB digits; the multiplication by ten further down makes room for the
    // first decimal. For "1.15" this gives 1, then 10, then 11 with the tenths digit, leaving 5 as
    // the hundredths.
    for (; *digit >= '0' && *digit <= '9'; ++digit)
        tenths = tenths * 10 + (*digit - '0');
    // A whole number is printed without a point: "6" leaves the fraction empty, so tenths ends as
    // 60 and the hundredths as 0.
    const char *fraction = *digit == '.' ? digit + 1 : digit;
    tenths *= 10;
    if (*fraction != '\0')
        tenths += *fraction++ - '0';
    /* What lies beyond the tenths, against one half of a tenth. */
    const int hundredths = *fraction != '\0' ? *fraction++ - '0' : 0;
    // True only when the remainder is strictly more than half a tenth: after a hundredths digit of
    // 5, some later digit must be other than 0. Only negative gains need this distinction.
    const bool beyond_half = hundredths > 5 || (hundredths == 5 && fraction[strspn(fraction, "0")]);
    // Going up means away from zero here, so a hundredths digit of 5 is enough whatever follows
    // it: 1.15 dB becomes 12 tenths, 1.14 dB becomes 11.
    if (!negative)
        return tenths + (hundredths >= 5 ? 1 : 0);
    // For a negative gain going up means towards zero, so an exact half keeps the smaller
    // magnitude: -1.15 dB becomes -11 tenths, while -1.151 dB lies beyond the half and becomes
    // -12.
    return -tenths - (beyond_half ? 1 : 0);
}

/* How a gain the parser read as text should be written: libasound reads a word as a number
 * only when it starts with a digit or "-", so "+12.0" and anything quoted ("-6.0", ".5") are
 * strings; an integer needs a decimal point to be read as a real. */
std::string real_written_for(const char *text) {
    // Expects text that is_number_text has accepted, and only repairs its form: "+12" becomes
    // "12.0", ".5" becomes "0.5" and "-.5" becomes "-0.5". The minus sign is set aside first so
    // that the missing zero lands between it and the point.
    const char *digits = text[0] == '+' ? text + 1 : text;
    std::string number;
    if (digits[0] == '-') {
        number = "-";
        ++digits;
    }
    if (digits[0] == '.')
        number += '0';
    number += digits;
    // An exponent already makes the text a real, so "1e1" is left as it is; appending ".0" to it
    // would spoil the number.
    if (number.find_first_of(".eE") == std::string::npos)
        number += ".0";
    return number;
}

/* Decimal notation only: strtod alone would also take "nan", "inf" and hex. */
bool is_number_text(const char *text) {
    // The character filter alone would let "1-2" or "e" through, and strtod alone would accept
    // words and hex; a text has to pass both.
    if (text[strspn(text, "+-0123456789.eE")] != '\0')
        return false;
    char *end = NULL;
    errno = 0;
    strtod(text, &end);
    // The whole text must be consumed, and errno must still be 0, which turns away a number too
    // large for a double, such as "1e999".
    return end != text && *end == '\0' && errno == 0;
}

/* How to bring a gain beyond min_dB..max_dB into the range: the value of the key that admits
 * it, or why none can. Empty for a gain within the range. */
std::string range_advice(double gain_dB, const struct gain_table *gain_table) {
    // The outermost values the advice will propose for min_dB and max_dB. A gain beyond them gets
    // the answer that no setting can admit it.
    constexpr int lowest_min_dB = -90, highest_max_dB = 90;
    char text[160] = "";
    if (gain_dB > gain_table->max_dB) {
        // Rounding up to a whole dB gives the smallest integer limit that admits the gain: 3.2 dB
        // over a max_dB of 1 suggests 4. Since gains above 90 are handled first, the suggestion
        // never passes 90.
        if (gain_dB > highest_max_dB)
            snprintf(text, sizeof(text),
                     "gain %g dB is above max_dB %d, and max_dB cannot exceed %d", gain_dB,
                     gain_table->max_dB, highest_max_dB);
        else
            snprintf(text, sizeof(text),
                     "gain %g dB is above max_dB %d: set max_dB to %d or more (0..%d)", gain_dB,
                     gain_table->max_dB, static_cast<int>(ceil(gain_dB)), highest_max_dB);
    } else if (gain_dB < gain_table->min_dB) {
        // The mirror image, rounding down: -12.5 dB under a min_dB of -12 suggests -13, and the
        // suggestion never goes below -90.
        if (gain_dB < lowest_min_dB)
            snprintf(text, sizeof(text),
                     "gain %g dB is below min_dB %d, and min_dB cannot go below %d", gain_dB,
                     gain_table->min_dB, lowest_min_dB);
        else
            snprintf(text, sizeof(text),
                     "gain %g dB is below min_dB %d: set min_dB to %d or less (%d..0)", gain_dB,
                     gain_table->min_dB, static_cast<int>(floor(gain_dB)), lowest_min_dB);
    }
    // Still empty when neither comparison held. That includes NaN, which compares false with
    // everything, so explain_gain_out_of_range deals with NaN before asking for advice.
    return text;
}

/* "write -6.0 (min_dB -12 .. max_dB 1)" for a value the table takes; for one it does not, what
 * to write and what else to change. */
std::string how_to_write(const std::string &real, const struct gain_table *gain_table) {
    // Reads the proposed text back as a number, so that the range is judged on exactly what the
    // user is told to write.
    const std::string advice = range_advice(strtod(real.c_str(), NULL), gain_table);
    char limits[64];
    snprintf(limits, sizeof(limits), "(min_dB %d .. max_dB %d)", gain_table->min_dB,
             gain_table->max_dB);
    if (advice.empty())
        return "write " + real + " " + limits;
    return "write " + real + ", which is outside min_dB..max_dB as well: " + advice;
}

/* The explanation after "Unable to parse gain": what was written and what to write. `where`
 * comes first: "" for a connection, the binding, output and term for a mix's term. */
void explain_unreadable_gain(snd_config_t *field, const struct gain_table *gain_table,
                             const char *where) {
    // Called after snd_config_get_real has refused the field, which it does for every type but a
    // real. The type of the node therefore tells what the user wrote, and each type gets its own
    // advice.
    const int min_dB = gain_table->min_dB, max_dB = gain_table->max_dB;
    long integer = 0;
    long long integer64 = 0;
    const char *text;
    switch (snd_config_get_type(field)) {
    case SND_CONFIG_TYPE_INTEGER:
    case SND_CONFIG_TYPE_INTEGER64:
        // The narrower getter fails when the value does not fit a long, as can happen where long
        // has 32 bits; the 64-bit getter then supplies it. Either way integer64 holds the value,
        // and 6 is shown as "6.0" in the advice.
        if (snd_config_get_integer(field, &integer) == 0)
            integer64 = integer;
        else
            snd_config_get_integer64(field, &integer64);
        char real[32];
        snprintf(real, sizeof(real), "%lld.0", integer64);
        mux::explain("%sgain %lld is an integer, and a gain must be a real number of dB: %s", where,
                     integer64, how_to_write(real, gain_table).c_str());
        return;
    case SND_CONFIG_TYPE_STRING:
        snd_config_get_string(field, &text);
        // Text that is a number in the wrong form gets a corrected spelling; any other text gets
        // only an example and the limits.
        if (is_number_text(text)) {
            mux::explain("%sgain \"%s\" is read by ALSA as text (a number in quotes, or one "
                         "starting with \"+\", is a string): %s",
                         where, text, how_to_write(real_written_for(text), gain_table).c_str());
            return;
        }
        mux::explain("%sgain \"%s\" is not a number: write the gain in dB as a real number such "
                     "as -6.0 (min_dB %d .. max_dB %d)",
                     where, text, min_dB, max_dB);
        return;
    default:
        mux::explain("%sgain must be a real number of dB such as -6.0, not a compound "
                     "(min_dB %d .. max_dB %d)",
                     where, min_dB, max_dB);
        return;
    }
}

/* The explanation after "Binding gain outside accepted range", `where` first. */
void explain_gain_out_of_range(double gain_dB, const struct gain_table *gain_table,
                               const char *where) {
    // NaN is neither above nor below a limit, so range_advice would return nothing to print for
    // it.
    if (std::isnan(gain_dB))
        mux::explain("%sgain %g is not a number of dB: write a real number such as -6.0 "
                     "(min_dB %d .. max_dB %d)",
                     where, gain_dB, gain_table->min_dB, gain_table->max_dB);
    else
        mux::explain("%s%s", where, range_advice(gain_dB, gain_table).c_str());
}

/* Where a connection stands, for the refusals that name it. */
struct connection_place {
    int32_t binding_id;
    int32_t output;
};

/* One error line that names the binding, the output and (from 0) the term; with no explanation
 * after it, the open hands it to the application as the reason. */
[[gnu::format(printf, 3, 4)]] int refuse(const connection_place &place, int term,
                                         const char *format, ...) {
    // A longer reason is cut at 255 characters. The line buffer below has room for that and the
    // longest prefix, so the place is always printed in full.
    char reason[256];
    va_list args;
    va_start(args, format);
    vsnprintf(reason, sizeof(reason), format, args);
    va_end(args);
    char line[400];
    if (term < 0)
        snprintf(line, sizeof(line), "Binding id %d, output %d: %s", place.binding_id, place.output,
                 reason);
    else
        snprintf(line, sizeof(line), "Binding id %d, output %d, mix term %d: %s", place.binding_id,
                 place.output, term, reason);
    // The finished line goes through "%s" because it can contain configuration text, such as an
    // unknown key, whose percent signs must not be taken as conversions.
    mux::log_error("%s", line);
    // The fixed result lets callers log and fail in one statement, "return refuse(...)".
    return -EINVAL;
}

/* The rules of channel and gain, the same for a connection and a term; `where` begins the
 * explanations ("" for a connection). */
int read_channel(snd_config_t *field, const char *where, int32_t *channel) {
    long value;
    const int err = snd_config_get_integer(field, &value);
    // On failure the caller's channel keeps its earlier value and the libasound error is passed
    // on.
    if (err < 0) {
        mux::log_error("Unable to parse source channel: %s", snd_strerror(err));
        mux::explain("%schannel must be an integer, the slave channel's number (0 is the first), "
                     "written without quotes or a decimal point",
                     where);
        return err;
    }
    /* Saturated, not wrapped: below int32 it is still negative (silence), above it still no
     * channel of any slave. */
    *channel = clamp_to_int32(value);
    return 0;
}

int read_gain(snd_config_t *field, const struct gain_table *gain_table, const char *where,
              int32_t *tenths) {
    double gain_dB;
    const int err = snd_config_get_real(field, &gain_dB);
    if (err < 0) {
        mux::log_error("Unable to parse gain: %s", snd_strerror(err));
        explain_unreadable_gain(field, gain_table, where);
        return err;
    }
    // The range test has to come before the conversion: dB_to_tenths adds up decimal digits in an
    // int32_t, which a gain such as 1e300 would overflow.
    if (!plugin_gain_is_within_range(gain_table, gain_dB)) {
        mux::log_error("Binding gain outside accepted range");
        explain_gain_out_of_range(gain_dB, gain_table, where);
        return -EINVAL;
    }
    *tenths = dB_to_tenths(gain_dB);
    return 0;
}

/* A boolean as libasound reads one: true/false, yes/no, on/off, 1/0. */
int read_invert(snd_config_t *field, const connection_place &place, int term, int32_t *invert) {
    const int value = snd_config_get_bool(field);
    if (value >= 0) {
        *invert = value;
        return 0;
    }
    // From here on only the message is prepared. snd_config_get_ascii allocates a printable copy,
    // freed below, and fails for a compound, which has no single value to show. Quotes are put
    // back around a string so that the user sees the value as a string.
    char *text = NULL;
    if (snd_config_get_ascii(field, &text) < 0)
        text = NULL;
    const bool quoted = snd_config_get_type(field) == SND_CONFIG_TYPE_STRING;
    refuse(place, term, "invert %s%s%s is not a boolean (true/false, yes/no, on/off, 1/0)",
           quoted ? "\"" : "", text != NULL ? text : "(a compound)", quoted ? "\"" : "");
    free(text);
    return -EINVAL;
}

int parse_term(snd_config_t *node, const struct gain_table *gain_table,
               const connection_place &place, int position, struct mix_term &term) {
    if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND)
        return refuse(place, position,
                      "not a compound (a term is { channel C [gain G] [invert B] })");
    bool has_channel = false;
    // The defaults for keys that are left out: a term with only a channel plays at 0 dB and is not
    // inverted. The assignment also clears whatever the entry held before.
    term = {-1, 0, 0};
    char where[64];
    snprintf(where, sizeof(where), "Binding id %d, output %d, mix term %d: ", place.binding_id,
             place.output, position);
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, node) {
        snd_config_t *field = snd_config_iterator_entry(i);
        const char *id;
        int err = snd_config_get_id(field, &id);
        if (err < 0)
            return refuse(place, position, "unreadable key: %s", snd_strerror(err));
        // The fields may come in any order, since each only fills its own member of the term.
        if (strcmp(id, "channel") == 0) {
            if ((err = read_channel(field, where, &term.src_channel)) < 0)
                return err;
            has_channel = true;
        } else if (strcmp(id, "gain") == 0) {
            if ((err = read_gain(field, gain_table, where, &term.gain_tenthdB)) < 0)
                return err;
        } else if (strcmp(id, "invert") == 0) {
            if ((err = read_invert(field, place, position, &term.invert)) < 0)
                return err;
        } else {
            return refuse(place, position,
                          "unknown key \"%s\" (a term has channel, gain and invert)", id);
        }
    }
    // Tracked by a flag and not by looking at src_channel, because a negative channel is a value
    // the user may write, for silence. Unlike a connection, where { } means silence, a term must
    // name its channel.
    if (!has_channel)
        return refuse(place, position,
                      "no channel (a term needs channel; gain and invert are optional)");
    return 0;
}

/* The terms of a mix, into `connection`, which owns them from here on. */
int parse_mix(snd_config_t *mix, const struct gain_table *gain_table, const connection_place &place,
              struct connection &connection) {
    if (snd_config_get_type(mix) != SND_CONFIG_TYPE_COMPOUND)
        return refuse(place, -1,
                      "mix is not an array of terms (mix [ { channel C [gain G] [invert B] } "
                      "... ], 1 to %d terms)",
                      MUX_MAX_MIX_TERMS);
    // A first pass only counts, so that the limits are checked before anything is allocated and
    // the array gets its exact size.
    unsigned n = 0;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, mix) {
        ++n;
    }
    if (n == 0)
        return refuse(place, -1, "empty mix (a mix has 1 to %d terms)", MUX_MAX_MIX_TERMS);
    if (n > MUX_MAX_MIX_TERMS)
        return refuse(place, -1, "mix of %u terms (a mix has 1 to %d terms)", n, MUX_MAX_MIX_TERMS);
    connection.terms = static_cast<struct mix_term *>(calloc(n, sizeof(struct mix_term)));
    PLUGIN_CHECK(connection.terms);
    // Set before the terms are read, so array and count agree even if a term fails halfway; the
    // entries not yet reached are zero from calloc. The caller then releases the array with
    // free_connection.
    connection.n_terms = n;
    // Terms are numbered by their place in the configuration, counted from 0, not by their node
    // ids. The same number appears in the error messages.
    int position = 0;
    snd_config_for_each(i, next, mix) {
        const int err = parse_term(snd_config_iterator_entry(i), gain_table, place, position,
                                   connection.terms[position]);
        if (err < 0)
            return err;
        ++position;
    }
    return 0;
}

/* Fills `connection` (zero-filled, its destination set) from a source specification: a plain
 * one (channel, gain, invert) or a mix. On failure the terms read so far stay with it. */
int plugin_bindings_parse_source(snd_config_t *source, const struct gain_table *gain_table,
                                 const connection_place &place, struct connection &connection) {
    PLUGIN_CHECK(gain_table);
    if (snd_config_get_type(source) != SND_CONFIG_TYPE_COMPOUND) {
        mux::log_error("Source specifications are compounds");
        mux::explain("A connection is a compound: { channel C gain G }, { channel C }, "
                     "{ mix [ terms ] }, or { } for silence");
        return -EINVAL;
    }
    // With no keys at all these defaults stand, so { } yields source channel -1, which is silence.
    // They are kept in locals and copied to the connection only once the source is known to be a
    // plain one.
    int32_t channel = -1;
    int32_t tenths = 0;
    int32_t invert = 0;
    const char *plain_key = NULL; /* the first of channel, gain and invert */
    snd_config_t *mix = NULL;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, source) {
        snd_config_t *field = snd_config_iterator_entry(i);
        const char *id;
        int err = snd_config_get_id(field, &id);
        if (err < 0) {
            mux::log_error("Unable to parse source: %s", snd_strerror(err));
            return err;
        }
        if (strcmp(id, "channel") == 0)
            err = read_channel(field, "", &channel);
        else if (strcmp(id, "gain") == 0)
            err = read_gain(field, gain_table, "", &tenths);
        else if (strcmp(id, "invert") == 0)
            err = read_invert(field, place, -1, &invert);
        else if (strcmp(id, "mix") == 0)
            mix = field;
        else {
            mux::log_error("Unknown field in source specification: %s", id);
            const char *nearest = mux::nearest_key(id, {"channel", "gain", "invert", "mix"});
            if (nearest != NULL)
                mux::explain("A connection has no key \"%s\": did you mean \"%s\"? (a connection "
                             "has channel, gain and invert, or mix)",
                             id, nearest);
            else
                mux::explain("A connection has no key \"%s\": its keys are channel, gain and "
                             "invert, or mix",
                             id);
            return -EINVAL;
        }
        if (err < 0)
            return err;
        // The mix pointer equals the field only in the round that met the mix key, so any other
        // accepted key counts as a plain one. The first of them is remembered for the message.
        if (mix != field && plain_key == NULL)
            plain_key = id;
    }
    // Decided only after all keys have been seen, so a mix beside a plain key is refused whichever
    // was written first, and no terms are allocated for it. With a mix the connection's own source
    // channel keeps the value its creator gave it.
    if (mix != NULL) {
        if (plain_key != NULL)
            return refuse(place, -1,
                          "mix together with %s (a connection is either { mix [ terms ] } or "
                          "{ channel C [gain G] [invert B] })",
                          plain_key);
        return parse_mix(mix, gain_table, place, connection);
    }
    connection.src_channel = channel;
    connection.gain_tenthdB = tenths;
    connection.invert = invert;
    return 0;
}

void log_connection(const struct connection &connection) {
    if (connection.n_terms > 0) {
        // describe_feed takes a NULL-terminated connection list, so the single connection is
        // wrapped in one on the stack. Nothing here is owned or freed.
        struct connection *alone[] = {const_cast<struct connection *>(&connection), NULL};
        char text[64 * MUX_MAX_MIX_TERMS];
        mux::describe_feed(alone, static_cast<unsigned>(connection.dst_channel), NULL, 0, NULL,
                           text, sizeof(text));
        syslog(LOG_DEBUG, "Connection: output ch %d, mix of %u terms: %s", connection.dst_channel,
               connection.n_terms, text);
        return;
    }
    // Dividing by 10.0 turns the stored tenths back into dB: -65 is logged as -6.5.
    syslog(LOG_DEBUG, "Connection: output ch %d, source ch %d, gain %10.1f\n",
           connection.dst_channel, connection.src_channel, connection.gain_tenthdB / 10.0);
    if (connection.invert)
        syslog(LOG_DEBUG, "Connection: output ch %d inverted", connection.dst_channel);
}

// Accepts NULL, and works for a connection that was only partly read, since its members are either
// zero or already valid.
void free_connection(struct connection *connection) {
    if (connection != NULL)
        free(connection->terms);
    free(connection);
}

// Appends to the caller's list, and on failure leaves there the connections read before the bad
// one: load_binding frees them.
bool load_connections(snd_config_t *binding_node, int32_t binding_id,
                      const struct gain_table *gain_table, connection_list *connections) {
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
        // Only the lower bound is checked here. An output that is too high, including one
        // saturated to 2147483647, passes and is refused later by the channel verification.
        if (dst_channel < 0) {
            mux::log_error("Destination channel %d may not be negative", dst_channel);
            return false;
        }
        // Source channel -1 is the starting value so that a mix, which never sets it, does not
        // count as reading slave channel 0.
        struct connection *connection = plugin_bindings_new_connection(-1, dst_channel, 0);
        if (plugin_bindings_parse_source(node, gain_table, {binding_id, dst_channel}, *connection) <
            0) {
            // This connection is not in the list yet, so the caller's clean-up would not reach it
            // and it has to be freed here.
            free_connection(connection);
            mux::log_error("Unable to parse source spec for destination channel %s", id);
            return false;
        }
        log_connection(*connection);
        *connections = plugin_bindings_add_connection(*connections, connection);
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
    // The list is passed by address because it may move as it grows. On failure everything read
    // for this binding is freed, so only complete bindings ever enter the binding list.
    if (!load_connections(binding_node, binding_id, gain_table, &connections)) {
        plugin_bindings_free_connection_list(connections);
        return false;
    }
    plugin_bindings_add_binding(bindings, plugin_bindings_new_binding(binding_id, connections));
    return true;
}

/* Which outputs a binding leaves out, and the silent connections that would fill them. */
void explain_missing_outputs(int32_t id, const std::vector<unsigned> &missing,
                             uint32_t n_dst_channels) {
    // Builds both texts in one pass. With outputs 1 and 3 missing out of 4, the message lists "1,
    // 3", gives the range 0..3 and proposes "1 { } 3 { }".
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

// One bit for each output, from bit 0: 3 outputs give binary 111, or 7. Shifting a 32-bit value by
// 32 is undefined, so from 32 outputs on the full mask is returned directly.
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
    // The terminating NULL ends the walk, so the list must be intact; the array itself goes last
    // because the loop still reads from it.
    for (connection_list c = connections; *c != NULL; ++c)
        free_connection(*c);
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

// Returns 1 on success and 0 on failure, not a negative error code. The caller passes in an
// existing list and keeps it either way: after a failure it still holds the bindings that loaded
// before the bad one. An empty compound succeeds and adds nothing.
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
    // No bindings is accepted and counts as one channel on each side, so that neither count is
    // ever zero.
    if (*bindings == NULL) {
        *n_dst_channels = 1;
        *n_src_channels = 1;
        return 1;
    }

    // The first pass takes the highest channels over all bindings together, since every binding is
    // then held to the same number of outputs. Starting at 0 means silent connections, with source
    // -1, cannot lower the result: bindings of nothing but silence still ask for one slave
    // channel.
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
            // A mix reads its slave channels through its terms, so they count towards the maximum
            // as well.
            for (uint32_t t = 0; t < (*c)->n_terms; ++t)
                if ((*c)->terms[t].src_channel > src_max) {
                    src_max = (*c)->terms[t].src_channel;
                    syslog(LOG_DEBUG, "Found new src max: %d", src_max);
                }
        }
    }
    *n_dst_channels = static_cast<uint32_t>(dst_max) + 1;
    *n_src_channels = static_cast<uint32_t>(src_max) + 1;

    // The second pass compares each binding with this pattern. If one binding connects outputs 0
    // and 1 and another only 0, the pattern is 3, the second binding covers 1, and it is refused
    // with output 1 named as missing.
    const uint32_t expected = expected_pattern(*n_dst_channels);
    for (binding_list b = bindings; *b != NULL; ++b) {
        syslog(LOG_DEBUG, "Checking binding id: %d", (*b)->id);
        uint32_t covered = 0;
        for (connection_list c = (*b)->connections; *c != NULL; ++c) {
            const int32_t dst = (*c)->dst_channel;
            syslog(LOG_DEBUG, "Connection dest channel: %d", dst);
            // Must precede the shift below, which is undefined for a negative count or one of 32
            // and more.
            if (dst < 0 || dst > 31) {
                mux::log_error("Binding id %d: negative connection destination channel: %d",
                               (*b)->id, dst);
                mux::explain("Binding id %d names output channel %d: output channels are 0..31",
                             (*b)->id, dst);
                return 0;
            }
            // Connecting the same output twice sets the same bit again, so duplicates neither help
            // nor hurt the comparison.
            covered |= UINT32_C(1) << dst;
        }
        if (covered != expected) {
            mux::log_error("Binding id %d: not all destination channels set", (*b)->id);
            syslog(LOG_DEBUG, "dst_channels %u, n_dst_channels %d, match to %u", covered,
                   *n_dst_channels, expected);
            std::vector<unsigned> missing;
            // Picks the bits that are expected but not covered: with expected 7 and covered 5,
            // only output 1 is listed.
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

// Applies the same rules as plugin_bindings_get_n_and_verify_channels, but with the number of
// outputs bounded by limit instead of the 32 bits of a mask. Both counts are written before the
// second pass, so they are set even when that pass refuses a binding. The source count is not
// compared with limit here; configure_instance does that.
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
            for (uint32_t t = 0; t < (*c)->n_terms; ++t)
                src_max = std::max(src_max, (*c)->terms[t].src_channel);
        }
    }
    *n_dst_channels = static_cast<uint32_t>(dst_max) + 1;
    *n_src_channels = static_cast<uint32_t>(src_max) + 1;
    // Capped at limit, which is also the size of the covered vector, so the search for missing
    // outputs stays inside it even when some binding names an output beyond the limit.
    const unsigned expected = std::min(*n_dst_channels, limit);
    std::vector<bool> covered(limit);
    for (binding_list b = bindings; *b != NULL; ++b) {
        syslog(LOG_DEBUG, "Checking binding id: %d", (*b)->id);
        // One vector serves all bindings, so the marks of the previous one have to be cleared
        // first.
        std::fill(covered.begin(), covered.end(), false);
        unsigned n_covered = 0;
        for (connection_list c = (*b)->connections; *c != NULL; ++c) {
            const int32_t dst = (*c)->dst_channel;
            // Guards the index into covered. The sign is tested first because the cast would turn
            // a negative channel into a large unsigned number.
            if (dst < 0 || static_cast<unsigned>(dst) >= limit) {
                log_error("Binding id %d: negative connection destination channel: %d", (*b)->id,
                          dst);
                explain("Binding id %d names output channel %d: output channels are 0..%u "
                        "(max_channels %u)",
                        (*b)->id, dst, limit - 1, limit);
                return 0;
            }
            // Counts an output only the first time it is met, so this must come before the mark is
            // set: outputs 0, 1, 1 give a count of 2.
            n_covered += !covered[static_cast<unsigned>(dst)];
            covered[static_cast<unsigned>(dst)] = true;
        }
        // Comparing counts is enough: each output that got this far is below both limit and the
        // total number of outputs, and is counted once, so the count reaches the expected number
        // only when none is missing.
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
