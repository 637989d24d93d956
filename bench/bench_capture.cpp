// SPDX-License-Identifier: LGPL-2.1-or-later
/* Capture speed of the mux module against ALSA's own route plugin and a plain memcpy of the
 * slave's bytes, through the real libasound.
 *
 *   bench_capture [--frames N] [--reps R] [--callgrind] [--mixes] [--reconnect-only]
 *                 [--only TEXT]
 *   bench_capture --emulated "qemu-aarch64-static -L /" build-arm64/bench/bench_capture
 *
 * The first form prints the CPU, its core count and the kernel level in use, the table of every
 * shape against route and memcpy, then the table of 24-bit slaves against one plug with the
 * same ttable, with --callgrind the instruction counts of mixes against route's sums (--mixes:
 * that table alone), and last the mux over a reconnecting source against the mux over its
 * device (--reconnect-only: that table alone); --only keeps the rows whose case and access contain
 * TEXT (with the rows they are compared with). The second form prints instructions per frame of
 * another architecture's build, counted under qemu for this module, route and memcpy alike (timing
 * under emulation means nothing), then the mixes' counts.
 *
 * Unity cases read from ALSA's null PCM (no rate limit, about 0.04 ns/frame); gain cases read
 * random full-scale samples from the tests' source in its fill-once mode, which costs about as
 * little as null, so that saturation is exercised. */
#include <algorithm>
#include <array>
#include <alsa/asoundlib.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "callgrind_count.h"
#include "route.h"

namespace {

struct bench_case {
    std::string name;
    unsigned src_channels, dst_channels;
    snd_pcm_format_t format;
    int gain_tenths; /* 0, -60 or +60 */
    bool planar;     /* the application reads with RW_NONINTERLEAVED access */
    snd_pcm_format_t slave_format = SND_PCM_FORMAT_UNKNOWN; /* of the 24-bit table's slave */
    /* A mix of this many slave channels into each output, each at the case's gain (output d
     * sums channels d * terms ..., a one-term mix reads the plain case's channel); 0: plain
     * connections. */
    unsigned terms = 0;
    bool wide = false; /* a wide device's shape, judged by instruction counts alone */
};

std::string slave_of(const bench_case &c) {
    if (c.gain_tenths == 0 && !getenv("BENCH_SOURCE"))
        return "pcm { type null }";
    return "pcm { type mux_test_source fill_once 1 seed 5 channels_min " +
           std::to_string(c.src_channels) + " channels_max " + std::to_string(c.src_channels) +
           " }";
}

/* 8 -> 2 takes slave channels 2 and 5; 32 -> 32 reverses the channels; the wide shapes take
 * channels spread over the whole frame from the last one down (64 -> 2: 63 and 31, 128 -> 8:
 * 127, 111, ..., 15; 64 -> 64 reversed). */
unsigned source_of(const bench_case &c, unsigned d) {
    if (c.wide)
        return c.src_channels - 1 - d * (c.src_channels / c.dst_channels);
    return c.dst_channels == 2 ? (d == 0 ? 2 : 5) : c.src_channels - 1 - d;
}

std::string gain_text(int tenths) {
    char text[32];
    snprintf(text, sizeof(text), "%.1f", tenths / 10.0);
    return text;
}

/* The slave channel of term t of output d in a mix case. */
unsigned term_source(const bench_case &c, unsigned d, unsigned t) {
    return c.terms == 1 ? source_of(c, d) : d * c.terms + t;
}

std::string mux_config_over(const bench_case &c, const std::string &slave) {
    std::string text = "pcm.bench { type mux_alsa_plugin min_dB -6 max_dB 6 slave { " + slave +
                       " } bindings { 0 { ";
    if (c.src_channels > 32 || c.dst_channels > 32)
        text = "pcm.bench { type mux_alsa_plugin max_channels " +
               std::to_string(std::max(c.src_channels, c.dst_channels)) +
               " min_dB -6 max_dB 6 slave { " + slave + " } bindings { 0 { ";
    for (unsigned d = 0; d < c.dst_channels && c.terms > 0; ++d) {
        text += std::to_string(d) + " { mix [ ";
        for (unsigned t = 0; t < c.terms; ++t)
            text += "{ channel " + std::to_string(term_source(c, d, t)) + " gain " +
                    gain_text(c.gain_tenths) + " } ";
        text += "] } ";
    }
    for (unsigned d = 0; d < c.dst_channels && c.terms == 0; ++d) {
        text += std::to_string(d) + " { channel " + std::to_string(source_of(c, d));
        if (c.gain_tenths != 0)
            text += " gain " + gain_text(c.gain_tenths);
        text += " } ";
    }
    return text + "} } }\n";
}

std::string mux_config(const bench_case &c) {
    return mux_config_over(c, slave_of(c));
}

/* route's nearest equivalent of the gain: its linear factor. */
std::string route_config_over(const bench_case &c, const std::string &slave) {
    const char *factor = c.gain_tenths == 0 ? "1.0" : c.gain_tenths < 0 ? "0.5" : "2.0";
    std::string text = "pcm.bench { type route slave { " + slave + " channels " +
                       std::to_string(c.src_channels) + " } ttable { ";
    for (unsigned d = 0; d < c.dst_channels; ++d) {
        text += std::to_string(d) + " { ";
        if (c.terms == 0)
            text += std::to_string(source_of(c, d)) + " " + factor + " ";
        for (unsigned t = 0; t < c.terms; ++t)
            text += std::to_string(term_source(c, d, t)) + " " + factor + " ";
        text += "} ";
    }
    return text + "} }\n";
}

std::string route_config(const bench_case &c) {
    return route_config_over(c, slave_of(c));
}

snd_config_t *parse(const std::string &text) {
    snd_config_t *top;
    snd_input_t *in;
    snd_config_top(&top);
    snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size()));
    const int err = snd_config_load(top, in);
    snd_input_close(in);
    if (err < 0) {
        fprintf(stderr, "bad configuration:\n%s\n", text.c_str());
        exit(1);
    }
    return top;
}

/* Opens the PCM, reads the frames as fast as the slave gives them; ns per frame. */
double read_case(const std::string &definition, const bench_case &c, size_t frames) {
    const std::string types = "pcm_type.mux_alsa_plugin { lib \"" MUX_MODULE_PATH "\" }\n"
                              "pcm_type.mux_test_source { lib \"" MUX_SOURCE_PATH "\" }\n"
                              "pcm_type.mux_reconnect { lib \"" MUX_RECONNECT_PATH "\" }\n";
    snd_config_t *config = parse(types + definition);
    snd_pcm_t *pcm;
    int err = snd_pcm_open_lconf(&pcm, "bench", SND_PCM_STREAM_CAPTURE, 0, config);
    if (err < 0) {
        fprintf(stderr, "%s: open: %s\n", c.name.c_str(), snd_strerror(err));
        exit(1);
    }
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t period = 1024, buffer = getenv("BENCH_BUFFER")
                                                  ? strtoul(getenv("BENCH_BUFFER"), nullptr, 10)
                                                  : 4096;
    snd_pcm_hw_params_any(pcm, hw);
    snd_pcm_hw_params_set_access(
        pcm, hw, c.planar ? SND_PCM_ACCESS_RW_NONINTERLEAVED : SND_PCM_ACCESS_RW_INTERLEAVED);
    snd_pcm_hw_params_set_format(pcm, hw, c.format);
    snd_pcm_hw_params_set_channels(pcm, hw, c.dst_channels);
    snd_pcm_hw_params_set_rate(pcm, hw, 48000, 0);
    snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
    snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    if ((err = snd_pcm_hw_params(pcm, hw)) < 0) {
        fprintf(stderr, "%s: hw_params: %s\n", c.name.c_str(), snd_strerror(err));
        exit(1);
    }
    /* BENCH_ROW_GAP: bytes between the end of one channel's buffer and the next one's (0: the
     * buffers 4 KiB apart, as page-aligned allocations of a sound server's are). */
    const size_t gap = getenv("BENCH_ROW_GAP") ? strtoul(getenv("BENCH_ROW_GAP"), nullptr, 10) : 0;
    std::vector<char> out((period * 4 + gap) * c.dst_channels);
    std::vector<void *> channels(c.dst_channels);
    for (unsigned d = 0; d < c.dst_channels; ++d)
        channels[d] = out.data() + d * (period * 4 + gap);
    const auto start = std::chrono::steady_clock::now();
    for (size_t done = 0; done < frames;) {
        const snd_pcm_sframes_t got = c.planar ? snd_pcm_readn(pcm, channels.data(), period)
                                               : snd_pcm_readi(pcm, out.data(), period);
        if (got < 0) {
            fprintf(stderr, "%s: read: %s\n", c.name.c_str(), snd_strerror(static_cast<int>(got)));
            exit(1);
        }
        done += static_cast<size_t>(got);
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    snd_pcm_close(pcm);
    snd_config_delete(config);
    return ns / static_cast<double>(frames);
}

/* The floor: one memcpy of the slave's bytes of a 1024-frame period per period, as a user
 * would measure it. */
double memcpy_case(const bench_case &c, size_t frames) {
    const size_t bytes = 1024 * c.src_channels * (c.format == SND_PCM_FORMAT_S16_LE ? 2 : 4);
    std::vector<char> from(bytes, 1), to(bytes);
    const auto start = std::chrono::steady_clock::now();
    for (size_t done = 0; done < frames; done += 1024) {
        memcpy(to.data(), from.data(), bytes);
        asm volatile("" : : "r"(to.data()) : "memory");
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / static_cast<double>(frames);
}

struct figures {
    std::vector<double> ours, route, floor;
};

double minimum(std::vector<double> v) {
    return *std::min_element(v.begin(), v.end());
}
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string case_name(std::pair<unsigned, unsigned> shape, snd_pcm_format_t format, int gain) {
    return std::to_string(shape.first) + "->" + std::to_string(shape.second) + " " +
           snd_pcm_format_name(format) + " " + (gain == 0 ? "0dB" : gain_text(gain) + "dB");
}

/* Every shape interleaved, then every shape again read non-interleaved (as PipeWire reads a
 * source that offers it); then the wide devices' shapes (MADI, Dante, big USB consoles), both
 * ways. */
std::vector<bench_case> all_cases() {
    std::vector<bench_case> cases;
    for (bool planar : {false, true})
        for (auto format : {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE})
            for (auto shape : {std::pair{8u, 2u}, std::pair{32u, 32u}})
                for (int gain : {0, -60, 60})
                    cases.push_back({case_name(shape, format, gain), shape.first, shape.second,
                                     format, gain, planar});
    for (bool planar : {false, true})
        for (auto format : {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE})
            for (auto shape : {std::pair{64u, 2u}, std::pair{128u, 2u}, std::pair{64u, 64u},
                               std::pair{128u, 8u}})
                for (int gain : {0, -60})
                    cases.push_back({case_name(shape, format, gain), shape.first, shape.second,
                                     format, gain, planar, SND_PCM_FORMAT_UNKNOWN, 0, true});
    return cases;
}

/* Mixes at -6 dB per term, against route's table of the same sums; and one-term mixes, which
 * must cost what the plain connection of the same channel and gain costs. */
std::vector<bench_case> mix_cases() {
    std::vector<bench_case> cases;
    for (bool planar : {false, true})
        for (auto format : {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE}) {
            for (auto shape :
                 {std::array{2u, 1u, 2u}, std::array{8u, 2u, 4u}, std::array{32u, 2u, 16u}})
                cases.push_back(
                    {std::to_string(shape[0]) + "->" + std::to_string(shape[1]) + " " +
                         snd_pcm_format_name(format) + " mix of " + std::to_string(shape[2]),
                     shape[0], shape[1], format, -60, planar, SND_PCM_FORMAT_UNKNOWN, shape[2]});
            cases.push_back({std::string("8->2 ") + snd_pcm_format_name(format) + " mix of 1", 8, 2,
                             format, -60, planar, SND_PCM_FORMAT_UNKNOWN, 1});
        }
    return cases;
}

/* Every case a run of one may name: the main table's, then the mixes'. */
std::vector<bench_case> every_case() {
    std::vector<bench_case> cases = all_cases();
    for (const bench_case &c : mix_cases())
        cases.push_back(c);
    return cases;
}

/* The plain case a one-term mix must match. */
size_t plain_twin(const std::vector<bench_case> &cases, const bench_case &mix) {
    for (size_t k = 0; k < cases.size(); ++k)
        if (cases[k].terms == 0 && cases[k].src_channels == mix.src_channels &&
            cases[k].dst_channels == mix.dst_channels && cases[k].format == mix.format &&
            cases[k].gain_tenths == mix.gain_tenths && cases[k].planar == mix.planar)
            return k;
    return cases.size();
}

const char *access_name(const bench_case &c) {
    return c.planar ? "rw-nonint" : "rw-int";
}

/* The interleaved case of the same shape as a non-interleaved one. */
size_t interleaved_twin(const std::vector<bench_case> &cases, size_t k) {
    for (size_t j = 0; j < cases.size(); ++j)
        if (!cases[j].planar && cases[j].name == cases[k].name)
            return j;
    return k;
}

/* A slave of 24-bit samples (most USB interfaces deliver S24_3LE, many PCI cards S24_LE)
 * recorded as S32_LE: the mux converting in its routing pass, against what a user would
 * otherwise run (one `plug` with the equivalent ttable, which converts and routes in one pass)
 * and against the mux over an S32_LE slave of the same shape (what the conversion adds). */
std::vector<bench_case> packed_cases() {
    std::vector<bench_case> cases;
    for (auto slave_format : {SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S24_LE})
        for (auto shape : {std::pair{8u, 2u}, std::pair{32u, 32u}})
            for (int gain : {0, -60, 60})
                cases.push_back({std::to_string(shape.first) + "->" + std::to_string(shape.second) +
                                     " " + snd_pcm_format_name(slave_format) + " " +
                                     (gain == 0 ? "0dB" : gain_text(gain) + "dB"),
                                 shape.first, shape.second, SND_PCM_FORMAT_S32_LE, gain, false,
                                 slave_format});
    return cases;
}

/* The tests' source delivering random full-scale samples in one format. */
std::string source_in(const bench_case &c, snd_pcm_format_t format) {
    return "pcm { type mux_test_source fill_once 1 seed 5 channels_min " +
           std::to_string(c.src_channels) + " channels_max " + std::to_string(c.src_channels) +
           " formats [ " + snd_pcm_format_name(format) + " ] }";
}

/* One plug with the route's ttable over the slave: the conversion and the routing in one
 * pass, as plughw: with a ttable runs them. */
std::string plug_config_over(const bench_case &c, const std::string &slave) {
    const std::string route = route_config_over(c, slave);
    const std::string prefix = "pcm.bench { type route slave { " + slave + " channels " +
                               std::to_string(c.src_channels) + " }";
    return "pcm.bench { type plug slave { " + slave + " }" + route.substr(prefix.size());
}

enum class kind { mux, route, memcpy, mux_packed, plug_packed, mux_wide, over_source, over_device };

bool packed_kind(kind k) {
    return k == kind::mux_packed || k == kind::plug_packed || k == kind::mux_wide;
}

/* The mux over a reconnecting source that holds the device, against the mux over the device
 * itself: the copy from the device's ring into the source's, once per block. The device is the
 * tests' source in its fill-once mode, which costs next to nothing. */
std::vector<bench_case> reconnect_cases() {
    std::vector<bench_case> cases;
    for (auto format : {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE})
        for (auto shape : {std::pair{8u, 2u}, std::pair{32u, 32u}})
            cases.push_back({std::to_string(shape.first) + "->" + std::to_string(shape.second) +
                                 " " + snd_pcm_format_name(format) + " 0dB",
                             shape.first, shape.second, format, 0, false});
    return cases;
}

std::string device_of(const bench_case &c) {
    return source_in(c, c.format);
}

std::string over_source_config(const bench_case &c) {
    return "pcm.device " + device_of(c).substr(4) + "\n" +
           "pcm.source { type mux_reconnect pcm \"device\" format " +
           snd_pcm_format_name(c.format) + " rate 48000 channels " +
           std::to_string(c.src_channels) + " }\n" + mux_config_over(c, "pcm \"source\"");
}

/* Runs one case of one kind once: what the instruction counters measure. */
void run_one(kind k, const bench_case &c, size_t frames) {
    switch (k) {
    case kind::mux:
        read_case(mux_config(c), c, frames);
        break;
    case kind::route:
        read_case(route_config(c), c, frames);
        break;
    case kind::memcpy:
        memcpy_case(c, frames);
        break;
    case kind::mux_packed:
        read_case(mux_config_over(c, source_in(c, c.slave_format)), c, frames);
        break;
    case kind::plug_packed:
        read_case(plug_config_over(c, source_in(c, c.slave_format)), c, frames);
        break;
    case kind::mux_wide:
        read_case(mux_config_over(c, source_in(c, SND_PCM_FORMAT_S32_LE)), c, frames);
        break;
    case kind::over_source:
        read_case(over_source_config(c), c, frames);
        break;
    case kind::over_device:
        read_case(mux_config_over(c, device_of(c)), c, frames);
        break;
    }
}

/* The list a run of one case takes its index from, as the option's kind says: the 24-bit
 * table's, the reconnect table's, or the main table's and the mixes'. */
const std::vector<bench_case> &cases_of(kind k, const std::vector<bench_case> &runnable) {
    static const std::vector<bench_case> packed = packed_cases(), reconnect = reconnect_cases();
    if (packed_kind(k))
        return packed;
    return k == kind::over_source || k == kind::over_device ? reconnect : runnable;
}

constexpr struct {
    kind k;
    const char *option;
} kind_options[] = {{kind::mux, "--one"},
                    {kind::route, "--one-route"},
                    {kind::memcpy, "--one-memcpy"},
                    {kind::mux_packed, "--one-packed"},
                    {kind::plug_packed, "--one-plug"},
                    {kind::mux_wide, "--one-wide"},
                    {kind::over_source, "--one-over-source"},
                    {kind::over_device, "--one-over-device"}};

const char *kind_option(kind k) {
    for (const auto &o : kind_options)
        if (o.k == k)
            return o.option;
    return "";
}

/* The whole output of a command, or "" when it fails. */
std::string output_of(const std::string &command) {
    std::string text;
    FILE *pipe = popen(command.c_str(), "r");
    char chunk[256];
    while (pipe != nullptr && fgets(chunk, sizeof(chunk), pipe) != nullptr)
        text += chunk;
    return pipe != nullptr && pclose(pipe) == 0 ? text : "";
}

/* Instructions of one run of a case, by callgrind (this machine) or by counting the lines of
 * qemu's one-instruction-per-block execution log (another architecture's build of this
 * program, `target`). */
double count_run(const char *self, const char *emulator, const char *target, kind k, size_t index,
                 size_t frames) {
    const std::string args = std::string(" ") + kind_option(k) + " " + std::to_string(index) + " " +
                             std::to_string(frames);
    if (emulator != nullptr) {
        const std::string text =
            output_of(std::string(emulator) + " -singlestep -d exec,nochain -D /dev/stdout " +
                      target + args + " 2>/dev/null | grep -c '^Trace'");
        return text.empty() ? -1 : atof(text.c_str());
    }
    return callgrind_instructions(self + args, std::to_string(static_cast<int>(k)) + "." +
                                                   std::to_string(index) + "." +
                                                   std::to_string(frames));
}

/* Instructions per frame: the difference between runs of N and 2N frames, so that start-up
 * and configuration parsing cancel out. */
double instructions_per_frame(const char *self, const char *emulator, const char *target, kind k,
                              size_t index, size_t frames) {
    auto large = std::async(std::launch::async, [=] {
        return count_run(self, emulator, target, k, index, 2 * frames);
    });
    const double small = count_run(self, emulator, target, k, index, frames);
    const double twice = large.get();
    return small < 0 || twice < 0 ? -1 : (twice - small) / static_cast<double>(frames);
}

/* What a case must reach against route, judged by instruction counts: a non-interleaved
 * read is the one through which PipeWire reads a card. */
bool counts_meet_target(const bench_case &c, double route_per_mux) {
    if (c.wide)
        return route_per_mux >= (c.gain_tenths ? 10.0 : 5.0);
    const bool planar_copy =
        c.planar && c.gain_tenths == 0 && c.dst_channels == 32 && c.format == SND_PCM_FORMAT_S16_LE;
    return route_per_mux >= (c.gain_tenths ? 10.0 : planar_copy ? 5.0 : 2.0);
}

/* The table of instruction counts for another architecture, all three kinds counted alike; the
 * six runs of a case go in parallel, since counts do not depend on the machine's load. */
int print_emulated_counts(const char *self, const char *emulator, const char *target,
                          const std::vector<bench_case> &cases, size_t frames) {
    printf("instructions per frame under %s (%zu vs %zu frames, 1024-frame reads)\n", emulator,
           frames, 2 * frames);
    printf("%-20s %-9s %10s %10s %10s %10s %7s\n", "case", "access", "mux", "route", "memcpy",
           "route/mux", "target");
    bool targets_met = true;
    /* BENCH_FIRST_CASE: start the table there (a partial run after a change). */
    const size_t first =
        getenv("BENCH_FIRST_CASE") ? strtoul(getenv("BENCH_FIRST_CASE"), nullptr, 10) : 0;
    for (size_t index = first; index < cases.size(); ++index) {
        std::future<double> counts[3];
        for (kind k : {kind::mux, kind::route, kind::memcpy})
            counts[static_cast<int>(k)] = std::async(std::launch::async, [=] {
                return instructions_per_frame(self, emulator, target, k, index, frames);
            });
        const double ours = counts[0].get(), route = counts[1].get(), copy = counts[2].get();
        const double ratio = ours > 0 ? route / ours : 0;
        const bool met = ours > 0 && counts_meet_target(cases[index], ratio);
        targets_met &= met;
        printf("%-20s %-9s %10.1f %10.1f %10.1f %9.1fx %7s\n", cases[index].name.c_str(),
               access_name(cases[index]), ours, route, copy, ratio, met ? "met" : "MISSED");
        fflush(stdout);
    }
    printf("targets: gain cases >= 10x fewer than route, unity cases >= 2x fewer, 32->32 S16_LE "
           "0dB non-interleaved and every wide unity case >= 5x fewer: %s\n",
           targets_met ? "all met" : "not all met");
    return targets_met ? 0 : 1;
}

/* The target of one row of the timed table. Interleaved reads are judged by time against
 * route; non-interleaved ones by instruction counts against route (when counted), as the ARM
 * table judges every case, and the 32->32 copy also by its time against the interleaved read
 * of the same shape. */
struct verdict {
    bool met;
    std::string target;
};

verdict judge(const bench_case &c, const figures &r, const figures &twin, double ours_ir,
              double route_ir) {
    const double speedup = median(r.route) / median(r.ours);
    const bool counted = ours_ir > 0 && route_ir > 0;
    if (c.wide) {
        const double wanted = c.gain_tenths ? 10.0 : 5.0;
        return {counted && route_ir / ours_ir >= wanted,
                "Ir " + std::to_string(static_cast<int>(wanted)) + "x"};
    }
    if (!c.planar) {
        const double wanted = c.gain_tenths ? 20.0 : 2.0;
        return {speedup >= wanted, "time " + std::to_string(static_cast<int>(wanted)) + "x"};
    }
    if (c.gain_tenths != 0)
        return {counted && route_ir / ours_ir >= 10.0, "Ir 10x"};
    if (c.dst_channels == 32 && c.format == SND_PCM_FORMAT_S16_LE) {
        const bool near_interleaved = median(r.ours) <= 1.5 * median(twin.ours);
        return {counted && route_ir / ours_ir >= 5.0 && near_interleaved, "Ir 5x, 1.5x int"};
    }
    return {counted && route_ir / ours_ir >= 2.0, "Ir 2x"};
}

/* Instructions per frame of every case of a table, `batch` cases at a time (counts do not
 * depend on the machine's load); -1 where a count failed. */
std::vector<std::vector<double>> count_cases(const char *self, const std::vector<kind> &kinds,
                                             const std::vector<size_t> &selected, size_t batch) {
    std::vector<std::vector<double>> counts(selected.size(), std::vector<double>(kinds.size(), -1));
    for (size_t s = 0; s < selected.size(); s += batch) {
        std::vector<std::future<double>> runs;
        const size_t end = std::min(s + batch, selected.size());
        for (size_t j = s; j < end; ++j)
            for (kind k : kinds)
                runs.push_back(std::async(std::launch::async, [=] {
                    return instructions_per_frame(self, nullptr, nullptr, k, selected[j], 1 << 16);
                }));
        for (size_t j = s; j < end; ++j)
            for (size_t i = 0; i < kinds.size(); ++i)
                counts[j][i] = runs[(j - s) * kinds.size() + i].get();
    }
    return counts;
}

/* The 24-bit table: judged by instruction counts, which do not move with the CPU; the times
 * stand beside them. */
bool print_packed_table(const char *self, const std::vector<size_t> &selected, size_t frames,
                        size_t reps, bool callgrind) {
    const std::vector<bench_case> cases = packed_cases();
    std::vector<figures> results(selected.size());
    for (size_t rep = 0; rep < reps; ++rep)
        for (size_t j = 0; j < selected.size(); ++j) {
            const bench_case &c = cases[selected[j]];
            const std::string packed = source_in(c, c.slave_format);
            results[j].ours.push_back(read_case(mux_config_over(c, packed), c, frames));
            results[j].route.push_back(
                read_case(plug_config_over(c, packed), c, frames / (c.gain_tenths ? 4 : 1)));
            results[j].floor.push_back(
                read_case(mux_config_over(c, source_in(c, SND_PCM_FORMAT_S32_LE)), c, frames));
        }
    const std::vector<kind> kinds = {kind::mux_packed, kind::plug_packed, kind::mux_wide};
    const auto counts = callgrind ? count_cases(self, kinds, selected, 2)
                                  : std::vector<std::vector<double>>(
                                        selected.size(), std::vector<double>(kinds.size(), -1));
    printf("\n24-bit slaves, S32_LE application, random full-scale samples; ns/frame (min / "
           "median); plug: one plug with the same ttable; wide: the mux over an S32_LE slave\n");
    printf("%-20s %15s %15s %15s %9s %8s", "case", "mux", "plug", "mux wide", "plug/mux",
           "mux/wide");
    if (callgrind)
        printf(" %8s %8s %8s %9s %9s", "mux Ir", "plug Ir", "wide Ir", "plug/mux", "mux/wide");
    printf(" %-20s\n", "target");
    bool targets_met = true;
    for (size_t j = 0; j < selected.size(); ++j) {
        const figures &r = results[j];
        const double ours = counts[j][0], plug = counts[j][1], wide = counts[j][2];
        const bool counted = ours > 0 && plug > 0 && wide > 0;
        const double wanted = cases[selected[j]].gain_tenths ? 10.0 : 2.0;
        const bool met = counted && plug / ours >= wanted && ours / wide <= 1.5;
        targets_met &= met;
        printf("%-20s %6.2f / %6.2f %6.2f / %6.2f %6.2f / %6.2f %8.1fx %7.2fx",
               cases[selected[j]].name.c_str(), minimum(r.ours), median(r.ours), minimum(r.route),
               median(r.route), minimum(r.floor), median(r.floor), median(r.route) / median(r.ours),
               median(r.ours) / median(r.floor));
        if (callgrind)
            printf(" %8.1f %8.1f %8.1f %8.1fx %8.2fx", ours, plug, wide,
                   counted ? plug / ours : 0.0, counted ? ours / wide : 0.0);
        printf(" %-20s %s\n", wanted > 2.0 ? "Ir 10x plug, 1.5x wide" : "Ir 2x plug, 1.5x wide",
               counted ? (met ? "met" : "MISSED") : "uncounted");
    }
    printf("targets: gain cases >= 10x fewer instructions than plug, unity cases >= 2x fewer, "
           "every case at most 1.5x the instructions of the mux over S32_LE: %s\n",
           targets_met ? "all met" : "not all met");
    return targets_met;
}

/* The mux over the reconnecting source against the mux over its device, in time and in
 * callgrind's instructions per frame. */
void print_reconnect_table(const char *self, const std::vector<size_t> &selected, size_t frames,
                           size_t reps, bool callgrind) {
    const auto cases = reconnect_cases();
    std::vector<figures> results(cases.size());
    for (size_t rep = 0; rep < reps; ++rep)
        for (size_t k : selected) {
            results[k].ours.push_back(read_case(over_source_config(cases[k]), cases[k], frames));
            results[k].floor.push_back(
                read_case(mux_config_over(cases[k], device_of(cases[k])), cases[k], frames));
        }
    printf("\nmux over a mux_reconnect source, against the mux over the device itself; ns/frame "
           "(min / median)\n");
    printf("%-20s %15s %15s %9s", "case", "over source", "over device", "added");
    if (callgrind)
        printf(" %10s %10s %9s", "source Ir", "device Ir", "added Ir");
    printf("\n");
    for (size_t k : selected) {
        const figures &r = results[k];
        printf("%-20s %6.2f / %6.2f %6.2f / %6.2f %8.2f", cases[k].name.c_str(), minimum(r.ours),
               median(r.ours), minimum(r.floor), median(r.floor), median(r.ours) - median(r.floor));
        if (callgrind) {
            auto over_device = std::async(std::launch::async, [&] {
                return instructions_per_frame(self, nullptr, nullptr, kind::over_device, k,
                                              1 << 16);
            });
            const double source =
                instructions_per_frame(self, nullptr, nullptr, kind::over_source, k, 1 << 16);
            const double device = over_device.get();
            printf(" %10.1f %10.1f %9.1f", source, device, source - device);
        }
        printf("\n");
    }
}

/* The mixes, by instruction counts (callgrind here, qemu's log for another architecture):
 * every mix of two or more terms at least 10x fewer than route's sum of the same channels, a
 * one-term mix within 1 instruction per frame of the plain connection. `rows` are the mixes'
 * indices in `runnable`. */
bool print_mix_counts(const char *self, const char *emulator, const char *target,
                      const std::vector<bench_case> &runnable, const std::vector<size_t> &rows,
                      size_t frames) {
    printf("\nMixes, -6.0 dB per term, random full-scale samples; instructions per frame (%zu vs "
           "%zu frames)\n",
           frames, 2 * frames);
    printf("%-22s %-9s %10s %10s %10s %-18s %s\n", "case", "access", "mux", "route", "route/mux",
           "target", "");
    bool targets_met = true;
    for (size_t row = 0; row < rows.size(); row += 2) {
        std::future<double> counts[4];
        const size_t pair[2] = {rows[row], rows[std::min(row + 1, rows.size() - 1)]};
        for (unsigned j = 0; j < 2; ++j) {
            const bench_case &c = runnable[pair[j]];
            counts[2 * j] = std::async(std::launch::async, [=] {
                return instructions_per_frame(self, emulator, target, kind::mux, pair[j], frames);
            });
            /* A one-term mix is judged against the plain connection, not route. */
            const size_t other = c.terms == 1 ? plain_twin(runnable, c) : pair[j];
            const kind k = c.terms == 1 ? kind::mux : kind::route;
            counts[2 * j + 1] = std::async(std::launch::async, [=] {
                return instructions_per_frame(self, emulator, target, k, other, frames);
            });
        }
        for (unsigned j = 0; j < (pair[1] != pair[0] ? 2u : 1u); ++j) {
            const bench_case &c = runnable[pair[j]];
            const double ours = counts[2 * j].get(), other = counts[2 * j + 1].get();
            const bool one_term = c.terms == 1;
            const bool met =
                ours > 0 && other > 0 && (one_term ? ours <= other + 1.0 : other / ours >= 10.0);
            targets_met &= met;
            if (one_term)
                printf("%-22s %-9s %10.1f %10.1f %10s %-18s %s\n", c.name.c_str(), access_name(c),
                       ours, other, "(plain)", "Ir <= plain + 1", met ? "met" : "MISSED");
            else
                printf("%-22s %-9s %10.1f %10.1f %9.1fx %-18s %s\n", c.name.c_str(), access_name(c),
                       ours, other, ours > 0 ? other / ours : 0.0, "Ir 10x",
                       met ? "met" : "MISSED");
            fflush(stdout);
        }
    }
    printf("targets: mixes >= 10x fewer instructions than route, a one-term mix within 1 per "
           "frame of the plain connection: %s\n",
           targets_met ? "all met" : "not all met");
    return targets_met;
}

/* The first line of /proc/cpuinfo that names the processor, "unknown" when none does. */
std::string cpu_model() {
    FILE *f = fopen("/proc/cpuinfo", "r");
    char line[512];
    std::string model = "unknown";
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
        const char *colon = strchr(line, ':');
        if (colon == nullptr || (strncmp(line, "model name", 10) && strncmp(line, "Model", 5) &&
                                 strncmp(line, "Hardware", 8)))
            continue;
        model = colon + 1 + strspn(colon + 1, " \t");
        model.erase(model.find_last_not_of(" \t\n") + 1);
        break;
    }
    if (f != nullptr)
        fclose(f);
    return model;
}

/* Where the figures come from: times move with the CPU, and the kernel level decides which
 * code ran. */
void print_machine() {
    utsname system;
    uname(&system);
    printf("CPU: %s, %ld cores online, %s; kernel level: %s\n", cpu_model().c_str(),
           sysconf(_SC_NPROCESSORS_ONLN), system.machine,
           mux::kernel_level_name(mux::active_kernel_level()));
}

/* The indices of the cases whose name and access contain `only` (all when empty). */
std::vector<size_t> select_cases(const std::vector<bench_case> &cases, const std::string &only) {
    std::vector<size_t> selected;
    for (size_t k = 0; k < cases.size(); ++k)
        if (only.empty() ||
            (cases[k].name + " " + access_name(cases[k])).find(only) != std::string::npos)
            selected.push_back(k);
    return selected;
}
/* The mixes' indices among every case, those whose name and access contain `only`. */
std::vector<size_t> select_mixes(const std::vector<bench_case> &runnable, size_t first,
                                 const std::string &only) {
    std::vector<size_t> rows;
    for (size_t k : select_cases(runnable, only))
        if (k >= first)
            rows.push_back(k);
    return rows;
}

/* The −6 dB case of the same shape and format as a +6 dB one. */
size_t attenuated_twin(size_t k) {
    return k - 1;
}

/* Whether a case is held to the time of its −6 dB twin: saturating 32-bit products must cost
 * about what the plain ones do. */
bool against_attenuated(const bench_case &c) {
    return !c.planar && c.gain_tenths > 0 && c.format == SND_PCM_FORMAT_S32_LE &&
           c.dst_channels == 32;
}

/* The selected cases of the main table, with the cases their rows are compared with. */
std::vector<size_t> with_twins(const std::vector<bench_case> &cases, std::vector<size_t> selected) {
    const size_t n = selected.size();
    for (size_t j = 0; j < n; ++j) {
        if (cases[selected[j]].planar)
            selected.push_back(interleaved_twin(cases, selected[j]));
        if (against_attenuated(cases[selected[j]]))
            selected.push_back(attenuated_twin(selected[j]));
    }
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    return selected;
}

bool print_main_table(const char *self, const std::vector<bench_case> &cases,
                      const std::vector<size_t> &selected, size_t frames, size_t reps,
                      bool callgrind) {
    std::vector<figures> results(cases.size());
    for (size_t rep = 0; rep < reps; ++rep)
        for (size_t k : selected) {
            const bench_case &c = cases[k];
            results[k].ours.push_back(read_case(mux_config(c), c, frames));
            results[k].route.push_back(
                read_case(route_config(c), c, frames / (c.gain_tenths ? 4 : 1)));
            results[k].floor.push_back(memcpy_case(c, frames));
        }
    /* Four cases at a time, mux and route side by side. */
    const std::vector<kind> kinds = {kind::mux, kind::route};
    const auto counted = callgrind ? count_cases(self, kinds, selected, 4)
                                   : std::vector<std::vector<double>>(selected.size(), {-1, -1});
    std::vector<std::pair<double, double>> counts(cases.size(), {-1, -1});
    for (size_t j = 0; j < selected.size(); ++j)
        counts[selected[j]] = {counted[j][0], counted[j][1]};

    printf("%zu frames per run, %zu runs per case, round-robin; ns/frame (min / median); "
           "Ir: callgrind's instructions per frame\n",
           frames, reps);
    printf("%-20s %-9s %-6s %15s %15s %15s %9s %9s", "case", "access", "slave", "mux", "route",
           "memcpy", "route/mux", "mux/memcpy");
    if (callgrind)
        printf(" %8s %8s %8s", "mux Ir", "route Ir", "route/mux");
    printf(" %-16s %s\n", "target", "");
    bool targets_met = true;
    for (size_t k : selected) {
        const bench_case &c = cases[k];
        const figures &r = results[k];
        const figures &twin = c.planar ? results[interleaved_twin(cases, k)] : r;
        const double speedup = median(r.route) / median(r.ours);
        const double to_floor = median(r.ours) / median(r.floor);
        verdict v = judge(c, r, twin, counts[k].first, counts[k].second);
        double to_attenuated = 0;
        if (against_attenuated(c)) {
            to_attenuated = median(r.ours) / median(results[attenuated_twin(k)].ours);
            v.met &= to_attenuated <= 1.3;
            v.target += ", 1.3x -6";
        }
        targets_met &= v.met;
        printf("%-20s %-9s %-6s %6.2f / %6.2f %6.2f / %6.2f %6.2f / %6.2f %8.1fx %9.2fx",
               c.name.c_str(), access_name(c), c.gain_tenths ? "random" : "null", minimum(r.ours),
               median(r.ours), minimum(r.route), median(r.route), minimum(r.floor), median(r.floor),
               speedup, to_floor);
        if (callgrind)
            printf(" %8.1f %8.1f %8.1fx", counts[k].first, counts[k].second,
                   counts[k].first > 0 ? counts[k].second / counts[k].first : 0.0);
        printf(" %-16s %s", v.target.c_str(), v.met ? "met" : "MISSED");
        if (c.planar && !c.wide)
            printf("  (%.2fx interleaved)", median(r.ours) / median(twin.ours));
        else if (!c.wide)
            printf("  (floor goal 2.5x: %s)", to_floor <= 2.5 ? "reached" : "not reached");
        if (to_attenuated > 0)
            printf(" (%.2fx -6dB)", to_attenuated);
        printf("\n");
    }
    printf("targets: interleaved gain cases >= 20x route's time, unity >= 2x, 32->32 S32_LE +6dB "
           "within 1.3x of -6dB; non-interleaved gain cases >= 10x fewer instructions than route, "
           "32->32 S16_LE 0dB >= 5x fewer and within 1.5x of the interleaved time, other unity "
           ">= 2x fewer; wide cases (64 and 128 channels) >= 10x fewer instructions than route "
           "with a gain, >= 5x at unity: %s\n",
           targets_met ? "all met" : "not all met");
    return targets_met;
}

} // namespace

int main(int argc, char **argv) {
    size_t frames = 3'000'000, reps = 5;
    bool callgrind = false, mixes_only = false, reconnect_only = false;
    std::string only;
    const char *emulator = nullptr, *target = nullptr;
    const auto cases = all_cases();
    const auto runnable = every_case();
    for (int i = 1; i < argc; ++i) {
        const kind *one = nullptr;
        for (const auto &o : kind_options)
            if (!strcmp(argv[i], o.option))
                one = &o.k;
        if (!strcmp(argv[i], "--frames") && i + 1 < argc)
            frames = strtoull(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = strtoull(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--callgrind"))
            callgrind = true;
        else if (!strcmp(argv[i], "--mixes"))
            mixes_only = true;
        else if (!strcmp(argv[i], "--reconnect-only"))
            reconnect_only = true;
        else if (!strcmp(argv[i], "--only") && i + 1 < argc)
            only = argv[++i];
        else if (!strcmp(argv[i], "--emulated") && i + 2 < argc) {
            emulator = argv[++i];
            target = argv[++i];
        } else if (one != nullptr && i + 2 < argc) {
            const size_t index = strtoull(argv[i + 1], nullptr, 10);
            run_one(*one, cases_of(*one, runnable).at(index), strtoull(argv[i + 2], nullptr, 10));
            return 0;
        } else {
            fprintf(stderr,
                    "usage: %s [--frames N] [--reps R] [--callgrind] [--mixes] [--reconnect-only] "
                    "[--only TEXT] [--emulated QEMU BENCH]\n  --mixes: only the table of mixes\n"
                    "  --reconnect-only: only the table of the mux over a reconnecting source\n",
                    argv[0]);
            return 2;
        }
    }
    const std::vector<size_t> mix_rows = select_mixes(runnable, cases.size(), only);
    if (emulator != nullptr) {
        const int status =
            mixes_only ? 0 : print_emulated_counts(argv[0], emulator, target, cases, 4096);
        return print_mix_counts(argv[0], emulator, target, runnable, mix_rows, 4096) ? status : 1;
    }

    print_machine();
    if (mixes_only)
        return print_mix_counts(argv[0], nullptr, nullptr, runnable, mix_rows, 1 << 16) ? 0 : 1;
    const std::vector<size_t> reconnect_rows = select_cases(reconnect_cases(), only);
    if (reconnect_only) {
        print_reconnect_table(argv[0], reconnect_rows, frames, reps, callgrind);
        return 0;
    }
    bool targets_met = true;
    const std::vector<size_t> main_rows = select_cases(cases, only);
    if (!main_rows.empty())
        targets_met &=
            print_main_table(argv[0], cases, with_twins(cases, main_rows), frames, reps, callgrind);
    const std::vector<size_t> packed_rows = select_cases(packed_cases(), only);
    if (!packed_rows.empty())
        targets_met &= print_packed_table(argv[0], packed_rows, frames, reps, callgrind);
    if (callgrind && !mix_rows.empty())
        targets_met &= print_mix_counts(argv[0], nullptr, nullptr, runnable, mix_rows, 1 << 16);
    if (!reconnect_rows.empty())
        print_reconnect_table(argv[0], reconnect_rows, frames, reps, callgrind);
    return targets_met ? 0 : 1;
}
