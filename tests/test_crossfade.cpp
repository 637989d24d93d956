// SPDX-License-Identifier: LGPL-2.1-or-later
/* Crossfades between bindings, by driving the transfer callback block by block against a model
 * that follows the fade frame by frame; and the keys that configure them, through libasound. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <syslog.h>

#include "alsa_config.h"
#include "crossfade.h"
#include "pcm_fixture.h"
#include "pcm_mux.h"
#include "fade_model.h"
#include "routing_model.h"
#include "source_pattern.h"
#include "stream_state.h"
#include "syslog_capture.h"

namespace {

uint32_t multiplier_of(int tenths) {
    static gain_table *table = plugin_gain_new_gain_table(-90, 90);
    return plugin_gain_tenthdB_to_multiplier(table, tenths);
}

/* Three bindings over a 3-channel slave, 2 output channels: two differ in sources and gains
 * (+6 dB, so that equal-power sums saturate), the third only in one gain. */
const char *const bindings_text = "{ 0 { 0 { channel 0 } 1 { channel 1 gain 6.0 } } "
                                  "1 { 0 { channel 2 gain -3.0 } 1 { } } "
                                  "2 { 0 { channel 2 gain 3.0 } 1 { } } }";
const std::vector<std::vector<model_connection>> bindings_model = {
    {{0, 0, 0}, {1, 1, 60}}, {{2, 0, -30}, {-1, 1, 0}}, {{2, 0, 30}, {-1, 1, 0}}};

bool contains(const std::vector<size_t> &blocks, size_t b) {
    return std::find(blocks.begin(), blocks.end(), b) != blocks.end();
}

/* Expected output frames for one selector value per block: a fade starts at the first frame
 * of a block whose value names another binding (not in the first block after a restart),
 * and values are only looked at between fades. A restart (the stream prepared again before
 * the blocks listed in `restarts`, and before block 0) ends a fade in progress. */
template <typename S>
std::vector<S> model_run(const std::vector<S> &slave, const std::vector<long> &values,
                         const std::vector<size_t> &blocks, unsigned length, mux::fade_curve curve,
                         const std::vector<size_t> &restarts) {
    std::vector<S> out;
    long current = 0, from = -1;
    unsigned position = 0;
    size_t frame = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
        const long value = values[b];
        const bool valid = value >= 0 && value < static_cast<long>(bindings_model.size());
        const bool restarted = b == 0 || contains(restarts, b);
        if (restarted)
            from = -1;
        if (from < 0 && valid && value != current) {
            if (!restarted && length > 0)
                from = current, position = 0;
            current = value;
        }
        for (size_t f = 0; f < blocks[b]; ++f, ++frame) {
            const S *in = &slave[frame * 3];
            const auto now = model_frame<S>(bindings_model[current], in, 3, 2, multiplier_of);
            if (from < 0) {
                out.insert(out.end(), now.begin(), now.end());
                continue;
            }
            const auto before = model_frame<S>(bindings_model[from], in, 3, 2, multiplier_of);
            const auto w = model_weights(curve, position, length);
            for (unsigned c = 0; c < 2; ++c)
                out.push_back(model_blend<S>(before[c], now[c], w));
            if (++position == length)
                from = -1;
        }
    }
    return out;
}

class Crossfade : public ::testing::Test {
  protected:
    void SetUp() override {
        data = pcm_mux_alsa_plugin_new_private_data();
        data->gain_table = plugin_gain_new_gain_table(-90, 90);
        auto config = parse_config(std::string("bindings ") + bindings_text);
        EXPECT_EQ(plugin_bindings_load(child(config.get(), "bindings"), data->gain_table,
                                       &data->bindings),
                  1);
        ext.private_data = data;
        ext.channels = 2;
        ext.slave_channels = 3;
        ext.rate = 48000;
        ext.name = "test";
        /* The init callback sets the software parameters of the PCM it runs for. */
        EXPECT_EQ(stream.open("type null"), 0);
        EXPECT_EQ(set_params(stream.pcm, capture_params{}), 0);
        ext.pcm = stream.pcm;
        clear_log();
    }
    void TearDown() override { pcm_mux_alsa_plugin_free_private_data(data); }

    /* Runs the blocks through the callback with a fresh fade of `ms` and compares every
     * frame with the model. Before each block listed in `restarts` the init callback runs, as
     * at a prepare after snd_pcm_drop or an overrun. The slave's samples are little-endian or
     * big-endian ones (one of the two is this CPU's other byte order), and so are the routed
     * ones. */
    template <typename S>
    void check(unsigned ms, mux::fade_curve curve, const std::vector<long> &values,
               const std::vector<size_t> &blocks, const std::string &what,
               const std::vector<size_t> &restarts = {}, bool big_endian = false,
               bool packed_slave = false) {
        ext.format = sizeof(S) == 2 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_S32_LE;
        ext.slave_format = packed_slave     ? SND_PCM_FORMAT_S24_3LE
                           : !big_endian    ? ext.format
                           : sizeof(S) == 2 ? SND_PCM_FORMAT_S16_BE
                                            : SND_PCM_FORMAT_S32_BE;
        mux::free_stream_state(data->stream);
        data->stream = mux::new_stream_state(ms, curve);
        mux::restart_stream(*data->stream, ext.rate);
        size_t total = 0;
        for (size_t n : blocks)
            total += n;
        std::mt19937 rng(ms * 31 + static_cast<unsigned>(blocks[0]));
        std::vector<S> slave(total * 3), out(total * 2, S(0x5A5A));
        for (auto &x : slave) /* full scale, so that sums saturate */
            x = static_cast<S>(rng() % 2 ? std::numeric_limits<S>::max() - rng() % 64
                                         : static_cast<S>(rng()));
        /* A packed 24-bit slave: the samples the routing converts to `slave`'s values (the
         * low byte, which narrowing to 16 bits drops, is noise). */
        std::vector<unsigned char> packed(total * 3 * 3);
        if (packed_slave)
            for (size_t i = 0; i < slave.size(); ++i) {
                const int32_t x24 = sizeof(S) == 2
                                        ? slave[i] * 256 + static_cast<int32_t>(rng() % 256)
                                        : static_cast<int32_t>(slave[i]) >> 8;
                if constexpr (sizeof(S) == 4)
                    slave[i] = static_cast<S>(static_cast<uint32_t>(x24) << 8);
                for (unsigned k = 0; k < 3; ++k)
                    packed[3 * i + k] = static_cast<unsigned char>(x24 >> (8 * k));
            }

        std::vector<S> stored(slave.size());
        for (size_t k = 0; k < slave.size(); ++k)
            stored[k] = in_byte_order(slave[k], big_endian);
        void *const slave_samples =
            packed_slave ? static_cast<void *>(packed.data()) : stored.data();
        const unsigned bits = sizeof(S) * 8, slave_bits = packed_slave ? 24 : bits;
        size_t at = 0;
        for (size_t b = 0; b < blocks.size(); ++b) {
            data->selected_binding = values[b];
            if (contains(restarts, b)) {
                ASSERT_EQ(pcm_mux_alsa_plugin_init(&ext), 0) << what;
            }
            const snd_pcm_channel_area_t src[] = {{slave_samples, 0, 3 * slave_bits},
                                                  {slave_samples, slave_bits, 3 * slave_bits},
                                                  {slave_samples, 2 * slave_bits, 3 * slave_bits}};
            const snd_pcm_channel_area_t dst[] = {{out.data(), 0, 2 * bits},
                                                  {out.data(), bits, 2 * bits}};
            ASSERT_EQ(pcm_mux_alsa_plugin_transfer(&ext, dst, at, src, at, blocks[b]),
                      static_cast<snd_pcm_sframes_t>(blocks[b]));
            at += blocks[b];
        }
        const auto expected =
            model_run<S>(slave, values, blocks, mux::fade_frames(ext.rate, ms), curve, restarts);
        const char *order = big_endian ? ", big-endian" : ", little-endian";
        for (size_t k = 0; k < expected.size(); ++k)
            ASSERT_EQ(in_byte_order(out[k], big_endian), expected[k])
                << what << order << ": frame " << k / 2 << " channel " << k % 2;
    }
    template <typename S>
    void check_both_curves(unsigned ms, const std::vector<long> &values,
                           const std::vector<size_t> &blocks, const std::string &what,
                           const std::vector<size_t> &restarts = {}) {
        for (bool big_endian : {false, true}) {
            check<S>(ms, mux::fade_curve::linear, values, blocks, what + ", linear", restarts,
                     big_endian);
            check<S>(ms, mux::fade_curve::equal_power, values, blocks, what + ", equal power",
                     restarts, big_endian);
        }
    }
    test_pcm stream;
    snd_pcm_extplug_t ext{};
    mux_private_data *data = nullptr;
};

/* The equal-power weights of every step of the sine table, as x86-64 computes them (FNV-1a of
 * the weight pairs): the table comes from libm's sine in doubles, which another architecture's
 * floating point (x87's 80-bit intermediates on i386) must not change. */
TEST(CrossfadeWeights, EqualPowerStepsAreTheOnesX86_64Computes) {
    uint64_t h = UINT64_C(14695981039346656037);
    for (unsigned k = 0; k < 1023; ++k) { /* a fade of 1023 frames: step k + 1 at frame k */
        int32_t old_weight, new_weight;
        mux::fade_weights(mux::fade_curve::equal_power, k, 1023, old_weight, new_weight);
        for (int32_t w : {old_weight, new_weight})
            for (unsigned b = 0; b < 32; b += 8)
                h = (h ^ ((static_cast<uint32_t>(w) >> b) & 0xFF)) * UINT64_C(1099511628211);
    }
    EXPECT_EQ(h, UINT64_C(13838454154002807333));
}

TEST(CrossfadeLength, IsTheRateTimesTheTimeRounded) {
    EXPECT_EQ(mux::fade_frames(48000, 20), 960u);
    EXPECT_EQ(mux::fade_frames(44100, 1), 44u); /* 44.1 */
    EXPECT_EQ(mux::fade_frames(44100, 10), 441u);
    EXPECT_EQ(mux::fade_frames(8000, 1000), 8000u);
    EXPECT_EQ(mux::fade_frames(44100, 5), 221u); /* 220.5 rounds up */
    EXPECT_EQ(mux::fade_frames(48000, 0), 0u);
}

/* Each row: the selector value per block and the block sizes; every frame is checked, for
 * both curves, both widths and both byte orders. */
TEST_F(Crossfade, EveryFrameFollowsTheModel) {
    const struct {
        const char *what;
        unsigned ms;
        std::vector<long> values;
        std::vector<size_t> blocks;
    } cases[] = {
        {"one fade over odd blocks", 1, {0, 0, 1, 1, 1, 1, 1}, {37, 37, 37, 37, 37, 37, 37}},
        {"a fade within one block", 1, {0, 1, 1}, {100, 500, 20}},
        {"blocks of one frame", 1, std::vector<long>(120, 1), std::vector<size_t>(120, 1)},
        {"a change during the fade waits for its end",
         2,
         {0, 1, 2, 2, 2, 2, 2, 2},
         {50, 41, 41, 41, 41, 41, 41, 41}},
        {"a burst of changes gives one more fade",
         2,
         {0, 1, 2, 0, 2, 2, 2, 2, 2},
         {30, 30, 30, 30, 30, 30, 30, 30, 30}},
        {"refused values start no fade", 1, {0, 7, -1, 7, 7}, {40, 40, 40, 40, 40}},
        {"gain only: a gain ramp", 1, {1, 2, 2, 2}, {16, 64, 64, 64}},
        {"the first block after a restart takes the value as it is",
         1,
         {2, 2, 1, 1},
         {64, 64, 64, 64}},
        {"crossfade 0 cuts", 0, {0, 1, 0, 2}, {33, 33, 33, 33}},
        {"a fade longer than the scratch chunk", 50, {0, 1, 1, 1}, {100, 3000, 3000, 100}},
    };
    for (const auto &c : cases) {
        check_both_curves<int16_t>(c.ms, c.values, c.blocks, c.what);
        check_both_curves<int32_t>(c.ms, c.values, c.blocks, c.what);
    }
}

/* Over a packed 24-bit slave both bindings' routings convert the slave's samples the same way,
 * the old one's inside the fade too. */
TEST_F(Crossfade, FadesOverAPackedSlaveBlendTheConvertedRoutings) {
    const std::vector<long> values = {0, 0, 1, 1, 2, 2, 2};
    const std::vector<size_t> blocks = {37, 37, 37, 37, 37, 37, 37};
    for (auto curve : {mux::fade_curve::linear, mux::fade_curve::equal_power}) {
        check<int16_t>(1, curve, values, blocks, "S24_3LE to S16_LE", {}, false, true);
        check<int32_t>(1, curve, values, blocks, "S24_3LE to S32_LE", {}, false, true);
    }
}

/* A prepare (after snd_pcm_drop, or to recover from an overrun) starts the stream afresh: a
 * fade in progress ends there, and the first block after it takes the binding in force as it
 * is, also when the selector changed while the stream was stopped. Each row: the selector
 * value per block, the block sizes, and the blocks before which the stream is prepared. */
TEST_F(Crossfade, APrepareEndsTheFadeAndTheFirstBlockAfterItDoesNotFade) {
    const struct {
        const char *what;
        std::vector<long> values;
        std::vector<size_t> blocks;
        std::vector<size_t> restarts;
    } cases[] = {
        {"a prepare in the middle of a fade", {0, 1, 1, 1}, {40, 40, 40, 40}, {2}},
        {"a change waiting for the fade's end", {0, 1, 2, 2, 2}, {40, 40, 40, 40, 40}, {2}},
        {"a change made while stopped", {0, 0, 1, 1}, {40, 40, 40, 40}, {2}},
        {"a fade after the prepare runs in full",
         {0, 1, 1, 2, 2, 2},
         {40, 40, 40, 40, 40, 40},
         {2}},
        {"a second fade and a second prepare", {0, 1, 1, 0, 0}, {40, 30, 30, 30, 40}, {2, 4}},
    };
    for (const auto &c : cases) {
        check_both_curves<int16_t>(2, c.values, c.blocks, c.what, c.restarts);
        check_both_curves<int32_t>(2, c.values, c.blocks, c.what, c.restarts);
    }
}

/* After the fade, and with crossfade 0, the output is bit-exact the binding's routing: a
 * block with the fade done is the same as the same block without any crossfade. */
TEST_F(Crossfade, AfterTheFadeTheRoutingIsExact) {
    check<int16_t>(5, mux::fade_curve::equal_power, {0, 1, 1, 1, 1}, {256, 256, 256, 256, 256},
                   "a long fade");
    EXPECT_EQ(data->stream->fade->from, -1);
    EXPECT_EQ(data->stream->binding_in_force, 1);
}

/* The keys through libasound, with the messages of a faulty value. */
TEST(CrossfadeKeys, AreReadAndCheckedAtOpen) {
    const struct {
        const char *keys;
        int result;
        const char *message;
    } cases[] = {
        {"crossfade_ms 20 crossfade_curve \"equal_power\"", 0, nullptr},
        {"crossfade_ms 0 crossfade_curve \"linear\"", 0, nullptr},
        {"crossfade_ms 1000", 0, nullptr},
        {"crossfade_ms 1001", -EINVAL, "crossfade_ms 1001 outside 0..1000 range"},
        {"crossfade_ms -1", -EINVAL, "crossfade_ms -1 outside 0..1000 range"},
        {"crossfade_ms 2.5", -EINVAL, "Unable to parse crossfade_ms: Invalid argument"},
        {"crossfade_curve \"cubic\"", -EINVAL,
         "crossfade_curve must be \"linear\" or \"equal_power\""},
        {"crossfade_curve 1", -EINVAL, "crossfade_curve must be \"linear\" or \"equal_power\""},
    };
    for (const auto &c : cases) {
        clear_log();
        test_pcm pcm;
        EXPECT_EQ(pcm.open(std::string("type mux_alsa_plugin slave.pcm { type null } ") + c.keys +
                           " bindings { 0 { 0 { channel 0 } } }"),
                  c.result)
            << c.keys;
        if (c.message != nullptr) {
            EXPECT_EQ(log_at(LOG_ERR), std::vector<std::string>{c.message}) << c.keys;
        }
    }
}

} // namespace
