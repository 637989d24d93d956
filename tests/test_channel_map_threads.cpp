// SPDX-License-Identifier: LGPL-2.1-or-later
/* set_chmap from one thread while another captures, through libasound (which takes no lock
 * around set_chmap): every frame must come out in one whole order, the old or the new. Built
 * once more with ThreadSanitizer (MUX_TSAN), which reports any access of the order that the
 * two threads make without one happening before the other. */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pcm_fixture.h"
#include "source_pattern.h"

namespace {

constexpr unsigned channels = 8;
const char *const positions = "FL,FR,RL,RR,FC,LFE,SL,SR";
const char *const reversed = "SR,SL,LFE,FC,RR,RL,FR,FL";

/* Output d takes slave channel d, bit for bit. */
std::string straight_mux() {
    std::string connections;
    for (unsigned d = 0; d < channels; ++d)
        connections += std::to_string(d) + " { channel " + std::to_string(d) + " } ";
    return std::string("type mux_alsa_plugin chmap \"") + positions +
           "\" slave { pcm { type mux_test_source seed 4 channels_min 8 channels_max 8 } }"
           " bindings { 0 { " +
           connections + "} }";
}

/* Whether frame f (S16_LE samples) was delivered wholly in the configured order or wholly
 * reversed. */
bool in_one_order(const int16_t *frame, size_t f) {
    bool straight = true, reverse = true;
    for (unsigned d = 0; d < channels; ++d) {
        const int16_t x = in_little_endian(frame[d]);
        straight &= x == pattern_sample<int16_t>(4, f, d);
        reverse &= x == pattern_sample<int16_t>(4, f, channels - 1 - d);
    }
    return straight || reverse;
}

/* The reader goes on until the other thread has switched the order many times while it read
 * and both orders have come out (with a bound, should that thread never get to run). */
TEST(ChannelMapThreads, SetChmapWhileCapturingGivesEveryFrameOneWholeOrder) {
    test_pcm pcm;
    ASSERT_EQ(pcm.open(straight_mux()), 0);
    capture_params p;
    p.channels = channels;
    p.period = 64;
    ASSERT_EQ(set_params(pcm.pcm, p), 0);
    snd_pcm_chmap_t *maps[] = {snd_pcm_chmap_parse_string(positions),
                               snd_pcm_chmap_parse_string(reversed)};
    ASSERT_TRUE(maps[0] != nullptr && maps[1] != nullptr);

    std::atomic<bool> reading{true};
    std::atomic<unsigned> switches{0};
    std::thread switcher([&] {
        for (unsigned k = 1; reading.load(); ++k)
            if (snd_pcm_set_chmap(pcm.pcm, maps[k % 2]) == 0)
                switches.fetch_add(1);
    });
    constexpr size_t chunk = 64, least = 20000, most = 4000000;
    std::vector<int16_t> read(chunk * channels);
    size_t frames = 0, reordered = 0, torn = 0, first_torn = 0;
    snd_pcm_sframes_t got = 0;
    auto enough = [&] {
        return frames >= least && switches.load() >= 500 && reordered > 0 && reordered < frames;
    };
    while (frames < most && !enough()) {
        got = snd_pcm_readi(pcm.pcm, read.data(), chunk);
        if (got < 0)
            break;
        for (snd_pcm_sframes_t k = 0; k < got; ++k, ++frames) {
            const int16_t *frame = &read[static_cast<size_t>(k) * channels];
            if (!in_one_order(frame, frames) && torn++ == 0)
                first_torn = frames;
            reordered += in_little_endian(frame[0]) != pattern_sample<int16_t>(4, frames, 0);
        }
    }
    reading = false;
    switcher.join();
    free(maps[0]);
    free(maps[1]);
    ASSERT_GE(got, 0) << snd_strerror(static_cast<int>(got));
    EXPECT_GE(switches.load(), 500u) << "the switching thread hardly ran";
    EXPECT_EQ(torn, 0u) << "frames in a mixed order, the first at frame " << first_torn;
    /* Both orders were delivered: new orders reached the transfer while it ran. */
    EXPECT_GT(reordered, 0u);
    EXPECT_LT(reordered, frames);
}

} // namespace
