// SPDX-License-Identifier: LGPL-2.1-or-later
/* The cost of crossfades: the module's transfer callback, called as libasound calls it with
 * 1024-frame blocks of random full-scale slave samples at 48000 Hz, in steady state and with
 * the binding switched every block or every 5 blocks with a 20 ms crossfade (960 of every
 * 1024 or 5120 frames faded), for both curves; and 8 -> 2 steady with a trim element whose
 * trims do not change (0 dB, or +1.5 / -2.0 dB). No card is needed: the selector's value and
 * the trims are set in the instance, where polling the elements would put them.
 *
 *   bench_crossfade [--frames N] [--reps R] [--callgrind] [--case K]
 *
 * --case K times only the K-th row (from 0), as for counting its instructions:
 *   valgrind --tool=callgrind --toggle-collect=pcm_mux_alsa_plugin_transfer bench_crossfade
 *            --case K --reps 1
 *
 * A faded frame's cost is what the switching run costs beyond the steady one, spread over the
 * faded frames; the target is at most 3x a steady frame of the same shape. */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "callgrind_count.h"
#include "crossfade.h"
#include "pcm_mux.h"
#include "stream_state.h"

namespace {

constexpr unsigned rate = 48000, block = 1024, fade_ms = 20;

struct shape {
    unsigned slave_channels, channels;
    snd_pcm_format_t format;
    int gain_tenths;
};

const shape shapes[] = {{8, 2, SND_PCM_FORMAT_S16_LE, -60},
                        {32, 32, SND_PCM_FORMAT_S16_LE, 0},
                        {32, 32, SND_PCM_FORMAT_S16_LE, -60},
                        {32, 32, SND_PCM_FORMAT_S32_LE, 0}};

struct bench_row {
    shape s;
    mux::fade_curve curve;
    unsigned switch_every; /* blocks; 0: no switch */
    bool trim_element;
    int32_t trims[2]; /* of the first two outputs, the others at 0 dB */
};

std::vector<bench_row> all_rows() {
    std::vector<bench_row> rows;
    for (const shape &s : shapes) {
        rows.push_back({s, mux::fade_curve::linear, 0, false, {}});
        for (auto curve : {mux::fade_curve::linear, mux::fade_curve::equal_power})
            for (unsigned every : {1u, 5u})
                rows.push_back({s, curve, every, false, {}});
    }
    rows.push_back({shapes[0], mux::fade_curve::linear, 0, true, {0, 0}});
    rows.push_back({shapes[0], mux::fade_curve::linear, 0, true, {15, -20}});
    return rows;
}

std::string shape_name(const shape &s) {
    char text[64];
    snprintf(text, sizeof(text), "%u->%u %s %.1fdB", s.slave_channels, s.channels,
             snd_pcm_format_name(s.format), s.gain_tenths / 10.0);
    return text;
}

std::string row_name(const bench_row &r) {
    if (r.trim_element)
        return r.trims[0] == 0 ? "steady, trim element at 0 dB" : "steady, trims +1.5 / -2.0 dB";
    if (r.switch_every == 0)
        return "steady";
    return std::string(r.curve == mux::fade_curve::linear ? "linear" : "equal_power") +
           ", switch every " + (r.switch_every == 1 ? "block" : "5 blocks");
}

/* Two bindings that take different sources for every output: 8 -> 2 swaps slave channels 2
 * and 5, 32 -> 32 reverses the channels or keeps them. */
std::string bindings_text(const shape &s) {
    std::string text = "bindings { ";
    for (unsigned b = 0; b < 2; ++b) {
        text += std::to_string(b) + " { ";
        for (unsigned d = 0; d < s.channels; ++d) {
            const unsigned src = s.channels == 2 ? ((d == 0) == (b == 0) ? 2 : 5)
                                 : b == 0        ? s.slave_channels - 1 - d
                                                 : d;
            text += std::to_string(d) + " { channel " + std::to_string(src);
            if (s.gain_tenths != 0)
                text += " gain " + std::to_string(s.gain_tenths / 10) + ".0";
            text += " } ";
        }
        text += "} ";
    }
    return text + "}";
}

template <typename S> double run_as(const bench_row &row, size_t frames) {
    const shape &s = row.s;
    mux_private_data *data = pcm_mux_alsa_plugin_new_private_data();
    data->gain_table = plugin_gain_new_gain_table(-12, 6);
    const std::string text = bindings_text(s);
    snd_config_t *top;
    snd_input_t *in;
    snd_config_top(&top);
    snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size()));
    snd_config_load(top, in);
    snd_input_close(in);
    snd_config_t *node;
    snd_config_search(top, "bindings", &node);
    plugin_bindings_load(node, data->gain_table, &data->bindings);
    snd_config_delete(top);
    mux::free_stream_state(data->stream);
    data->stream = mux::new_stream_state(fade_ms, row.curve);
    if (row.trim_element) {
        data->n_trims = s.channels;
        data->trims = static_cast<int32_t *>(calloc(s.channels, sizeof(int32_t)));
        std::copy(row.trims, row.trims + 2, data->trims);
    }

    snd_pcm_extplug_t ext{};
    ext.private_data = data;
    ext.format = ext.slave_format = s.format;
    ext.channels = s.channels;
    ext.slave_channels = s.slave_channels;
    ext.rate = rate;
    pcm_mux_alsa_plugin_restart_stream(&ext); /* as the prepare does */
    std::vector<S> slave(block * s.slave_channels), out(block * s.channels);
    std::mt19937 rng(3);
    for (auto &x : slave)
        x = static_cast<S>(rng());
    std::vector<snd_pcm_channel_area_t> src(s.slave_channels), dst(s.channels);
    const unsigned bits = 8 * sizeof(S);
    for (unsigned c = 0; c < s.slave_channels; ++c)
        src[c] = {slave.data(), c * bits, s.slave_channels * bits};
    for (unsigned c = 0; c < s.channels; ++c)
        dst[c] = {out.data(), c * bits, s.channels * bits};

    const auto start = std::chrono::steady_clock::now();
    for (size_t done = 0, b = 0; done < frames; done += block, ++b) {
        if (row.switch_every != 0)
            data->selected_binding = static_cast<long>((b / row.switch_every) % 2);
        pcm_mux_alsa_plugin_transfer(&ext, dst.data(), 0, src.data(), 0, block);
        asm volatile("" : : "r"(out.data()) : "memory");
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    pcm_mux_alsa_plugin_free_private_data(data);
    return ns / static_cast<double>(frames);
}

double run(const bench_row &row, size_t frames) {
    return row.s.format == SND_PCM_FORMAT_S16_LE ? run_as<int16_t>(row, frames)
                                                 : run_as<int32_t>(row, frames);
}

/* callgrind's total for one run of a row. */
double count_run(const char *self, size_t index, size_t frames) {
    const std::string args = " --one " + std::to_string(index) + " " + std::to_string(frames);
    return callgrind_instructions(self + args, "crossfade." + std::to_string(index) + "." +
                                                   std::to_string(frames));
}

/* Instructions per frame: runs of N and 2N frames, so that set-up cancels out. */
double instructions_per_frame(const char *self, size_t index, size_t frames) {
    auto twice = std::async(std::launch::async, [=] { return count_run(self, index, 2 * frames); });
    const double small = count_run(self, index, frames), large = twice.get();
    return small < 0 || large < 0 ? -1 : (large - small) / static_cast<double>(frames);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/* A faded frame against a steady one, from a switching run's cost per frame. */
double faded_ratio(const bench_row &row, double switching, double steady) {
    const double faded = static_cast<double>(mux::fade_frames(rate, fade_ms)) /
                         (static_cast<double>(block) * row.switch_every);
    return (switching - (1 - faded) * steady) / faded / steady;
}

} // namespace

int main(int argc, char **argv) {
    size_t frames = 1'024'000, reps = 7;
    bool callgrind = false;
    long only = -1;
    const auto rows = all_rows();
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--frames") && i + 1 < argc)
            frames = strtoull(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = strtoull(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--callgrind"))
            callgrind = true;
        else if (!strcmp(argv[i], "--case") && i + 1 < argc)
            only = strtol(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--one") && i + 2 < argc) {
            run(rows.at(strtoull(argv[i + 1], nullptr, 10)), strtoull(argv[i + 2], nullptr, 10));
            return 0;
        }
    }
    std::vector<std::vector<double>> times(rows.size());
    for (size_t r = 0; r < reps; ++r)
        for (size_t k = 0; k < rows.size(); ++k)
            if (only < 0 || static_cast<long>(k) == only)
                times[k].push_back(run(rows[k], frames));
    if (only >= 0) {
        printf("%s %s: %.3f ns/frame\n", shape_name(rows.at(only).s).c_str(),
               row_name(rows.at(only)).c_str(), median(times[only]));
        return 0;
    }
    std::vector<double> counts(rows.size(), -1);
    for (size_t k = 0; callgrind && k < rows.size(); k += 5) {
        std::vector<std::future<double>> each;
        for (size_t j = k; j < std::min(k + 5, rows.size()); ++j)
            each.push_back(std::async(std::launch::async, [&, j] {
                return instructions_per_frame(argv[0], j, 64 * block);
            }));
        for (size_t j = k; j < std::min(k + 5, rows.size()); ++j)
            counts[j] = each[j - k].get();
    }

    printf("crossfades through the transfer callback: 1024-frame blocks, %u ms fades at %u Hz, "
           "%zu frames, %zu runs round-robin; ns/frame (median), Ir: callgrind's instructions "
           "per frame; faded frame / steady frame of the same shape (target <= 3x)\n",
           fade_ms, rate, frames, reps);
    printf("%-22s %-34s %8s %8s %12s %12s %s\n", "shape", "", "ns", "Ir", "faded/steady", "by Ir",
           "target");
    bool met_all = true;
    size_t steady = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
        const bench_row &row = rows[k];
        if (row.switch_every == 0 && !row.trim_element)
            steady = k;
        printf("%-22s %-34s %8.3f %8.1f", shape_name(row.s).c_str(), row_name(row).c_str(),
               median(times[k]), counts[k]);
        if (row.switch_every == 0) {
            printf("\n");
            continue;
        }
        const double by_time = faded_ratio(row, median(times[k]), median(times[steady]));
        const double by_count = callgrind ? faded_ratio(row, counts[k], counts[steady]) : by_time;
        const bool met = by_count <= 3.0;
        met_all &= met;
        printf(" %11.2fx %11.2fx %s\n", by_time, by_count, met ? "met" : "MISSED");
    }
    printf("target: a faded frame at most 3x a steady frame (by instructions when counted): %s\n",
           met_all ? "all met" : "not all met");
    return met_all ? 0 : 1;
}
