// SPDX-License-Identifier: LGPL-2.1-or-later
/* Crossfades of every output shape the blends take apart: channel counts from 1 to 32, both
 * widths and curves, the output interleaved and planar, by driving the transfer callback and
 * checking every faded frame against the blend of the two bindings' model routings. */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "alsa_config.h"
#include "crossfade.h"
#include "fade_model.h"
#include "pcm_fixture.h"
#include "pcm_mux.h"
#include "routing_model.h"
#include "source_pattern.h"
#include "stream_state.h"

namespace {

// Drives the transfer callback through one crossfade per case and compares each output sample with
// arithmetic on the same input. For a channel count, layout, curve and sample width, check_fade
// takes two bindings as a model, writes that model out as configuration text for the module to
// load, and switches the selected binding between blocks. The same model then gives the frames
// before and after the switch, and their blend while the fade runs. Gains travel as tenths of a
// dB, and the table here covers the same -90 to 90 dB as the one given to the module.
uint32_t multiplier_of(int tenths) {
    static gain_table *table = plugin_gain_new_gain_table(-90, 90);
    return plugin_gain_tenthdB_to_multiplier(table, tenths);
}

/* Binding 0 reverses the channels at +6 dB (so that equal-power sums saturate), binding 1
 * keeps them at -3 dB, with one output silent. */
std::vector<std::vector<model_connection>> bindings_for(unsigned n) {
    std::vector<std::vector<model_connection>> model(2);
    for (unsigned d = 0; d < n; ++d) {
        model[0].push_back({static_cast<int>(n - 1 - d), static_cast<int>(d), 60});
        // With 4 channels output 2 is the silent one (source -1), while outputs 0, 1 and 3 keep
        // their channel. With one channel n / 2 is 0, so the only output fades to silence.
        model[1].push_back({d == n / 2 ? -1 : static_cast<int>(d), static_cast<int>(d), -30});
    }
    return model;
}

std::string bindings_text(const std::vector<std::vector<model_connection>> &model) {
    std::string text = "bindings { ";
    for (size_t b = 0; b < model.size(); ++b) {
        text += std::to_string(b) + " { ";
        // Tenths are split into whole and fractional digits: 60 becomes 6.0 and -30 becomes -3.0,
        // std::abs keeping a second minus sign out of the fraction. A source of -1 leaves out the
        // channel entry.
        for (const auto &c : model[b])
            text += std::to_string(c.dst) + " { " +
                    (c.src >= 0 ? "channel " + std::to_string(c.src) : "") + " gain " +
                    std::to_string(c.gain_tenths / 10) + "." +
                    std::to_string(std::abs(c.gain_tenths % 10)) + " } ";
        text += "} ";
    }
    return text + "}";
}

template <typename S> void check_fade(unsigned n, bool planar, mux::fade_curve curve) {
    const auto model = bindings_for(n);
    mux_private_data *data = pcm_mux_alsa_plugin_new_private_data();
    data->gain_table = plugin_gain_new_gain_table(-90, 90);
    auto config = parse_config(bindings_text(model));
    ASSERT_EQ(
        plugin_bindings_load(child(config.get(), "bindings"), data->gain_table, &data->bindings),
        1);
    snd_pcm_extplug_t ext{};
    ext.private_data = data;
    ext.format = ext.slave_format = sizeof(S) == 2 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_S32_LE;
    ext.channels = ext.slave_channels = n;
    ext.rate = 48000;
    mux::free_stream_state(data->stream);
    data->stream = mux::new_stream_state(2, curve); /* 96 frames */
    mux::restart_stream(*data->stream, ext.rate);

    // The switch comes at frame 40, so the fade covers frames 40 to 135 and ends inside the second
    // block, which runs to frame 170. The third block checks that plain routing goes on
    // afterwards.
    const size_t blocks[] = {40, 131, 29}, total = 200;
    std::mt19937 rng(n * 7 + planar);
    std::vector<S> slave(total * n), out(total * n, S(0x5A5A));
    // About half the samples lie within 63 of the maximum, so that +6 dB clips; the rest spread
    // over the whole range.
    for (auto &x : slave)
        x = static_cast<S>(rng() % 2 ? std::numeric_limits<S>::max() - rng() % 64 : rng());
    /* S16_LE and S32_LE streams hold little-endian samples on every CPU; `slave` holds
     * values. */
    std::vector<S> stored(slave.size());
    for (size_t k = 0; k < slave.size(); ++k)
        stored[k] = in_little_endian(slave[k]);
    const unsigned bits = 8 * sizeof(S);
    std::vector<snd_pcm_channel_area_t> src(n), dst(n);
    for (unsigned c = 0; c < n; ++c) {
        // Offsets and steps of an area count bits. Planar channel c starts c * total samples into
        // the buffer and steps by one sample.
        src[c] = {stored.data(), c * bits, n * bits};
        dst[c] = planar ? snd_pcm_channel_area_t{out.data() + c * total, 0, bits}
                        : snd_pcm_channel_area_t{out.data(), c * bits, n * bits};
    }
    size_t at = 0;
    for (size_t b = 0; b < 3; ++b) {
        data->selected_binding = b == 0 ? 0 : 1;
        ASSERT_EQ(pcm_mux_alsa_plugin_transfer(&ext, dst.data(), at, src.data(), at, blocks[b]),
                  static_cast<snd_pcm_sframes_t>(blocks[b]));
        at += blocks[b];
    }
    const unsigned length = mux::fade_frames(ext.rate, 2);
    for (size_t f = 0; f < total; ++f) {
        const S *in = &slave[f * n];
        const auto before = model_frame<S>(model[0], in, n, n, multiplier_of);
        const auto now = model_frame<S>(model[1], in, n, n, multiplier_of);
        for (unsigned c = 0; c < n; ++c) {
            S expected = f < blocks[0] ? before[c] : now[c];
            if (f >= blocks[0] && f < blocks[0] + length) {
                int32_t wo, wn;
                mux::fade_weights(curve, static_cast<unsigned>(f - blocks[0]), length, wo, wn);
                expected = model_blend<S>(before[c], now[c], {wo, wn});
            }
            const S got = in_little_endian(planar ? out[c * total + f] : out[f * n + c]);
            ASSERT_EQ(got, expected) << n << " channels, frame " << f << " channel " << c;
        }
    }
    pcm_mux_alsa_plugin_free_private_data(data);
}

/* Up to a wide device's 256 channels. */
TEST(CrossfadeLayouts, EveryShapeFollowsTheModel) {
    for (unsigned n : {1u, 2u, 3u, 4u, 5u, 8u, 12u, 16u, 24u, 31u, 32u, 33u, 64u, 128u, 256u})
        for (bool planar : {false, true})
            for (auto curve : {mux::fade_curve::linear, mux::fade_curve::equal_power}) {
                SCOPED_TRACE(std::string(planar ? "planar" : "interleaved") +
                             (curve == mux::fade_curve::linear ? ", linear" : ", equal power"));
                check_fade<int16_t>(n, planar, curve);
                check_fade<int32_t>(n, planar, curve);
            }
}

} // namespace
