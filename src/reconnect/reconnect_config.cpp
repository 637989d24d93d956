// SPDX-License-Identifier: LGPL-2.1-or-later
#include "reconnect_config.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace reconnect {
namespace {

/* A refused definition is told to syslog and to the application's error handler, which arecord
 * prints. */
__attribute__((format(printf, 2, 3))) int refuse(const char *name, const char *format, ...) {
    char reason[256];
    va_list args;
    va_start(args, format);
    vsnprintf(reason, sizeof(reason), format, args);
    va_end(args);
    syslog(LOG_NOTICE, "mux_reconnect %s: %s", name, reason);
    SNDERR("mux_reconnect %s: %s", name, reason);
    // Always negative, so a caller can report a bad field and fail in a single return statement.
    return -EINVAL;
}

/* snprintf rather than std::to_string, whose instances would join the module's exports. */
std::string decimal(long value) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters and the terminating
    // null, so 24 bytes never truncate.
    char text[24];
    snprintf(text, sizeof(text), "%ld", value);
    return text;
}

// The number lands in *value before its range is checked, so after a refusal it may hold an
// out-of-range value; callers use it only when the result is 0. Both bounds are inclusive.
int read_integer(snd_config_t *node, const char *name, const char *key, long lower, long upper,
                 long *value) {
    if (snd_config_get_integer(node, value) < 0)
        return refuse(name, "%s must be an integer", key);
    if (*value < lower || *value > upper)
        return refuse(name, "%s %ld outside %ld..%ld", key, *value, lower, upper);
    return 0;
}

// The text belongs to the configuration node, so it is copied into the std::string, which stays
// valid after the tree is freed. On refusal the old value is left as it was.
int read_string(snd_config_t *node, const char *name, const char *key, std::string &value) {
    const char *text;
    if (snd_config_get_string(node, &text) < 0 || text[0] == '\0')
        return refuse(name, "%s must be a non-empty string", key);
    value = text;
    return 0;
}

/* A card number is kept as text: every look-up goes through snd_card_get_index, which takes
 * numbers, ids and control device paths alike. */
int read_card(snd_config_t *node, const char *name, std::string &card) {
    long number;
    // The integer form is tried first, as card 2 and card "USB8" arrive as different node types.
    // The integer 2 is stored as "2", while 32 or -1 is refused here; a string is only checked for
    // being non-empty.
    if (snd_config_get_integer(node, &number) >= 0) {
        if (number < 0 || number > 31)
            return refuse(name, "card %ld outside 0..31", number);
        card = decimal(number);
        return 0;
    }
    return read_string(node, name, "card", card);
}

/* The formats that a capture device runs and that the mux converts. */
int read_format(snd_config_t *node, const char *name, snd_pcm_format_t *format) {
    static const snd_pcm_format_t accepted[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_3LE,
                                                SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S32_LE};
    // Stays null when the node is not a string, which the refusal below tests before printing it.
    const char *text = nullptr;
    if (snd_config_get_string(node, &text) >= 0) {
        // An unrecognised name gives SND_PCM_FORMAT_UNKNOWN, which is not in the list, so it falls
        // through to the same refusal as a known but unsupported format.
        const snd_pcm_format_t value = snd_pcm_format_value(text);
        for (snd_pcm_format_t f : accepted)
            if (value == f) {
                *format = f;
                return 0;
            }
    }
    return refuse(name, "format %s: one of S16_LE, S24_3LE, S24_LE and S32_LE",
                  text != nullptr ? text : "(not a string)");
}

// Stores one field in config, or refuses it. Numeric fields go through the local value and are
// narrowed only after the range check, so the casts cannot lose bits and a refused number leaves
// config untouched.
int read_key(snd_config_t *n, const char *id, const char *name, source_config &config) {
    long value;
    int err;
    if (strcmp(id, "card") == 0)
        return read_card(n, name, config.card);
    if (strcmp(id, "pcm") == 0)
        return read_string(n, name, "pcm", config.pcm);
    if (strcmp(id, "format") == 0)
        return read_format(n, name, &config.format);
    if (strcmp(id, "device") == 0) {
        if ((err = read_integer(n, name, id, 0, 31, &value)) == 0)
            config.device = static_cast<int>(value);
        return err;
    }
    if (strcmp(id, "rate") == 0) {
        if ((err = read_integer(n, name, id, 8000, 384000, &value)) == 0)
            config.rate = static_cast<unsigned>(value);
        return err;
    }
    if (strcmp(id, "channels") == 0) {
        if ((err = read_integer(n, name, id, 1, 64, &value)) == 0)
            config.channels = static_cast<unsigned>(value);
        return err;
    }
    if (strcmp(id, "retry_ms") == 0) {
        if ((err = read_integer(n, name, id, min_retry_ms, max_retry_ms, &value)) == 0)
            config.retry_ms = static_cast<int>(value);
        return err;
    }
    // A misspelt field is an error instead of silently leaving its default in force.
    return refuse(name, "unknown field %s", id);
}

} // namespace

// Fields not named keep what config held on entry, so the checks after the loop expect a freshly
// constructed source_config. The first refusal ends the reading, with the fields before it already
// stored.
int read_source_config(snd_config_t *conf, const char *name, source_config &config) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        // These keys may stand in any PCM definition and say nothing about the source, so they
        // must not reach the unknown-field refusal.
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0)
            continue;
        const int err = read_key(n, id, name, config);
        if (err < 0)
            return err;
    }
    // The two sides are equal when both are missing or both are given, so one comparison refuses
    // both cases.
    if (config.card.empty() == config.pcm.empty())
        return refuse(name, "give the capture device as card (an id, a number or a "
                            "/dev/snd/by-id link), or as pcm, not both");
    /* Without them nothing could be set up while the device is away. */
    if (config.format == SND_PCM_FORMAT_UNKNOWN)
        return refuse(name, "format is required (S16_LE, S24_3LE, S24_LE or S32_LE)");
    // Zero can only mean that the field was missing, since read_key accepts nothing below 8000;
    // likewise channels starts at 1.
    if (config.rate == 0)
        return refuse(name, "rate is required, in Hz");
    if (config.channels == 0)
        return refuse(name, "channels is required");
    return 0;
}

std::string describe_device(const source_config &config) {
    if (!config.pcm.empty())
        return "pcm " + config.pcm;
    return "card " + config.card + " device " + decimal(config.device);
}

} // namespace reconnect
