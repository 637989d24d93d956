// SPDX-License-Identifier: LGPL-2.1-or-later
/* The floor of a non-interleaved read of 32 S16 channels on this CPU: the bytes of the capture
 * bench's 32 -> 32 S16 0 dB row (1024-frame periods out of a 4096-frame ring of interleaved
 * frames, into 32 row buffers 4 KiB apart that start 16 bytes into a page, as that bench's
 * buffer does; channel c to row 31 - c), moved by straightforward de-interleaves in a tight loop
 * of their own, against one memcpy of the period (the capture bench's floor) in the same run,
 * round-robin. Beside them, the module's own transpose kernel and its whole routing of a period
 * (route_block, as the transfer callback calls it) into interleaved frames and into the rows.
 *
 *   bench_deinterleave [--frames N] [--reps R] [--only TEXT]
 *
 * --only keeps the memcpy, the interleaved routing and the de-interleaves whose name contains
 * TEXT. BENCH_ROW_GAP adds bytes between the rows, as in bench_capture; BENCH_ROW_OFFSET moves
 * their start within the page (16 by default). Every de-interleave's rows are checked against
 * the scalar one's before the timing. */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <string>
#include <vector>

#include "plugin_bindings.h"
#include "plugin_gain.h"
#include "route.h"
#include "route_plan.h"

namespace {

constexpr unsigned channels = 32, period = 1024, ring_frames = 4096;
constexpr size_t frame_bytes = channels * sizeof(int16_t);

struct buffers {
    int16_t *ring;      /* ring_frames interleaved frames */
    uint8_t *copy;      /* one period of interleaved frames */
    int16_t *rows[32];  /* row of channel c: rows[c] (lane 31 - c's buffer) */
    uint8_t *row_space; /* the 32 buffers, 4 KiB (+ gap) apart, `offset` into a page */
    size_t row_stride;
};

void *page_aligned(size_t bytes) {
    void *p = aligned_alloc(4096, (bytes + 4095) / 4096 * 4096);
    if (p == nullptr)
        exit(1);
    memset(p, 0, bytes);
    return p;
}

buffers make_buffers(size_t gap, size_t offset) {
    buffers b{};
    b.ring = static_cast<int16_t *>(page_aligned(ring_frames * frame_bytes));
    for (size_t i = 0; i < ring_frames * channels; ++i)
        b.ring[i] = static_cast<int16_t>(i * 2654435761u >> 16);
    b.copy = static_cast<uint8_t *>(page_aligned(period * frame_bytes));
    /* As the capture bench lays them out: period * 4 bytes each, the buffers of lanes 0..31. */
    b.row_stride = period * 4 + gap;
    b.row_space = static_cast<uint8_t *>(page_aligned(b.row_stride * channels + offset)) + offset;
    for (unsigned c = 0; c < channels; ++c)
        b.rows[c] = reinterpret_cast<int16_t *>(b.row_space + (channels - 1 - c) * b.row_stride);
    return b;
}

using period_fn = void (*)(const buffers &b, const int16_t *src);

void copy_interleaved(const buffers &b, const int16_t *src) {
    memcpy(b.copy, src, period * frame_bytes);
}

/* Frame by frame, each sample to its row. */
void scalar_by_frames(const buffers &b, const int16_t *src) {
    for (unsigned f = 0; f < period; ++f)
        for (unsigned c = 0; c < channels; ++c)
            b.rows[c][f] = src[f * channels + c];
}

/* Row by row: each row written in one sequential run, its samples read a frame apart. */
void scalar_by_rows(const buffers &b, const int16_t *src) {
    for (unsigned c = 0; c < channels; ++c)
        for (unsigned f = 0; f < period; ++f)
            b.rows[c][f] = src[f * channels + c];
}

/* 8 frames x 8 channels: three stages of 16-bit unpacks, each of vector i with i + 4. */
__attribute__((target("avx2"))) inline void zip8(__m128i (&v)[8]) {
    for (int stage = 0; stage < 3; ++stage) {
        __m128i w[8];
        for (int i = 0; i < 4; ++i) {
            w[2 * i] = _mm_unpacklo_epi16(v[i], v[i + 4]);
            w[2 * i + 1] = _mm_unpackhi_epi16(v[i], v[i + 4]);
        }
        std::copy(w, w + 8, v);
    }
}

__attribute__((target("avx2"))) inline void zip8(__m256i (&v)[8]) {
    for (int stage = 0; stage < 3; ++stage) {
        __m256i w[8];
        for (int i = 0; i < 4; ++i) {
            w[2 * i] = _mm256_unpacklo_epi16(v[i], v[i + 4]);
            w[2 * i + 1] = _mm256_unpackhi_epi16(v[i], v[i + 4]);
        }
        std::copy(w, w + 8, v);
    }
}

__attribute__((target("avx2"))) inline __m128i load16(const int16_t *at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

/* 8 x 8 tiles in 16-byte vectors, all 32 rows for every 8 frames: 16-byte stores. */
__attribute__((target("avx2"))) void avx2_tiles(const buffers &b, const int16_t *src) {
    for (unsigned f = 0; f < period; f += 8)
        for (unsigned g = 0; g < channels; g += 8) {
            __m128i v[8];
            for (unsigned i = 0; i < 8; ++i)
                v[i] = load16(src + (f + i) * channels + g);
            zip8(v);
            for (unsigned j = 0; j < 8; ++j)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(b.rows[g + j] + f), v[j]);
        }
}

/* Two 8 x 8 tiles (frames f..f+7 and f+8..f+15) in the halves of 32-byte vectors, transposed
 * by the same in-lane unpacks; one 32-byte store per row. */
template <bool NonTemporal>
__attribute__((target("avx2"))) inline void tile_pair(const buffers &b, const int16_t *src,
                                                      unsigned f, unsigned g) {
    __m256i v[8];
    for (unsigned i = 0; i < 8; ++i)
        v[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(src + (f + i) * channels + g)),
                                       load16(src + (f + 8 + i) * channels + g), 1);
    zip8(v);
    for (unsigned j = 0; j < 8; ++j) {
        auto *to = reinterpret_cast<__m256i *>(b.rows[g + j] + f);
        if constexpr (NonTemporal)
            _mm256_stream_si256(to, v[j]);
        else
            _mm256_storeu_si256(to, v[j]);
    }
}

/* Pairs of tiles, all 32 rows for every 16 frames (32 rows stored in turn). */
__attribute__((target("avx2"))) void avx2_pairs_all_rows(const buffers &b, const int16_t *src) {
    for (unsigned f = 0; f < period; f += 16)
        for (unsigned g = 0; g < channels; g += 8)
            tile_pair<false>(b, src, f, g);
}

/* Pairs of tiles, one group of 8 channels over a span of frames at a time (8 rows stored in
 * turn, the span's source bytes read again by each group). */
template <unsigned Span, bool NonTemporal>
__attribute__((target("avx2"))) void avx2_pairs_by_group(const buffers &b, const int16_t *src) {
    for (unsigned s = 0; s < period; s += Span)
        for (unsigned g = 0; g < channels; g += 8)
            for (unsigned f = s; f < s + Span; f += 16)
                tile_pair<NonTemporal>(b, src, f, g);
    if constexpr (NonTemporal)
        _mm_sfence();
}

/* 16 frames x 16 channels in 32-byte vectors: the in-lane unpacks transpose the two 8 x 8
 * tiles of each half, a cross-lane permute joins a channel's two halves of frames. */
__attribute__((target("avx2"))) inline void block16(const buffers &b, const int16_t *src,
                                                    unsigned f, unsigned g) {
    __m256i early[8], late[8];
    for (unsigned i = 0; i < 8; ++i) {
        early[i] =
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + (f + i) * channels + g));
        late[i] =
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + (f + 8 + i) * channels + g));
    }
    zip8(early);
    zip8(late);
    for (unsigned j = 0; j < 8; ++j) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(b.rows[g + j] + f),
                            _mm256_permute2x128_si256(early[j], late[j], 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(b.rows[g + 8 + j] + f),
                            _mm256_permute2x128_si256(early[j], late[j], 0x31));
    }
}

__attribute__((target("avx2"))) void avx2_16x16(const buffers &b, const int16_t *src) {
    for (unsigned f = 0; f < period; f += 16)
        for (unsigned g = 0; g < channels; g += 16)
            block16(b, src, f, g);
}

/* 16 x 16 blocks, one half of the channels over a span of frames at a time. */
template <unsigned Span>
__attribute__((target("avx2"))) void avx2_16x16_by_half(const buffers &b, const int16_t *src) {
    for (unsigned s = 0; s < period; s += Span)
        for (unsigned g = 0; g < channels; g += 16)
            for (unsigned f = s; f < s + Span; f += 16)
                block16(b, src, f, g);
}

/* The module's own kernel, with the plan the module makes for this layout (4 whole groups of
 * 8, channel c to lane 31 - c). */
mux::transpose_plan module_plan() {
    mux::transpose_plan plan{};
    plan.lanes = channels;
    plan.group = 8;
    plan.n_groups = channels / 8;
    for (unsigned k = 0; k < plan.n_groups; ++k) {
        plan.first_lane[k] = 8 * k;
        plan.whole[k] = true;
        for (unsigned j = 0; j < 8; ++j)
            plan.row_of[k][j] = static_cast<int16_t>(channels - 1 - (8 * k + j));
    }
    return plan;
}

void module_kernel(const buffers &b, const int16_t *src) {
    static const mux::transpose_plan plan = module_plan();
    uint8_t *lanes[32];
    for (unsigned c = 0; c < channels; ++c)
        lanes[channels - 1 - c] = reinterpret_cast<uint8_t *>(b.rows[c]);
    mux::deinterleave_avx2(plan, mux::scaling::none, 2, reinterpret_cast<const uint8_t *>(src),
                           lanes, period / 8);
}

/* The module's whole routing of a period (plan, cache, kernels and tails), as its transfer
 * callback calls it: into one run of interleaved frames, and into the 32 rows. */
struct module_routing {
    mux::route_plan plan;
    mux_route_cache *interleaved, *planar;
};

const module_routing &routing() {
    static const module_routing made = [] {
        gain_table *gains = plugin_gain_new_gain_table(-6, 6);
        connection list[channels];
        connection *connections[channels + 1] = {};
        for (unsigned d = 0; d < channels; ++d) {
            list[d] = {
                static_cast<int32_t>(channels - 1 - d), static_cast<int32_t>(d), 0, 0, 0, nullptr};
            connections[d] = &list[d];
        }
        module_routing r{mux::make_route_plan(connections, gains, channels, channels,
                                              SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S16_LE),
                         mux::new_route_cache(), mux::new_route_cache()};
        mux::reserve_route_cache(*r.interleaved, channels, 2, channels);
        mux::reserve_route_cache(*r.planar, channels, 2, channels, true);
        plugin_gain_free_gain_table(gains);
        return r;
    }();
    return made;
}

void slave_areas(const int16_t *src, snd_pcm_channel_area_t (&areas)[channels]) {
    for (unsigned c = 0; c < channels; ++c)
        areas[c] = {const_cast<int16_t *>(src), c * 16, channels * 16};
}

void module_route_interleaved(const buffers &b, const int16_t *src) {
    snd_pcm_channel_area_t from[channels], to[channels];
    slave_areas(src, from);
    for (unsigned d = 0; d < channels; ++d)
        to[d] = {b.copy, d * 16, channels * 16};
    mux::route_block(routing().plan, 2, channels, channels, routing().interleaved, to, 0, from, 0,
                     period);
}

void module_route_planar(const buffers &b, const int16_t *src) {
    snd_pcm_channel_area_t from[channels], to[channels];
    slave_areas(src, from);
    for (unsigned d = 0; d < channels; ++d)
        to[d] = {b.rows[channels - 1 - d], 0, 16};
    mux::route_block(routing().plan, 2, channels, channels, routing().planar, to, 0, from, 0,
                     period);
}

/* What a row is compared with: the floor is the memcpy, the straightforward de-interleaves
 * are the candidates for the floor of a de-interleave, the module's routing into rows is
 * compared with its routing into interleaved frames. */
enum class role { floor, candidate, module_kernel, module_interleaved, module_rows };

struct variant {
    const char *name;
    period_fn run;
    role is;
    bool aligned_rows = false; /* its stores need rows on 32-byte boundaries */
};

bool deinterleaves(const variant &v) {
    return v.is == role::candidate || v.is == role::module_kernel || v.is == role::module_rows;
}

const variant variants[] = {
    {"memcpy of the period (interleaved)", copy_interleaved, role::floor},
    {"scalar, frame by frame", scalar_by_frames, role::candidate},
    {"scalar, row by row", scalar_by_rows, role::candidate},
    {"avx2 8x8 tiles, 16-byte stores", avx2_tiles, role::candidate},
    {"avx2 tile pairs, 32 rows per 16 frames", avx2_pairs_all_rows, role::candidate},
    {"avx2 tile pairs, a group per 64 frames", avx2_pairs_by_group<64, false>, role::candidate},
    {"avx2 tile pairs, a group per 128 frames", avx2_pairs_by_group<128, false>, role::candidate},
    {"avx2 tile pairs, a group per 256 frames", avx2_pairs_by_group<256, false>, role::candidate},
    {"avx2 tile pairs, a group per 512 frames", avx2_pairs_by_group<512, false>, role::candidate},
    {"avx2 tile pairs, a group per period", avx2_pairs_by_group<period, false>, role::candidate},
    {"avx2 tile pairs, non-temporal", avx2_pairs_by_group<256, true>, role::candidate, true},
    {"avx2 16x16, 32 rows per 16 frames", avx2_16x16, role::candidate},
    {"avx2 16x16, 16 rows per 128 frames", avx2_16x16_by_half<128>, role::candidate},
    {"avx2 16x16, 16 rows per 256 frames", avx2_16x16_by_half<256>, role::candidate},
    {"module kernel (deinterleave_avx2)", module_kernel, role::module_kernel},
    {"module routing, interleaved (route_block)", module_route_interleaved,
     role::module_interleaved},
    {"module routing, rows (route_block)", module_route_planar, role::module_rows},
};

/* ns per frame of `frames` frames, a period at a time around the ring. */
double time_variant(const variant &v, const buffers &b, size_t frames) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t done = 0; done < frames; done += period) {
        v.run(b, b.ring + (done % ring_frames) * channels);
        asm volatile("" : : "r"(b.row_space), "r"(b.copy) : "memory");
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / static_cast<double>(frames);
}

/* Whether the variant's rows equal the scalar de-interleave's for every period of the ring. */
bool rows_exact(const variant &v, const buffers &b) {
    const size_t bytes = b.row_stride * channels;
    std::vector<uint8_t> want(bytes);
    for (unsigned p = 0; p < ring_frames / period; ++p) {
        const int16_t *src = b.ring + p * period * channels;
        memset(b.row_space, 0, bytes);
        scalar_by_frames(b, src);
        memcpy(want.data(), b.row_space, bytes);
        memset(b.row_space, 0, bytes);
        v.run(b, src);
        if (memcmp(want.data(), b.row_space, bytes) != 0)
            return false;
    }
    return true;
}

double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

/* The median of the first chosen variant in this role, 0 when none is. */
double median_of(const std::vector<const variant *> &chosen, const std::vector<double> &medians,
                 role is) {
    for (size_t j = 0; j < chosen.size(); ++j)
        if (chosen[j]->is == is)
            return medians[j];
    return 0;
}

/* The fastest straightforward de-interleave against the memcpy, and the module's against it. */
void print_ratios(const std::vector<const variant *> &chosen, const std::vector<double> &medians) {
    size_t best = chosen.size();
    for (size_t j = 0; j < chosen.size(); ++j)
        if (chosen[j]->is == role::candidate &&
            (best == chosen.size() || medians[j] < medians[best]))
            best = j;
    if (best == chosen.size())
        return;
    const double floor = medians[best];
    printf("floor: the fastest de-interleave (%s) takes %.2fx the memcpy\n", chosen[best]->name,
           floor / medians[0]);
    if (const double kernel = median_of(chosen, medians, role::module_kernel); kernel > 0)
        printf("the module's kernel takes %.2fx the floor\n", kernel / floor);
    const double rows = median_of(chosen, medians, role::module_rows),
                 interleaved = median_of(chosen, medians, role::module_interleaved);
    if (rows > 0 && interleaved > 0)
        printf("the module's routing into rows takes %.2fx its routing into interleaved frames "
               "(%.2fx the floor)\n",
               rows / interleaved, rows / floor);
}

} // namespace

int main(int argc, char **argv) {
    size_t frames = 3'000'000, reps = 7;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--frames") && i + 1 < argc)
            frames = strtoull(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = strtoull(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--only") && i + 1 < argc)
            only = argv[++i];
        else {
            fprintf(stderr, "usage: %s [--frames N] [--reps R] [--only TEXT]\n", argv[0]);
            return 2;
        }
    }
    if (!__builtin_cpu_supports("avx2")) {
        printf("bench_deinterleave: this CPU has no AVX2\n");
        return 0;
    }
    const size_t gap = getenv("BENCH_ROW_GAP") ? strtoul(getenv("BENCH_ROW_GAP"), nullptr, 10) : 0;
    const size_t offset =
        getenv("BENCH_ROW_OFFSET") ? strtoul(getenv("BENCH_ROW_OFFSET"), nullptr, 10) : 16;
    const buffers b = make_buffers(gap, offset);
    std::vector<const variant *> chosen;
    const bool aligned = (b.row_stride | offset) % 32 == 0;
    for (const variant &v : variants)
        if ((aligned || !v.aligned_rows) && (!deinterleaves(v) || only.empty() ||
                                             std::string(v.name).find(only) != std::string::npos))
            chosen.push_back(&v);
    for (const variant *v : chosen)
        if (deinterleaves(*v) && !rows_exact(*v, b)) {
            fprintf(stderr, "%s: rows differ from the scalar de-interleave's\n", v->name);
            return 1;
        }
    std::vector<std::vector<double>> times(chosen.size());
    for (size_t rep = 0; rep < reps; ++rep)
        for (size_t j = 0; j < chosen.size(); ++j)
            times[j].push_back(time_variant(*chosen[j], b, frames));
    printf("32 S16 channels, %u-frame periods from a %u-frame ring into 32 rows %zu bytes apart, "
           "%zu bytes into a page; %zu frames per run, %zu runs round-robin; ns/frame (min / "
           "median)\n",
           period, ring_frames, b.row_stride, offset, frames, reps);
    printf("%-42s %15s %9s\n", "variant", "ns/frame", "/memcpy");
    std::vector<double> medians;
    for (const auto &t : times)
        medians.push_back(median(t));
    for (size_t j = 0; j < chosen.size(); ++j)
        printf("%-42s %6.2f / %6.2f %8.2fx\n", chosen[j]->name,
               *std::min_element(times[j].begin(), times[j].end()), medians[j],
               medians[j] / medians[0]);
    print_ratios(chosen, medians);
    return 0;
}
