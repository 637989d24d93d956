// SPDX-License-Identifier: LGPL-2.1-or-later
#include "plugin_utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern "C" {

/* Worded like glibc's assert so that the report reads as users know it. */
void plugin_utils_fatal(const char *expression, const char *file, unsigned int line,
                        const char *function) {
    fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name, file,
            line, function, expression);
    fflush(stderr);
    abort();
}

struct pcm_settings *plugin_utils_new_pcm_settings(uint32_t rate, uint16_t sample_bits,
                                                   uint16_t channels) {
    auto *pcm_settings = static_cast<struct pcm_settings *>(calloc(1, sizeof(struct pcm_settings)));
    PLUGIN_CHECK(pcm_settings != NULL);
    pcm_settings->rate = rate;
    pcm_settings->sample_bits = sample_bits;
    pcm_settings->channels = channels;
    /* Widths below 2 never reach here (only S16/S32 pass init); keep the shift defined anyway. */
    pcm_settings->half_scale = sample_bits >= 2 ? 1u << (sample_bits - 2) : 0;
    return pcm_settings;
}

void plugin_utils_free_pcm_settings(struct pcm_settings *pcm_settings) {
    free(pcm_settings);
}

uint32_t plugin_utils_n_elements(const void *list) {
    if (list == NULL)
        return 0;
    uint32_t n = 0;
    for (auto *entry = static_cast<void *const *>(list); *entry != NULL; ++entry)
        ++n;
    return n;
}
}
