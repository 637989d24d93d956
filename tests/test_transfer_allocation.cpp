// SPDX-License-Identifier: LGPL-2.1-or-later
/* The transfer allocates nothing once a prepare has made the stream's storage: at every width
 * up to 256 channels, with the binding switched and crossfaded, trims changed, the channel
 * order changed and both layouts of the application's buffers. Every allocation of the process
 * passes through the counter below while a block runs. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "alsa_config.h"
#include "channel_map.h"
#include "pcm_mux.h"
#include "stream_state.h"

namespace {

bool counting = false;
size_t allocations = 0;

} // namespace

/* A sanitizer's allocator takes malloc itself, and this count would bypass it. */
#if defined(__SANITIZE_ADDRESS__)
constexpr bool counted = false;
#else
constexpr bool counted = true;
extern "C" void *__libc_malloc(size_t);
extern "C" void *malloc(size_t n) {
    if (counting)
        ++allocations;
    return __libc_malloc(n);
}
#endif

namespace {

/* Two bindings of `outputs` outputs over `slave` channels: the last slave channels reversed
 * with gains, and every output from the first channels at unity. */
std::string bindings_of(unsigned slave, unsigned outputs) {
    std::string text = "bindings { 0 { ";
    for (unsigned d = 0; d < outputs; ++d)
        text += std::to_string(d) + " { channel " + std::to_string(slave - 1 - d % slave) +
                " gain -3.0 } ";
    text += "} 1 { ";
    for (unsigned d = 0; d < outputs; ++d)
        text += std::to_string(d) + " { channel " + std::to_string(d % slave) + " } ";
    return text + "} }";
}

template <typename S> size_t allocations_in_blocks(unsigned slave, unsigned outputs, bool planar) {
    mux_private_data *data = pcm_mux_alsa_plugin_new_private_data();
    data->gain_table = plugin_gain_new_gain_table(-12, 12);
    auto config = parse_config(bindings_of(slave, outputs));
    EXPECT_EQ(
        plugin_bindings_load(child(config.get(), "bindings"), data->gain_table, &data->bindings),
        1);
    mux::free_stream_state(data->stream);
    data->stream = mux::new_stream_state(2, mux::fade_curve::equal_power); /* 96 frames */
    data->channel_map = mux::new_channel_map(nullptr, outputs);
    data->trims = static_cast<int32_t *>(calloc(outputs, sizeof(int32_t)));
    data->n_trims = outputs;
    snd_pcm_extplug_t ext{};
    ext.private_data = data;
    ext.format = ext.slave_format = sizeof(S) == 2 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_S32_LE;
    ext.channels = outputs;
    ext.slave_channels = slave;
    ext.rate = 48000;
    pcm_mux_alsa_plugin_restart_stream(&ext);

    const size_t frames = 256;
    const unsigned bits = 8 * sizeof(S);
    std::vector<S> in(frames * slave), out(frames * outputs);
    std::mt19937 rng(slave + outputs);
    for (S &x : in)
        x = static_cast<S>(rng());
    std::vector<snd_pcm_channel_area_t> src(slave), dst(outputs);
    for (unsigned c = 0; c < slave; ++c)
        src[c] = {in.data(), c * bits, slave * bits};
    for (unsigned d = 0; d < outputs; ++d)
        dst[d] = planar ? snd_pcm_channel_area_t{out.data() + d * frames, 0, bits}
                        : snd_pcm_channel_area_t{out.data(), d * bits, outputs * bits};
    /* Reversed channels, as set_chmap sets them from another thread (a reordering for the
     * two of FL,FR; the same order for UNKNOWN ones). */
    snd_pcm_chmap_t *reversed = mux::current_channel_map(data->channel_map);
    for (unsigned d = 0; d < outputs / 2; ++d)
        std::swap(reversed->pos[d], reversed->pos[outputs - 1 - d]);
    size_t made = 0;
    for (int block = 0; block < 24; ++block) {
        data->selected_binding = block / 3 % 2;
        data->trims[0] = block / 5 % 2 ? 15 : 0;
        if (block == 10) {
            EXPECT_EQ(mux::set_channel_map(data->channel_map, reversed), 0);
        }
        allocations = 0;
        counting = true;
        pcm_mux_alsa_plugin_transfer(&ext, dst.data(), 0, src.data(), 0, frames);
        counting = false;
        made += allocations;
    }
    free(reversed);
    pcm_mux_alsa_plugin_free_private_data(data);
    return made;
}

TEST(TransferAllocation, NoBlockAllocatesAtAnyWidth) {
    if (!counted)
        GTEST_SKIP() << "allocations are not counted under the address sanitizer";
    const std::pair<unsigned, unsigned> shapes[] = {{2, 2},   {8, 2},   {32, 32}, {64, 2},
                                                    {128, 8}, {64, 64}, {256, 3}, {256, 256}};
    for (const auto &[slave, outputs] : shapes)
        for (bool planar : {false, true}) {
            const std::string what = std::to_string(slave) + " -> " + std::to_string(outputs) +
                                     (planar ? " planar" : " interleaved");
            EXPECT_EQ(allocations_in_blocks<int16_t>(slave, outputs, planar), 0u) << what;
            EXPECT_EQ(allocations_in_blocks<int32_t>(slave, outputs, planar), 0u) << what;
        }
}

} // namespace
