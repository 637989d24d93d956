// SPDX-License-Identifier: LGPL-2.1-or-later
/* Shared helpers of the mux capture plugin: stream settings, NULL-terminated lists and the
 * fatal checks that every module uses. */
#ifndef PLUGIN_UTILS_H
#define PLUGIN_UTILS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLUGIN_EXPORT __attribute__((visibility("default")))

/* Snapshot of the client side of the stream, taken once by the init callback. */
struct pcm_settings {
    uint32_t rate;
    uint16_t sample_bits;
    uint32_t half_scale;
    uint16_t channels;
};

PLUGIN_EXPORT struct pcm_settings *
plugin_utils_new_pcm_settings(uint32_t rate, uint16_t sample_bits, uint16_t channels);
PLUGIN_EXPORT void plugin_utils_free_pcm_settings(struct pcm_settings *pcm_settings);

/* Number of entries before the NULL terminator of a pointer list; a NULL list counts 0. */
PLUGIN_EXPORT uint32_t plugin_utils_n_elements(const void *list);

/* Stops the process in every build type, NDEBUG included: the plugin has no way to report
 * these failures (allocation of its own records, broken preconditions) to libasound. */
__attribute__((noreturn)) void plugin_utils_fatal(const char *expression, const char *file,
                                                  unsigned int line, const char *function);
#define PLUGIN_CHECK(expr)                                                                         \
    ((expr) ? (void)0 : plugin_utils_fatal(#expr, __FILE__, __LINE__, __func__))

#ifdef __cplusplus
}
#endif

#endif
