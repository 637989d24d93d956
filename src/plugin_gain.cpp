// SPDX-License-Identifier: LGPL-2.1-or-later
#include "plugin_gain.h"

#include <bit>
#include <cstdlib>

extern "C" {

/* Given by its bit pattern so that every build uses the identical double. */
const double TENTHDB = std::bit_cast<double>(UINT64_C(0x3FF02F6DF015A0F1));

/* Each entry is k successive roundings away from 65536.0, never a single pow(): tables of
 * different ranges must agree bit for bit on every gain they share. */
struct gain_table *plugin_gain_new_gain_table(int min_dB, int max_dB) {
    PLUGIN_CHECK(min_dB <= 0);
    PLUGIN_CHECK(max_dB >= 0);
    auto *gain_table = static_cast<struct gain_table *>(calloc(1, sizeof(struct gain_table)));
    PLUGIN_CHECK(gain_table);
    const uint32_t n_entries = static_cast<uint32_t>(max_dB - min_dB) * 10 + 1;
    auto *table = static_cast<uint32_t *>(calloc(n_entries, sizeof(uint32_t)));
    PLUGIN_CHECK(table);
    gain_table->table = table;
    gain_table->n_entries = n_entries;
    gain_table->zero_index = -min_dB * 10;
    gain_table->min_dB = min_dB;
    gain_table->max_dB = max_dB;

    double acc = 65536.0;
    for (uint32_t i = gain_table->zero_index; i < n_entries; ++i) {
        table[i] = static_cast<uint32_t>(acc);
        acc *= TENTHDB;
    }
    if (min_dB != 0) {
        acc = 65536.0;
        for (int32_t i = gain_table->zero_index - 1; i >= 0; --i) {
            acc /= TENTHDB;
            table[i] = static_cast<uint32_t>(acc);
        }
    }
    return gain_table;
}

void plugin_gain_free_gain_table(struct gain_table *gain_table) {
    if (gain_table == NULL)
        return;
    free(gain_table->table);
    free(gain_table);
}

int plugin_gain_is_within_range(const struct gain_table *gain_table, double gain_dB) {
    if (!(static_cast<double>(gain_table->min_dB) <= gain_dB))
        return 0;
    return static_cast<double>(gain_table->max_dB) >= gain_dB ? 1 : 0;
}

uint32_t plugin_gain_tenthdB_to_multiplier(const struct gain_table *gain_table, int32_t tenthdB) {
    return gain_table->table[tenthdB + gain_table->zero_index];
}
}
