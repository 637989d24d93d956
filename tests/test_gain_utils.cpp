// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "plugin_gain.h"
#include "plugin_utils.h"

namespace {

// Checks the gain tables, which turn tenths of a decibel into integer multipliers with 65536 as
// unity, and two helpers for PCM settings and null-terminated lists. Tables come from make_table,
// whose unique_ptr gives them back to plugin_gain_free_gain_table, so a failed ASSERT that leaves
// a test early still frees them. The table tests go from shape to fixed reference values, then to
// a hash of the widest table, and end with the range check and the preconditions.
struct table_deleter {
    void operator()(gain_table *table) const { plugin_gain_free_gain_table(table); }
};
using table_ptr = std::unique_ptr<gain_table, table_deleter>;

table_ptr make_table(int min_dB, int max_dB) {
    return table_ptr(plugin_gain_new_gain_table(min_dB, max_dB));
}

TEST(Tenthdb, IsTheExactDoubleOfOneTenthDecibel) {
    uint64_t bits;
    // Copying the bytes exposes the double's bit pattern without breaking the aliasing rules, as a
    // cast pointer would.
    std::memcpy(&bits, &TENTHDB, sizeof(bits));
    EXPECT_EQ(bits, UINT64_C(0x3FF02F6DF015A0F1));
    // A tenth of a decibel in amplitude is 10^(0.1/20) = 10^0.005, about 1.01158. The tolerance
    // leaves room for the rounding of pow.
    EXPECT_NEAR(TENTHDB, std::pow(10.0, 0.005), 1e-15);
}

// A table has one entry per tenth with both limits included: -12..6 gives 18 * 10 + 1 = 181
// entries, and 0 dB sits at 12 * 10 = 120.
TEST(GainTable, SizesAndZeroIndexFollowTheRange) {
    struct {
        int min_dB, max_dB;
        uint32_t n_entries;
        int32_t zero_index;
    } cases[] = {
        {0, 0, 1, 0}, {-3, 0, 31, 30}, {0, 1, 11, 0}, {-90, 90, 1801, 900}, {-12, 6, 181, 120}};
    for (const auto &c : cases) {
        auto table = make_table(c.min_dB, c.max_dB);
        EXPECT_EQ(table->n_entries, c.n_entries) << c.min_dB << ".." << c.max_dB;
        EXPECT_EQ(table->zero_index, c.zero_index);
        EXPECT_EQ(table->min_dB, c.min_dB);
        EXPECT_EQ(table->max_dB, c.max_dB);
        EXPECT_EQ(table->table[c.zero_index], 65536u);
    }
    EXPECT_EQ(make_table(-3, 0)->table[30], 65536u);
}

/* Reference multipliers, which every table covering the gain must hold bit for bit. */
TEST(GainTable, ReferenceEntriesInEveryCoveringTable) {
    const struct {
        int tenths;
        uint32_t multiplier;
    } reference[] = {{-900, 2},     {-600, 65},      {-200, 6553},     {-120, 16461}, {-60, 32845},
                     {-1, 64785},   {0, 65536},      {1, 66294},       {10, 73532},   {60, 130761},
                     {200, 655360}, {600, 65536000}, {900, 2072430287}};
    const int ranges[][2] = {{-90, 90}, {-90, 0}, {0, 90}, {-60, 60},
                             {-20, 20}, {-12, 6}, {-1, 1}, {0, 1}};
    for (const auto &range : ranges) {
        auto table = make_table(range[0], range[1]);
        for (const auto &r : reference) {
            // A gain at a limit still counts as covered: 0..1 keeps the tenths 0, 1 and 10 and
            // skips the rest.
            if (r.tenths < range[0] * 10 || r.tenths > range[1] * 10)
                continue;
            EXPECT_EQ(plugin_gain_tenthdB_to_multiplier(table.get(), r.tenths), r.multiplier)
                << r.tenths << " tenths in " << range[0] << ".." << range[1];
        }
    }
}

/* FNV-1a over 32-bit words, to compare a whole table with the one made on x86-64. */
uint64_t fnv1a(const uint32_t *words, size_t n) {
    uint64_t h = UINT64_C(14695981039346656037);
    // Bytes are taken by shifting, lowest first, so the hash does not depend on the byte order of
    // the host.
    for (size_t k = 0; k < n; ++k)
        for (unsigned b = 0; b < 32; b += 8)
            h = (h ^ ((words[k] >> b) & 0xFF)) * UINT64_C(1099511628211);
    return h;
}

/* Every entry of the widest table as x86-64 makes it (SSE2 doubles): a build whose floating
 * point rounds otherwise (x87's 80-bit intermediates on i386) must still give these bits. */
TEST(GainTable, EveryEntryIsTheOneX86_64Makes) {
    auto table = make_table(-90, 90);
    ASSERT_EQ(table->n_entries, 1801u);
    EXPECT_EQ(fnv1a(table->table, table->n_entries), UINT64_C(5069260966092633880));
}

TEST(GainTable, SameTenthsGiveSameMultiplierWhateverTheRange) {
    auto wide = make_table(-90, 90);
    auto narrow = make_table(-10, 10);
    // These are all the tenths of the narrow table. The same gain sits at different indexes, -100
    // at 0 in the narrow table and at 800 in the wide one, so an entry must not depend on where
    // its table starts.
    for (int t = -100; t <= 100; ++t)
        ASSERT_EQ(plugin_gain_tenthdB_to_multiplier(narrow.get(), t),
                  plugin_gain_tenthdB_to_multiplier(wide.get(), t))
            << t;
}

TEST(GainTable, NeverDecreasesAndStaysWithinBounds) {
    auto table = make_table(-90, 90);
    for (uint32_t i = 1; i < table->n_entries; ++i)
        ASSERT_LE(table->table[i - 1], table->table[i]) << i;
    // -90.0 dB gives 2.07 and -89.9 dB gives 2.10, both cut to 2, which is why the loop above
    // allows equal neighbours.
    EXPECT_EQ(table->table[0], 2u);
    EXPECT_EQ(table->table[1], 2u);
    EXPECT_LT(table->table[table->n_entries - 1], UINT32_C(1) << 31);
}

TEST(GainTable, RangeTestIncludesBothLimitsAndRefusesNonNumbers) {
    auto table = make_table(-12, 6);
    for (double inside : {-12.0, -11.99, -0.0, 0.0, 5.95, 6.0})
        EXPECT_EQ(plugin_gain_is_within_range(table.get(), inside), 1) << inside;
    // Comparisons with NaN are false, so a check that only looked for values below min or above
    // max would let it through.
    for (double outside :
         {-12.0000001, 6.0000001, std::numeric_limits<double>::quiet_NaN(),
          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
        EXPECT_EQ(plugin_gain_is_within_range(table.get(), outside), 0) << outside;
}

TEST(GainTable, FreeingNullDoesNothing) {
    plugin_gain_free_gain_table(nullptr);
}

// Each call breaks just one precondition, so the message shows which check fired. The pattern
// leaves the source line number open.
TEST(GainTableDeathTest, BrokenPreconditionsStopTheProcessInEveryBuild) {
    EXPECT_DEATH(
        plugin_gain_new_gain_table(1, 0),
        "src/plugin_gain.cpp:[0-9]+: plugin_gain_new_gain_table: Assertion `min_dB <= 0' failed");
    EXPECT_DEATH(plugin_gain_new_gain_table(0, -1), "Assertion `max_dB >= 0' failed");
}

// Half scale is 1 shifted by the sample width less two: 14 for 16 bits, 30 for 32 bits.
TEST(PcmSettings, HoldTheStreamAndHalfScale) {
    pcm_settings *s16 = plugin_utils_new_pcm_settings(48000, 16, 2);
    EXPECT_EQ(s16->rate, 48000u);
    EXPECT_EQ(s16->sample_bits, 16);
    EXPECT_EQ(s16->half_scale, 1u << 14);
    EXPECT_EQ(s16->channels, 2);
    plugin_utils_free_pcm_settings(s16);

    pcm_settings *s32 = plugin_utils_new_pcm_settings(8000, 32, 5);
    EXPECT_EQ(s32->half_scale, 1u << 30);
    EXPECT_EQ(s32->channels, 5);
    plugin_utils_free_pcm_settings(s32);
    plugin_utils_free_pcm_settings(nullptr);
}

TEST(ListCount, CountsEntriesBeforeTheTerminator) {
    int a, b, c;
    void *three[] = {&a, &b, &c, nullptr};
    void *empty[] = {nullptr};
    EXPECT_EQ(plugin_utils_n_elements(nullptr), 0u);
    EXPECT_EQ(plugin_utils_n_elements(empty), 0u);
    EXPECT_EQ(plugin_utils_n_elements(three), 3u);
}

} // namespace
