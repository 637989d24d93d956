// SPDX-License-Identifier: LGPL-2.1-or-later
/* Live trims and named bindings without a card: the transfer callback driven block by block
 * with the trims set where polling the trim element would put them, against a model of gain +
 * trim that follows fades frame by frame; and the new keys through libasound. */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <syslog.h>

#include "alsa_config.h"
#include "channel_map.h"
#include "lib_error_capture.h"
#include "pcm_fixture.h"
#include "pcm_mux.h"
#include "fade_model.h"
#include "routing_model.h"
#include "source_pattern.h"
#include "stream_state.h"
#include "syslog_capture.h"

namespace {

constexpr int min_tenths = -120, max_tenths = 60; /* min_dB -12, max_dB 6 */

uint32_t multiplier_of(int tenths) {
    static gain_table *table = plugin_gain_new_gain_table(-90, 90);
    return plugin_gain_tenthdB_to_multiplier(table, tenths);
}

/* Two bindings over a 3-channel slave, 2 output channels: a copy and a +6 dB connection, then a
 * -3 dB connection and a silent output. */
const char *const bindings_text = "{ 0 { 0 { channel 0 } 1 { channel 1 gain 6.0 } } "
                                  "1 { 0 { channel 2 gain -3.0 } 1 { } } }";
const std::vector<std::vector<model_connection>> bindings_model = {{{0, 0, 0}, {1, 1, 60}},
                                                                   {{2, 0, -30}, {-1, 1, 0}}};

using trims = std::array<int, 2>;

/* What each output receives: its source (-1: silence) and its gain, the connection's plus the
 * output's trim, clamped to min_dB..max_dB. */
std::vector<model_connection> trimmed(long binding, const trims &t) {
    std::vector<model_connection> out;
    for (auto c : bindings_model[static_cast<size_t>(binding)]) {
        c.gain_tenths =
            c.src < 0 ? 0 : std::clamp(c.gain_tenths + t[c.dst], min_tenths, max_tenths);
        out.push_back(c);
    }
    return out;
}

bool same_routing(const std::vector<model_connection> &a, const std::vector<model_connection> &b) {
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k].src != b[k].src || a[k].gain_tenths != b[k].gain_tenths)
            return false;
    return true;
}

/* One block: the selector's value and the trims the card holds when it starts. */
struct block {
    long value;
    trims t;
    size_t frames;
};

/* Expected output: the routing is the binding with its trims; a change of it seen outside a
 * fade (a switch, a trim change or both) starts one fade from the routing before, except in
 * the first block; a change that leaves every output's source and gain as they were starts
 * none; while a fade runs nothing is looked at. A switch fades with the configured curve, a
 * change of trims alone linearly (same sources: equal power would swell them). */
template <typename S>
std::vector<S> model_run(const std::vector<S> &slave, const std::vector<block> &blocks,
                         unsigned length, mux::fade_curve curve) {
    std::vector<S> out;
    std::vector<model_connection> now = trimmed(0, {0, 0}), before;
    long binding = 0;
    bool fading = false;
    unsigned position = 0;
    mux::fade_curve fade_curve = curve;
    size_t frame = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
        if (!fading) {
            const long value = blocks[b].value, was = binding;
            if (value >= 0 && value < static_cast<long>(bindings_model.size()))
                binding = value;
            const auto next = trimmed(binding, blocks[b].t);
            if (b > 0 && length > 0 && !same_routing(next, now)) {
                before = now, fading = true, position = 0;
                fade_curve = binding == was ? mux::fade_curve::linear : curve;
            }
            now = next;
        }
        for (size_t f = 0; f < blocks[b].frames; ++f, ++frame) {
            const S *in = &slave[frame * 3];
            const auto routed = model_frame<S>(now, in, 3, 2, multiplier_of);
            if (!fading) {
                out.insert(out.end(), routed.begin(), routed.end());
                continue;
            }
            const auto old = model_frame<S>(before, in, 3, 2, multiplier_of);
            const auto w = model_weights(fade_curve, position, length);
            for (unsigned c = 0; c < 2; ++c)
                out.push_back(model_blend<S>(old[c], routed[c], w));
            if (++position == length)
                fading = false;
        }
    }
    return out;
}

class Trim : public ::testing::Test {
  protected:
    void SetUp() override {
        data = pcm_mux_alsa_plugin_new_private_data();
        data->gain_table = plugin_gain_new_gain_table(-12, 6);
        auto config = parse_config(std::string("bindings ") + bindings_text);
        EXPECT_EQ(plugin_bindings_load(child(config.get(), "bindings"), data->gain_table,
                                       &data->bindings),
                  1);
        data->n_trims = 2;
        data->trims = static_cast<int32_t *>(calloc(2, sizeof(int32_t)));
        ext.private_data = data;
        ext.channels = 2;
        ext.slave_channels = 3;
        ext.rate = 48000;
        clear_log();
    }
    void TearDown() override { pcm_mux_alsa_plugin_free_private_data(data); }

    /* Runs the blocks through the callback with a fresh stream of crossfade `ms` and returns
     * the output; `slave` is filled with full-scale random samples. */
    template <typename S>
    std::vector<S> run(unsigned ms, mux::fade_curve curve, const std::vector<block> &blocks,
                       std::vector<S> &slave) {
        ext.format = ext.slave_format =
            sizeof(S) == 2 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_S32_LE;
        mux::free_stream_state(data->stream);
        data->stream = mux::new_stream_state(ms, curve);
        mux::restart_stream(*data->stream, ext.rate);
        size_t total = 0;
        for (const auto &b : blocks)
            total += b.frames;
        std::mt19937 rng(ms * 31 + static_cast<unsigned>(total));
        slave.assign(total * 3, 0);
        for (auto &x : slave)
            x = static_cast<S>(rng() % 2 ? std::numeric_limits<S>::max() - rng() % 64
                                         : static_cast<S>(rng()));
        /* S16_LE and S32_LE streams hold little-endian samples on every CPU; `slave` and
         * what is returned are values. */
        std::vector<S> stored(slave.size());
        for (size_t k = 0; k < slave.size(); ++k)
            stored[k] = in_little_endian(slave[k]);
        std::vector<S> out(total * 2, S(0x5A5A));
        const unsigned bits = sizeof(S) * 8;
        size_t at = 0;
        for (const auto &b : blocks) {
            data->selected_binding = b.value;
            data->trims[0] = b.t[0];
            data->trims[1] = b.t[1];
            const snd_pcm_channel_area_t src[] = {{stored.data(), 0, 3 * bits},
                                                  {stored.data(), bits, 3 * bits},
                                                  {stored.data(), 2 * bits, 3 * bits}};
            const snd_pcm_channel_area_t dst[] = {{out.data(), 0, 2 * bits},
                                                  {out.data(), bits, 2 * bits}};
            EXPECT_EQ(pcm_mux_alsa_plugin_transfer(&ext, dst, at, src, at, b.frames),
                      static_cast<snd_pcm_sframes_t>(b.frames));
            at += b.frames;
        }
        for (auto &x : out)
            x = in_little_endian(x);
        return out;
    }
    template <typename S>
    void check(unsigned ms, mux::fade_curve curve, const std::vector<block> &blocks,
               const std::string &what) {
        std::vector<S> slave;
        const auto out = run<S>(ms, curve, blocks, slave);
        const auto expected = model_run<S>(slave, blocks, mux::fade_frames(ext.rate, ms), curve);
        ASSERT_EQ(out.size(), expected.size());
        for (size_t k = 0; k < expected.size(); ++k)
            ASSERT_EQ(out[k], expected[k]) << what << ", " << sizeof(S) * 8 << " bits: frame "
                                           << k / 2 << " channel " << k % 2;
    }
    snd_pcm_extplug_t ext{};
    mux_private_data *data = nullptr;
};

/* Each row: per block the selector's value and the trims; every frame is checked, for both
 * curves and both widths. */
TEST_F(Trim, EveryFrameFollowsTheModelOfGainPlusTrim) {
    const struct {
        const char *what;
        unsigned ms;
        std::vector<block> blocks;
    } cases[] = {
        {"without crossfade trims apply from the block they are read in",
         0,
         {{0, {0, 0}, 40}, {0, {30, -25}, 40}, {0, {-7, 1}, 40}, {0, {0, 0}, 40}}},
        {"trims beyond the limits are clamped to min_dB and max_dB",
         0,
         {{0, {-500, 500}, 40}, {0, {-121, 1}, 40}, {1, {500, 500}, 40}, {1, {-95, -500}, 40}}},
        {"the first block after a restart takes the trims as they are",
         1,
         {{0, {30, -30}, 64}, {0, {30, -30}, 64}}},
        {"a trim change fades from the old gains to the new",
         1,
         {{0, {0, 0}, 37}, {0, {30, 0}, 37}, {0, {30, 0}, 37}, {0, {30, 0}, 37}}},
        {"a trim change and a switch in one block are one fade",
         1,
         {{0, {0, 0}, 37}, {1, {-20, 40}, 37}, {1, {-20, 40}, 37}, {1, {-20, 40}, 37}}},
        {"a trim change during a fade waits for its end",
         2,
         {{0, {0, 0}, 41},
          {1, {0, 0}, 41},
          {1, {25, 0}, 41},
          {1, {25, 0}, 41},
          {1, {25, 0}, 41},
          {1, {25, 0}, 41}}},
        {"a trim of a silent output or one clamped as before starts no fade",
         1,
         {{1, {0, 0}, 30}, {1, {0, 50}, 30}, {0, {0, 0}, 30}, {0, {0, 10}, 30}, {0, {0, 20}, 30}}},
        {"a trim back to 0 gives the configured routing exactly",
         1,
         {{0, {60, -60}, 30}, {0, {0, 0}, 30}, {0, {0, 0}, 30}, {0, {0, 0}, 30}}},
    };
    for (const auto &c : cases)
        for (auto curve : {mux::fade_curve::linear, mux::fade_curve::equal_power}) {
            check<int16_t>(c.ms, curve, c.blocks, c.what);
            check<int32_t>(c.ms, curve, c.blocks, c.what);
        }
}

/* With the equal-power curve configured, a trim change on one output fades linearly: the
 * other output, whose trim stayed, is exact all through the fade (equal-power weights would
 * lift it by up to 3 dB halfway), and the trimmed one never leaves the range of its two gains. */
TEST_F(Trim, ATrimFadeLeavesTheOtherOutputsExact) {
    std::vector<int16_t> slave;
    const auto out = run<int16_t>(1, mux::fade_curve::equal_power,
                                  {{0, {0, 0}, 48}, {0, {0, -60}, 48}, {0, {0, -60}, 48}}, slave);
    for (size_t f = 0; f < 144; ++f)
        ASSERT_EQ(out[2 * f], slave[3 * f]) << "frame " << f;
    for (size_t f = 48; f < 96; ++f) {
        const int16_t high = model_scale<int16_t>(slave[3 * f + 1], multiplier_of(60));
        const int16_t low = model_scale<int16_t>(slave[3 * f + 1], multiplier_of(0));
        ASSERT_GE(out[2 * f + 1], std::min(high, low)) << "frame " << f;
        ASSERT_LE(out[2 * f + 1], std::max(high, low)) << "frame " << f;
    }
}

/* Trim 0 on a 0 dB connection is a bit-exact copy, any other trim a scaled one; a silent output
 * stays silent whatever its trim. */
TEST_F(Trim, ZeroIsABitExactCopyAndSilenceStaysSilent) {
    std::vector<int16_t> slave;
    auto out = run<int16_t>(0, mux::fade_curve::linear,
                            {{0, {0, 0}, 50}, {0, {1, 0}, 50}, {1, {0, 60}, 50}}, slave);
    for (size_t f = 0; f < 50; ++f)
        ASSERT_EQ(out[2 * f], slave[3 * f]) << "frame " << f;
    size_t scaled = 0;
    for (size_t f = 50; f < 100; ++f)
        scaled += out[2 * f] != slave[3 * f];
    EXPECT_GT(scaled, 40u);
    for (size_t f = 100; f < 150; ++f)
        ASSERT_EQ(out[2 * f + 1], 0) << "frame " << f;
}

/* A routing that does not change makes no plan: the lanes the kernels get stay the very ones
 * made when the trims last changed. */
TEST_F(Trim, ThePlanIsMadeAgainOnlyWhenATrimOrTheBindingChanges) {
    std::vector<int16_t> slave;
    run<int16_t>(0, mux::fade_curve::linear, {{0, {30, 0}, 10}}, slave);
    const mux::route_plan first = data->stream->plan;
    EXPECT_EQ(first.lanes[0].rule, mux::lane::scale);
    EXPECT_EQ(first.lanes[0].multiplier, multiplier_of(30));
    EXPECT_EQ(first.lanes[1].multiplier, multiplier_of(60));
    /* Planted in the plan: a block that remade it would overwrite it. */
    data->stream->plan.lanes[1].multiplier = multiplier_of(-120);
    const snd_pcm_channel_area_t src[] = {
        {slave.data(), 0, 48}, {slave.data(), 16, 48}, {slave.data(), 32, 48}};
    std::vector<int16_t> out(20);
    const snd_pcm_channel_area_t dst[] = {{out.data(), 0, 32}, {out.data(), 16, 32}};
    pcm_mux_alsa_plugin_transfer(&ext, dst, 0, src, 0, 10);
    EXPECT_EQ(data->stream->plan.lanes[1].multiplier, multiplier_of(-120));
    data->trims[1] = -10;
    pcm_mux_alsa_plugin_transfer(&ext, dst, 0, src, 0, 10);
    EXPECT_EQ(data->stream->plan.lanes[1].multiplier, multiplier_of(50));
}

/* Member d trims output channel d as configured: an application that asked for the channels
 * in another order gets each trim with its channel. */
TEST_F(Trim, EachTrimStaysWithItsChannelInAnyChannelOrder) {
    data->channel_map = mux::new_channel_map(NULL, 2);
    snd_pcm_chmap_t *swapped = snd_pcm_chmap_parse_string("FR,FL");
    ASSERT_EQ(mux::set_channel_map(data->channel_map, swapped), 0);
    free(swapped);
    std::vector<int16_t> slave;
    const auto out = run<int16_t>(0, mux::fade_curve::linear, {{0, {25, -10}, 50}}, slave);
    for (size_t f = 0; f < 50; ++f) {
        ASSERT_EQ(out[2 * f], model_scale<int16_t>(slave[3 * f + 1], multiplier_of(50)));
        ASSERT_EQ(out[2 * f + 1], model_scale<int16_t>(slave[3 * f], multiplier_of(25)));
    }
}

/* ---- The keys, through libasound ---------------------------------------------------------- */

std::string two_bindings(const std::string &more) {
    return "type mux_alsa_plugin slave.pcm { type null }\n"
           "bindings { 0 { 0 { channel 0 } } 1 { 0 { channel 1 } } }\n" +
           more;
}

TEST(BindingNames, AreCheckedAtOpen) {
    const std::string long_name(64, 'x');
    const struct {
        std::string keys;
        int result;
        std::string message;
    } cases[] = {
        {"binding_names [ \"Mics 1+2\" \"Mics 3+4\" ]", 0, ""},
        {"binding_names [ \"" + long_name.substr(1) + "\" \"b\" ]", 0, ""},
        {"binding_names [ \"A\" ]", -EINVAL, "binding_names has 1 names for 2 bindings"},
        {"binding_names [ \"A\" \"B\" \"C\" ]", -EINVAL,
         "binding_names has 3 names for 2 bindings"},
        {"binding_names [ \"A\" \"\" ]", -EINVAL, "binding_names: name 1 is empty"},
        {"binding_names [ \"" + long_name + "\" \"B\" ]", -EINVAL,
         "binding_names: name 0 has 64 bytes, more than 63"},
        {"binding_names [ \"Same\" \"Same\" ]", -EINVAL, "binding_names: \"Same\" is given twice"},
        {"binding_names \"A\"", -EINVAL,
         "binding_names must be an array of strings, one per binding"},
        {"binding_names { a \"A\" b \"B\" }", -EINVAL,
         "binding_names must be an array of strings, one per binding"},
        {"binding_names [ \"A\" 2 ]", -EINVAL,
         "binding_names must be an array of strings, one per binding"},
    };
    for (const auto &c : cases) {
        clear_log();
        test_pcm pcm;
        EXPECT_EQ(pcm.open(two_bindings(c.keys)), c.result) << c.keys;
        if (c.result == 0) {
            EXPECT_TRUE(log_at(LOG_ERR).empty()) << c.keys << ": " << log_at(LOG_ERR)[0];
        } else {
            EXPECT_EQ(log_at(LOG_ERR), std::vector<std::string>{c.message}) << c.keys;
        }
    }
    clear_log();
    test_pcm pcm;
    ASSERT_EQ(pcm.open(two_bindings("binding_names [ \"Mics 1+2\" \"Mics 3+4\" ]")), 0);
    EXPECT_TRUE(log_has(LOG_DEBUG, "Binding 1 is named \"Mics 3+4\""));
}

/* The trim entry takes a selector entry's keys but no count and no type; an entry that parses
 * is then looked up on the PCM's card, which the null PCM does not have. */
TEST(TrimKey, IsCheckedAtOpen) {
    const std::string unparsed = "Unable to parse mixer control for alsa plugin Tovren ALSA mux "
                                 "plugin: Invalid argument";
    const struct {
        const char *keys;
        const char *parser_message;
        std::vector<std::string> errors;
    } cases[] = {
        {"trim \"Mux Capture Volume\"", "Control specification trim is not a compound", {unparsed}},
        {"trim { name \"Mux Capture Volume\" count 2 }", "Unknown field count", {unparsed}},
        {"trim { name \"Mux Capture Volume\" type \"integer\" }", "Unknown field type", {unparsed}},
        {"trim { card 0 }", "Missing control name", {unparsed}},
        {"trim { name \"Mux Capture Volume\" }", nullptr, {"No card defined for pcm stream"}},
    };
    for (const auto &c : cases) {
        clear_log();
        lib_error_capture handler;
        test_pcm pcm;
        EXPECT_EQ(pcm.open(two_bindings(c.keys)), -EINVAL) << c.keys;
        /* The parser's own report, then the open's one. */
        std::vector<std::string> from_parser;
        unsigned from_open = 0;
        for (const auto &e : lib_errors()) {
            if (e.function == "plugin_control_parse_control_id")
                from_parser.push_back(e.message);
            from_open += e.function == "_snd_pcm_mux_alsa_plugin_open";
        }
        EXPECT_EQ(from_parser, c.parser_message != nullptr
                                   ? std::vector<std::string>{c.parser_message}
                                   : std::vector<std::string>{})
            << c.keys;
        EXPECT_EQ(from_open, 1u) << c.keys;
        EXPECT_EQ(log_at(LOG_ERR), c.errors) << c.keys;
    }
}

} // namespace
