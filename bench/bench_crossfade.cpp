// SPDX-License-Identifier: LGPL-2.1-or-later
/* The cost of crossfades: the module's transfer callback, called as libasound calls it with
 * 1024-frame blocks of an 8-channel S16 slave (random full-scale samples) and a 2-channel
 * output at 48000 Hz, in steady state, with the binding switched every 100 ms as hard cuts,
 * and with a 20 ms crossfade on every switch; and the steady state with a trim element whose
 * trims do not change (0 dB, or +1.5 / -2.0 dB). No card is needed: the selector's value and
 * the trims are set in the instance, where polling the elements would put them.
 *
 *   bench_crossfade [--frames N] [--reps R] [--case K]
 *
 * --case K runs only the K-th case (from 0), as for counting its instructions:
 *   valgrind --tool=callgrind --toggle-collect=pcm_mux_alsa_plugin_transfer bench_crossfade
 *            --case K --reps 1 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crossfade.h"
#include "pcm_mux.h"
#include "stream_state.h"

namespace {

constexpr unsigned rate = 48000, slave_channels = 8, channels = 2, block = 1024;

const char *const bindings = "bindings { 0 { 0 { channel 2 gain -6.0 } 1 { channel 5 gain -6.0 } } "
                             "1 { 0 { channel 5 gain -6.0 } 1 { channel 2 gain -6.0 } } }";

struct bench_case {
    const char *name;
    unsigned crossfade_ms, switch_every;
    bool trim_element;
    int32_t trims[channels];
};

double run(const bench_case &c, size_t frames) {
    const unsigned crossfade_ms = c.crossfade_ms, switch_every = c.switch_every;
    mux_private_data *data = pcm_mux_alsa_plugin_new_private_data();
    data->gain_table = plugin_gain_new_gain_table(-12, 6);
    snd_config_t *top;
    snd_input_t *in;
    snd_config_top(&top);
    snd_input_buffer_open(&in, bindings, static_cast<ssize_t>(strlen(bindings)));
    snd_config_load(top, in);
    snd_input_close(in);
    snd_config_t *node;
    snd_config_search(top, "bindings", &node);
    plugin_bindings_load(node, data->gain_table, &data->bindings);
    snd_config_delete(top);
    mux::free_stream_state(data->stream);
    data->stream = mux::new_stream_state(crossfade_ms, mux::fade_curve::linear);
    mux::restart_stream(*data->stream, rate);
    if (c.trim_element) {
        data->n_trims = channels;
        std::copy(c.trims, c.trims + channels, data->trims);
    }

    snd_pcm_extplug_t ext{};
    ext.private_data = data;
    ext.format = ext.slave_format = SND_PCM_FORMAT_S16_LE;
    ext.channels = channels;
    ext.slave_channels = slave_channels;
    ext.rate = rate;
    std::vector<int16_t> slave(block * slave_channels), out(block * channels);
    std::mt19937 rng(3);
    for (auto &x : slave)
        x = static_cast<int16_t>(rng());
    snd_pcm_channel_area_t src[slave_channels], dst[channels];
    for (unsigned c = 0; c < slave_channels; ++c)
        src[c] = {slave.data(), c * 16, slave_channels * 16};
    for (unsigned c = 0; c < channels; ++c)
        dst[c] = {out.data(), c * 16, channels * 16};

    const auto start = std::chrono::steady_clock::now();
    for (size_t done = 0; done < frames; done += block) {
        if (switch_every != 0)
            data->selected_binding = static_cast<long>((done / switch_every) % 2);
        pcm_mux_alsa_plugin_transfer(&ext, dst, 0, src, 0, block);
        asm volatile("" : : "r"(out.data()) : "memory");
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    pcm_mux_alsa_plugin_free_private_data(data);
    return ns / static_cast<double>(frames);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    size_t frames = 4'800'000, reps = 7;
    long only = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--frames"))
            frames = strtoull(argv[i + 1], nullptr, 10);
        else if (!strcmp(argv[i], "--reps"))
            reps = strtoull(argv[i + 1], nullptr, 10);
        else if (!strcmp(argv[i], "--case"))
            only = strtol(argv[i + 1], nullptr, 10);
    }
    const bench_case cases[] = {
        {"steady state", 20, 0, false, {}},
        {"switch every 100 ms, cut", 0, rate / 10, false, {}},
        {"switch every 100 ms, 20 ms crossfade", 20, rate / 10, false, {}},
        {"steady state, trim element at 0 dB", 20, 0, true, {0, 0}},
        {"steady state, trims +1.5 / -2.0 dB", 20, 0, true, {15, -20}},
    };
    constexpr size_t n_cases = sizeof(cases) / sizeof(cases[0]);
    printf("8->2 S16_LE at -6 dB, 1024-frame blocks through the transfer callback, %zu frames, "
           "%zu runs; ns/frame (median)\n",
           frames, reps);
    std::vector<std::vector<double>> figures(n_cases);
    for (size_t r = 0; r < reps; ++r)
        for (size_t k = 0; k < n_cases; ++k)
            if (only < 0 || static_cast<long>(k) == only)
                figures[k].push_back(run(cases[k], frames));
    for (size_t k = 0; k < n_cases; ++k)
        if (!figures[k].empty())
            printf("%-40s %6.3f\n", cases[k].name, median(figures[k]));
    return 0;
}
