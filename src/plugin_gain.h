// SPDX-License-Identifier: LGPL-2.1-or-later
/* Tenth-of-a-decibel gain table: Q16.16 multipliers built once per instance. */
#ifndef PLUGIN_GAIN_H
#define PLUGIN_GAIN_H

#include "plugin_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Amplitude ratio of 0.1 dB, 10^(0.1/20). */
PLUGIN_EXPORT extern const double TENTHDB;

struct gain_table {
    uint32_t *table; /* Q16.16, 65536 is 0 dB */
    uint32_t n_entries;
    int32_t zero_index;
    int32_t min_dB;
    int32_t max_dB;
};

PLUGIN_EXPORT struct gain_table *plugin_gain_new_gain_table(int min_dB, int max_dB);
PLUGIN_EXPORT void plugin_gain_free_gain_table(struct gain_table *gain_table);
PLUGIN_EXPORT int plugin_gain_is_within_range(const struct gain_table *gain_table, double gain_dB);
PLUGIN_EXPORT uint32_t plugin_gain_tenthdB_to_multiplier(const struct gain_table *gain_table,
                                                         int32_t tenthdB);

#ifdef __cplusplus
}
#endif

#endif
