// SPDX-License-Identifier: LGPL-2.1-or-later
#include "plugin_config.h"
#include "diagnostics.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <syslog.h>

namespace mux {

namespace {

// Turns the configuration compound of a mux PCM into a checked plugin_config, then into a gain
// table and bindings. read_plugin_config goes first: it parses the scalar keys at once but keeps
// the larger compounds as nodes, which later steps read. load_bindings needs the dB range and
// channel limit gathered there, and read_binding_names needs the number of bindings, so it comes
// after them. Failures return a negative errno value; log_error states what is wrong, and explain
// adds, where it can, what to write instead.
constexpr const char plugin_name[] = "Tovren ALSA mux plugin";

/* A value as it was written, for explanations: 20.5, "20", a compound. */
std::string as_written(snd_config_t *node) {
    // The string form is cut to 80 bytes, which with its two quotes and the terminator stays
    // within the 96.
    char text[96];
    long integer;
    double real;
    const char *string;
    if (snd_config_get_integer(node, &integer) >= 0)
        snprintf(text, sizeof(text), "%ld", integer);
    else if (snd_config_get_real(node, &real) >= 0)
        snprintf(text, sizeof(text), "%g", real);
    else if (snd_config_get_string(node, &string) >= 0)
        snprintf(text, sizeof(text), "\"%.80s\"", string);
    else
        snprintf(text, sizeof(text), "a compound");
    return text;
}

/* The explanation for a value of `what` (a key, or an entry of one) that is no integer, with
 * the integer the user most likely meant where one is in the range. */
void explain_not_integer(snd_config_t *node, const char *what, int lower, int upper,
                         const char *unit) {
    double real;
    const char *string;
    char *end = NULL;
    // NAN stands for "no number to suggest" and survives when the node is neither a real nor a
    // non-empty string.
    double meant = NAN;
    if (snd_config_get_real(node, &real) >= 0)
        meant = real;
    else if (snd_config_get_string(node, &string) >= 0 && *string != '\0')
        meant = strtod(string, &end);
    // end is set only when strtod ran. Text left over, as in "20ms", means that the string is not
    // wholly a number, so no suggestion is made; "20" is consumed to its end and suggests 20.
    if (end != NULL && *end != '\0')
        meant = NAN;
    const long rounded = std::isnan(meant) ? 0 : lround(meant);
    if (!std::isnan(meant) && rounded >= lower && rounded <= upper)
        explain("%s %s must be an integer number of %s (%d..%d), without quotes or a decimal "
                "point: write %ld",
                what, as_written(node).c_str(), unit, lower, upper, rounded);
    else
        explain("%s %s must be an integer number of %s (%d..%d), without quotes or a decimal "
                "point",
                what, as_written(node).c_str(), unit, lower, upper);
}

int parse_rates(snd_config_t *node, plugin_config &config) {
    // A single number is the likely slip here: rates 48000 is answered with "write rates [ 48000
    // ]".
    if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND) {
        mux::log_error("rates must be an array of sample rates in Hz, such as [ 48000 96000 ]");
        explain("rates %s is not an array: write rates [ %s ]", as_written(node).c_str(),
                as_written(node).c_str());
        return -EINVAL;
    }
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, node) {
        // Tested before the entry is parsed, so config.rates is never written at index
        // MUX_MAX_RATES.
        if (config.n_rates == MUX_MAX_RATES) {
            mux::log_error("rates lists more than %d rates", MUX_MAX_RATES);
            return -EINVAL;
        }
        int rate;
        snd_config_t *entry = snd_config_iterator_entry(i);
        const int err = pcm_mux_alsa_plugin_parse_integer(entry, "rates", 8000, 384000, &rate);
        char what[48];
        // n_rates has not yet been raised for this entry, so it is the entry's index from 0: a bad
        // third rate is called "rates entry 2,".
        snprintf(what, sizeof(what), "rates entry %u,", config.n_rates);
        // -EINVAL alone does not tell the two failures apart, as libasound returns it for a wrong
        // type too. An integer node can only have failed the range check; other types get the
        // advice on how to write an integer.
        if (err == -EINVAL && snd_config_get_type(entry) == SND_CONFIG_TYPE_INTEGER)
            explain("%s %s Hz, is outside 8000..384000 Hz", what, as_written(entry).c_str());
        else if (err < 0)
            explain_not_integer(entry, what, 8000, 384000, "Hz");
        if (err < 0)
            return err;
        config.rates[config.n_rates++] = static_cast<unsigned int>(rate);
    }
    if (config.n_rates == 0) {
        mux::log_error("rates lists no rate");
        return -EINVAL;
    }
    return 0;
}

// Writes *curve only on an exact, case-sensitive match, so the value already there survives a
// failure.
int parse_curve(snd_config_t *node, mux::fade_curve *curve) {
    const char *text = NULL;
    if (snd_config_get_string(node, &text) >= 0) {
        if (strcmp(text, "linear") == 0) {
            *curve = mux::fade_curve::linear;
            return 0;
        }
        if (strcmp(text, "equal_power") == 0) {
            *curve = mux::fade_curve::equal_power;
            return 0;
        }
    }
    mux::log_error("crossfade_curve must be \"linear\" or \"equal_power\"");
    // text is still NULL when the node was no string, and then there is nothing to compare with
    // the two names.
    const char *nearest = text != NULL ? nearest_key(text, {"linear", "equal_power"}) : NULL;
    if (nearest != NULL)
        explain("crossfade_curve %s: did you mean \"%s\"?", as_written(node).c_str(), nearest);
    return -EINVAL;
}

int collect_controls(snd_config_t *controls, const char *name, config_list_ptr &configs) {
    if (snd_config_get_type(controls) != SND_CONFIG_TYPE_COMPOUND) {
        mux::log_error("The controls of %s must be a compound of control definitions", name);
        explain("controls %s: write controls { sel { name \"Mux Capture Select\" } }, one entry "
                "per selector",
                as_written(controls).c_str());
        return -EINVAL;
    }
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, controls) {
        // release() empties configs before the call, so the list has one owner at a time and
        // reset() cannot free the nodes just handed over, even when the same head comes back.
        configs.reset(plugin_control_add_config(configs.release(), snd_config_iterator_entry(i)));
    }
    return 0;
}

/* Every top-level key of a mux PCM. */
constexpr const char *top_level_keys[] = {
    "slave", "bindings",      "min_dB", "max_dB",       "controls",
    "trim",  "binding_names", "chmap",  "crossfade_ms", "crossfade_curve",
    "rates", "max_channels",  "hint",   "comment",      "type"};

// Names one likely key when nearest_key finds one; otherwise it lists the whole table, so a new
// key has to be added there as well as to the chain in read_plugin_config.
void explain_unknown_key(const char *id, const char *name) {
    const char *nearest = nearest_key(id, top_level_keys);
    if (nearest != NULL)
        explain("%s: a mux_alsa_plugin PCM has no key \"%s\": did you mean \"%s\"?", name, id,
                nearest);
    else
        explain("%s: a mux_alsa_plugin PCM has no key \"%s\" (its keys: %s)", name, id,
                key_list(top_level_keys).c_str());
}

} // namespace

// Both bounds are inclusive, and *value is left untouched on failure, so a default stored there
// beforehand stays. A node of the wrong type returns libasound's error, a number outside the range
// -EINVAL.
int pcm_mux_alsa_plugin_parse_integer(snd_config_t *node, const char *key, int lower, int upper,
                                      int *value) {
    long parsed;
    int err = snd_config_get_integer(node, &parsed);
    if (err < 0) {
        mux::log_error("Unable to parse %s: %s", key, snd_strerror(err));
        return err;
    }
    // Compared as a long, before the cast: where long has 64 bits, 4294967296 is refused here
    // instead of being narrowed to an int first.
    if (parsed < lower || parsed > upper) {
        mux::log_error("%s %ld outside %d..%d range", key, parsed, lower, upper);
        return -EINVAL;
    }
    *value = static_cast<int>(parsed);
    return 0;
}

// Handles the keys in the order they stand in conf and stops at the first error. Keys that are
// absent leave their fields as the caller set them. The slave, bindings, chmap, binding_names and
// trim fields point into conf, which must therefore outlive their use. Control definitions
// collected before an error stay in configs, for its owner to release.
int read_plugin_config(snd_config_t *conf, const char *name, plugin_config &config,
                       config_list_ptr &configs) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        int err = 0;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0)
            continue;
        if (strcmp(id, "slave") == 0) {
            config.slave = n;
        } else if (strcmp(id, "bindings") == 0) {
            config.bindings = n;
        } else if (strcmp(id, "hint") == 0) {
            // Accepted without a check; hint_description looks the text up by itself.
            continue;
        } else if (strcmp(id, "min_dB") == 0) {
            err = pcm_mux_alsa_plugin_parse_integer(n, "min_dB", -90, 0, &config.min_dB);
            // For an integer out of range the parser has already logged the limits, so the extra
            // advice is only for values of another type. The other integer keys below follow the
            // same pattern.
            if (err < 0 && snd_config_get_type(n) != SND_CONFIG_TYPE_INTEGER)
                explain_not_integer(n, "min_dB", -90, 0, "dB");
        } else if (strcmp(id, "max_dB") == 0) {
            err = pcm_mux_alsa_plugin_parse_integer(n, "max_dB", 0, 90, &config.max_dB);
            if (err < 0 && snd_config_get_type(n) != SND_CONFIG_TYPE_INTEGER)
                explain_not_integer(n, "max_dB", 0, 90, "dB");
        } else if (strcmp(id, "controls") == 0) {
            err = collect_controls(n, name, configs);
        } else if (strcmp(id, "chmap") == 0) {
            config.chmap = n;
        } else if (strcmp(id, "crossfade_ms") == 0) {
            err =
                pcm_mux_alsa_plugin_parse_integer(n, "crossfade_ms", 0, 1000, &config.crossfade_ms);
            if (err < 0 && snd_config_get_type(n) != SND_CONFIG_TYPE_INTEGER)
                explain_not_integer(n, "crossfade_ms", 0, 1000, "milliseconds");
        } else if (strcmp(id, "crossfade_curve") == 0) {
            err = parse_curve(n, &config.crossfade_curve);
        } else if (strcmp(id, "rates") == 0) {
            err = parse_rates(n, config);
        } else if (strcmp(id, "binding_names") == 0) {
            config.binding_names = n;
        } else if (strcmp(id, "max_channels") == 0) {
            // The limit read here also decides which channel check load_bindings runs.
            err = pcm_mux_alsa_plugin_parse_integer(
                n, "max_channels", 1, static_cast<int>(max_channels), &config.max_channels);
            if (err < 0 && snd_config_get_type(n) != SND_CONFIG_TYPE_INTEGER)
                explain_not_integer(n, "max_channels", 1, static_cast<int>(max_channels),
                                    "channels");
        } else if (strcmp(id, "trim") == 0) {
            config.trim = n;
        } else {
            // An unknown key is an error and not skipped, so a misspelt "crossfade_ms" cannot
            // silently leave the default in force.
            mux::log_error("Unknown field %s", id);
            explain_unknown_key(id, name);
            return -EINVAL;
        }
        if (err < 0)
            return err;
    }
    // Can only be tested after the loop, since the keys may come in any order.
    if (config.slave == NULL) {
        mux::log_error("No slave defined for %s", plugin_name);
        explain("%s has no slave: give the capture device it reads, such as slave.pcm \"hw:1\"",
                name);
        return -EINVAL;
    }
    return 0;
}

// The gain table has to exist first because loading the bindings uses it. Nothing is freed on
// failure: *gain_table may already be set, and *bindings too, so the caller has to release them on
// the error paths as well. The channel counts are meant for use only after a return of 0.
int load_bindings(const plugin_config &config, const char *name, struct gain_table **gain_table,
                  binding_list *bindings, uint32_t *n_dst_channels, uint32_t *n_src_channels) {
    *gain_table = plugin_gain_new_gain_table(config.min_dB, config.max_dB);
    if (*gain_table == NULL) {
        mux::log_error("Can't create gain table (min dB %d, max dB %d)", config.min_dB,
                       config.max_dB);
        return -EFAULT;
    }
    syslog(LOG_DEBUG, "Created gain_table");
    if (!plugin_bindings_load(config.bindings, *gain_table, bindings)) {
        mux::log_error("Couldn't load bindings");
        return -EINVAL;
    }
    /* The exported check covers 32 outputs; max_channels takes the module's own. */
    const bool verified =
        config.max_channels == static_cast<int>(default_max_channels)
            ? plugin_bindings_get_n_and_verify_channels(*bindings, n_dst_channels, n_src_channels)
            : verify_channels(*bindings, static_cast<unsigned>(config.max_channels), n_dst_channels,
                              n_src_channels);
    if (!verified) {
        mux::log_error("Configuration error");
        return -EINVAL;
    }
    // Refusing an empty list here means that a caller who gets 0 has at least one binding to
    // select.
    if (plugin_utils_n_elements(*bindings) == 0) {
        mux::log_error("The bindings of %s define no binding: at least one is needed", name);
        return -EINVAL;
    }
    syslog(LOG_DEBUG, "%s %s: #dst channels: %d, #src_channels %d", plugin_name, name,
           *n_dst_channels, *n_src_channels);
    return 0;
}

// The k-th string names binding k, so the order of the array matters. names must be empty on
// entry, since its final size is compared with n_bindings, and after an error it may hold the
// names read so far.
int read_binding_names(snd_config_t *node, uint32_t n_bindings, std::vector<std::string> &names) {
    if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND || !snd_config_is_array(node)) {
        mux::log_error("binding_names must be an array of strings, one per binding");
        return -EINVAL;
    }
    std::set<std::string> seen;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, node) {
        const char *name;
        if (snd_config_get_string(snd_config_iterator_entry(i), &name) < 0) {
            mux::log_error("binding_names must be an array of strings, one per binding");
            return -EINVAL;
        }
        const size_t length = strlen(name);
        if (length == 0) {
            mux::log_error("binding_names: name %zu is empty", names.size());
            return -EINVAL;
        }
        // The limit counts bytes, not characters: a letter that takes two bytes in UTF-8 uses up
        // two of the 63.
        if (length > 63) {
            mux::log_error("binding_names: name %zu has %zu bytes, more than 63", names.size(),
                           length);
            return -EINVAL;
        }
        // insert() reports false in second when the name is already present. The set serves this
        // test only; names keeps the configured order, which the set would lose.
        if (!seen.insert(name).second) {
            mux::log_error("binding_names: \"%s\" is given twice", name);
            return -EINVAL;
        }
        names.push_back(name);
    }
    // Too few names are refused as well as too many, so each binding has exactly one.
    if (names.size() != n_bindings) {
        mux::log_error("binding_names has %zu names for %u bindings", names.size(), n_bindings);
        return -EINVAL;
    }
    for (size_t k = 0; k < names.size(); ++k)
        syslog(LOG_DEBUG, "Binding %zu is named \"%s\"", k, names[k].c_str());
    return 0;
}

// Returns NULL when there is no hint, no description in it, or one that is not a string. The text
// belongs to conf and must not be freed or used after conf is deleted.
const char *hint_description(snd_config_t *conf) {
    snd_config_t *node;
    const char *text;
    if (snd_config_search(conf, "hint.description", &node) >= 0 &&
        snd_config_get_string(node, &text) >= 0)
        return text;
    return NULL;
}

// Scans the connections and mix terms of the NULL-terminated lists, counting bindings from 0. If
// binding 0 reads channels 2 and 5 and binding 1 reads 7, the result is channel 7, binding 1. With
// nothing higher than the initial value of highest, that value is returned unchanged.
highest_source highest_slave_channel(binding_list bindings) {
    highest_source highest;
    int position = 0;
    for (binding_list b = bindings; b != NULL && *b != NULL; ++b, ++position)
        for (connection_list c = (*b)->connections; c != NULL && *c != NULL; ++c) {
            // Strictly greater, so on a tie the first binding that reads the channel is the one
            // reported.
            if ((*c)->src_channel > highest.channel) {
                highest.channel = (*c)->src_channel;
                highest.binding = position;
            }
            /* A mix's terms read the slave too. */
            for (uint32_t t = 0; t < (*c)->n_terms; ++t)
                if ((*c)->terms[t].src_channel > highest.channel) {
                    highest.channel = (*c)->terms[t].src_channel;
                    highest.binding = position;
                }
        }
    return highest;
}

} // namespace mux
