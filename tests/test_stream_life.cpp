// SPDX-License-Identifier: LGPL-2.1-or-later
/* Thousands of stream lives: open, set up, read, drop, set up again with other parameters,
 * read, close, over every access type, with every frame checked and the heap watched. */
#include <gtest/gtest.h>

#include <malloc.h>

#include "pcm_fixture.h"
#include "plugin_gain.h"
#include "routing_model.h"
#include "source_pattern.h"

namespace {

// Opens a three-channel mux over a seeded source in each cycle, then sets it up, reads 300 frames
// and compares every sample with a model, twice per handle. The model works from the same seed and
// from `binding`, which must mirror the bindings text in the configuration string. The drop after
// the first round lets the same handle be set up again. Heap use is sampled once after a warm-up
// and again at the end.
uint32_t multiplier_of(int tenths) {
    // Made on the first call and kept, so the table is already in the heap at the baseline and
    // does not count as growth.
    static gain_table *table = plugin_gain_new_gain_table(-90, 90);
    return plugin_gain_tenthdB_to_multiplier(table, tenths);
}

const std::vector<model_connection> binding = {{2, 0, -60}, {0, 1, 0}, {1, 2, 35}};

// The pattern is expected from frame 0, so this holds only for the first read after a set-up.
template <typename S> void read_and_check(snd_pcm_t *pcm, const capture_params &p, int seed) {
    std::vector<S> frames;
    ASSERT_EQ(read_frames(pcm, p, 300, frames, 128), 0);
    std::vector<S> slave(3);
    for (size_t f = 0; f < 300; ++f) {
        for (unsigned c = 0; c < 3; ++c)
            slave[c] = pattern_sample<S>(seed, f, c);
        const auto expected = model_frame<S>(binding, slave.data(), 3, 3, multiplier_of);
        for (unsigned d = 0; d < 3; ++d)
            ASSERT_EQ(frames[f * 3 + d], expected[d]) << "frame " << f << " channel " << d;
    }
}

void read_and_check(snd_pcm_t *pcm, const capture_params &p, int seed) {
    if (p.format == SND_PCM_FORMAT_S16_LE)
        read_and_check<int16_t>(pcm, p, seed);
    else
        read_and_check<int32_t>(pcm, p, seed);
}

size_t heap_in_use() {
    return mallinfo2().uordblks;
}

TEST(StreamLife, ThousandsOfCyclesStayExactAndFlat) {
    const snd_pcm_access_t accesses[] = {
        SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED,
        SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_MMAP_NONINTERLEAVED};
    const unsigned rates[] = {48000, 16000, 44100, 8000, 32000};
    const snd_pcm_uframes_t periods[] = {64, 256, 100, 1024};
    const int cycles = 2000;
    [[maybe_unused]] size_t heap_after_warmup = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        // Tables of 4 and 5 entries step together, so each access type meets each rate within 20
        // cycles. Cycle 7 takes access 3, 44100 Hz and seed 3.
        const int seed = cycle % 5 + 1;
        test_pcm pcm;
        ASSERT_EQ(
            pcm.open("type mux_alsa_plugin min_dB -6 max_dB 6\n"
                     "slave { pcm { type mux_test_source channels_min 3 channels_max 3 seed " +
                     std::to_string(seed) +
                     " } }\n"
                     "bindings { 0 { 0 { channel 2 gain -6.0 } 1 { channel 0 } "
                     "2 { channel 1 gain 3.5 } } }"),
            0);
        capture_params p;
        p.channels = 3;
        p.access = accesses[cycle % 4];
        p.format = cycle % 2 ? SND_PCM_FORMAT_S32_LE : SND_PCM_FORMAT_S16_LE;
        p.rate = rates[cycle % 5];
        p.period = periods[cycle % 4];
        ASSERT_EQ(set_params(pcm.pcm, p), 0) << "cycle " << cycle;
        read_and_check(pcm.pcm, p, seed);
        ASSERT_EQ(snd_pcm_drop(pcm.pcm), 0);

        /* Set up again with the other width, another rate and another access type. */
        p.format =
            p.format == SND_PCM_FORMAT_S16_LE ? SND_PCM_FORMAT_S32_LE : SND_PCM_FORMAT_S16_LE;
        p.rate = rates[(cycle + 2) % 5];
        p.access = accesses[(cycle + 1) % 4];
        p.period = periods[(cycle + 1) % 4];
        ASSERT_EQ(set_params(pcm.pcm, p), 0) << "cycle " << cycle;
        read_and_check(pcm.pcm, p, seed);
        pcm.close();
        // A failed ASSERT in read_and_check leaves only that function; without this test the loop
        // would run on.
        if (HasFatalFailure())
            return;
        // Taken with the PCM closed, so no live stream's buffers enter the baseline.
        if (cycle == 200)
            heap_after_warmup = heap_in_use();
    }
#ifndef __SANITIZE_ADDRESS__ /* the sanitizer's allocator keeps its own books, and LSan checks */
    // The comparison keeps the unsigned subtraction from wrapping when the heap shrank. Over the
    // 1799 cycles left, 16 KiB allows about 9 bytes each, so even one small block lost per cycle
    // fails.
    const size_t growth = heap_in_use() > heap_after_warmup ? heap_in_use() - heap_after_warmup : 0;
    EXPECT_LT(growth, 16u * 1024) << "heap grew by " << growth << " bytes over " << cycles - 200
                                  << " cycles";
#endif
}

} // namespace
