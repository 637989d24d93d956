// SPDX-License-Identifier: LGPL-2.1-or-later
/* Audio through the module: stream initialisation and bit-exact routing, through libasound
 * over the test source, and by calling the callbacks directly where ALSA cannot reach. */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>
#if defined(__arm__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "pcm_fixture.h"
#include "pcm_mux.h"
#include "stream_state.h"
#include "routing_model.h"
#include "source_pattern.h"
#include "syslog_capture.h"

namespace {

// Gains are passed in tenths of a dB, so -60 means -6.0 dB. The table spans -90 to +90 dB, the
// widest range used in these tests; it is built at the first call and kept until the process ends.
// The multiplier is fixed point with 65536 as unity, which is why the lane test below can write
// 65536 for "no change".
uint32_t multiplier_of(int tenths) {
    static gain_table *table = plugin_gain_new_gain_table(-90, 90);
    return plugin_gain_tenthdB_to_multiplier(table, tenths);
}

/* ---- Kernel levels ------------------------------------------------------------------------ */

/* What the CPU (or the emulator) has, found here independently of the module. */
const char *best_level_of_this_cpu() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? "avx2" : "scalar";
#elif defined(__aarch64__)
    // Advanced SIMD belongs to the baseline of 64-bit ARM, so nothing is probed at run time. On
    // 32-bit ARM it is optional, and the branch below has to ask the kernel through the auxiliary
    // vector.
    return "neon";
#elif defined(__arm__)
    return (getauxval(AT_HWCAP) & HWCAP_NEON) ? "neon" : "scalar";
#else
    return "scalar";
#endif
}

/* The suites run once as they come (the best level) and once per lower level forced through
 * the environment; each run checks that it routes through the level it claims. */
TEST(KernelLevel, TheBestLevelIsChosenUnlessASupportedOneIsForced) {
    const char *forced = getenv("MUX_ALSA_PLUGIN_KERNEL");
    const std::string best = best_level_of_this_cpu();
    // "scalar" can be forced on any CPU, and another name counts only when it equals the best
    // level found here. On a machine without AVX2, a forced "avx2" therefore expects the fallback
    // "scalar", as does an unknown word.
    const std::string expected =
        forced != nullptr && (std::string(forced) == "scalar" || forced == best) ? forced : best;
    EXPECT_EQ(mux::kernel_level_name(mux::active_kernel_level()), expected);
    EXPECT_TRUE(mux::kernel_level_supported(mux::kernel_level::scalar));
}

/* ---- Sample arithmetic --------------------------------------------------------------------- */

TEST(Scaling, SixteenBitCases) {
    // Results round towards minus infinity, not towards zero: 1000 at -6.0 dB is about 501.19 and
    // gives 501, while -1000 gives -502, and -1 stays -1 at -0.1 dB. 16384 at +6.0 dB still fits
    // as 32690; 16423 would reach about 32768.2 and is held at 32767.
    const struct {
        int16_t x;
        int tenths;
        int16_t y;
    } cases[] = {{1000, -60, 501},     {-1000, -60, -502}, {1, -1, 0},         {-1, -1, -1},
                 {16384, 60, 32690},   {16423, 60, 32767}, {32767, 60, 32767}, {-32768, 60, -32768},
                 {-32768, -1, -32393}, {12345, 0, 12345}};
    for (const auto &c : cases) {
        EXPECT_EQ(mux::scale_s16(c.x, multiplier_of(c.tenths)), c.y) << c.x << " at " << c.tenths;
        // The model is held to the same literal values as the module. The randomised tests take
        // their expected results from the model, so an error common to both would have to get past
        // this table first.
        EXPECT_EQ(model_scale<int16_t>(c.x, multiplier_of(c.tenths)), c.y);
    }
}

TEST(Scaling, ThirtyTwoBitCases) {
    // With 65536 as unity, 1073741824 (2^30) at +6.0 dB gives 16384 times the multiplier, so
    // 2142388224 corresponds to a multiplier of 130761. The first two rows check saturation at
    // both ends with the smallest boost, +0.1 dB, and the negative rows check rounding down.
    const struct {
        int32_t x;
        int tenths;
        int32_t y;
    } cases[] = {{2147483647, 1, 2147483647},  {-2147483647 - 1, 1, -2147483647 - 1},
                 {1073741824, 60, 2142388224}, {123456789, 10, 138519662},
                 {-123456789, 10, -138519663}, {-1, -60, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(mux::scale_s32(c.x, multiplier_of(c.tenths)), c.y) << c.x << " at " << c.tenths;
}

TEST(Scaling, EveryMultiplierAgreesWithExactDivisionOnRandomSamples) {
    std::mt19937 rng(5);
    // The step of 7 visits 258 gains, from -90.0 to +89.9 dB, with 200 samples of both widths at
    // each. The generator has a fixed seed, so a failing sample comes back on the next run.
    for (int t = -900; t <= 900; t += 7) {
        const uint32_t m = multiplier_of(t);
        for (int k = 0; k < 200; ++k) {
            const auto x16 = static_cast<int16_t>(rng());
            const auto x32 = static_cast<int32_t>(rng());
            ASSERT_EQ(mux::scale_s16(x16, m), model_scale<int16_t>(x16, m)) << x16 << " " << t;
            ASSERT_EQ(mux::scale_s32(x32, m), model_scale<int32_t>(x32, m)) << x32 << " " << t;
        }
    }
}

/* The byte-swapped loops work on the numeric value and store it swapped back. */
TEST(Scaling, SwappedLanesScaleTheValueNotTheBytes) {
    // The third lane is deliberately not swapped: at unity the value returns to the same bytes
    // whatever order they are read in, so 7 must come back as 7. The first two lanes would give
    // wrong results if the bytes were scaled as they lie in memory.
    int16_t s16[] = {mux::byte_swapped<int16_t>(1000), mux::byte_swapped<int16_t>(-1000), 7};
    const uint32_t m16[] = {multiplier_of(-60), multiplier_of(-60), 65536};
    mux::scale_lanes_s16(s16, m16, 3, true);
    EXPECT_EQ(s16[0], mux::byte_swapped<int16_t>(501));
    EXPECT_EQ(s16[1], mux::byte_swapped<int16_t>(-502));
    EXPECT_EQ(s16[2], 7);

    int32_t s32[] = {mux::byte_swapped<int32_t>(123456789), mux::byte_swapped<int32_t>(1073741824)};
    const uint32_t m32[] = {multiplier_of(10), multiplier_of(60)};
    mux::scale_lanes_s32(s32, m32, 2, true);
    EXPECT_EQ(s32[0], mux::byte_swapped<int32_t>(138519662));
    EXPECT_EQ(s32[1], mux::byte_swapped<int32_t>(2142388224));
}

/* ---- The transfer callback, driven directly ------------------------------------------------- */

/* An instance as the open leaves it, with extplug fields as the framework fills them. */
class Transfer : public ::testing::Test {
  protected:
    void SetUp() override {
        // The callbacks reach the instance through ext.private_data, so it has to be set before a
        // transfer is run. The gain table covers -12 to +6 dB here; a test that needs more must
        // replace it before loading its bindings.
        data = pcm_mux_alsa_plugin_new_private_data();
        data->gain_table = plugin_gain_new_gain_table(-12, 6);
        ext.private_data = data;
        ext.name = "Tovren ALSA mux plugin";
        ext.format = ext.slave_format = SND_PCM_FORMAT_S16_LE;
        clear_log();
    }
    void TearDown() override { pcm_mux_alsa_plugin_free_private_data(data); }
    // Must come before run(), which takes both channel counts from ext. The destination count
    // comes from the bindings, but the slave count comes from the caller and n_src is ignored, so
    // a test can run with fewer slave channels than its bindings name. The log is cleared at the
    // end so that later checks see the messages of the transfer alone.
    void load(const std::string &block, unsigned slave_channels) {
        auto config = parse_config("bindings " + block);
        ASSERT_EQ(plugin_bindings_load(child(config.get(), "bindings"), data->gain_table,
                                       &data->bindings),
                  1);
        uint32_t n_dst, n_src;
        ASSERT_EQ(plugin_bindings_get_n_and_verify_channels(data->bindings, &n_dst, &n_src), 1);
        ext.channels = n_dst;
        ext.slave_channels = slave_channels;
        clear_log();
    }
    static std::vector<snd_pcm_channel_area_t> interleaved(void *buffer, unsigned channels,
                                                           unsigned bits) {
        // ALSA areas give the first sample and the step in bits. With two 16-bit channels, channel
        // 1 starts at bit 16 and both channels step by 32 bits per frame.
        std::vector<snd_pcm_channel_area_t> areas(channels);
        for (unsigned c = 0; c < channels; ++c)
            areas[c] = {buffer, c * bits, channels * bits};
        return areas;
    }
    /* Runs one block with interleaved 16-bit buffers on both sides, of sample values: they are
     * stored in the slave format's byte order (which the routing writes too) and read back. */
    snd_pcm_sframes_t run(const std::vector<int16_t> &src, std::vector<int16_t> &dst,
                          snd_pcm_uframes_t frames, snd_pcm_uframes_t dst_offset = 0) {
        std::vector<int16_t> stored(src);
        in_stream_order(stored);
        // The destination's old contents are converted before the call as well as after it.
        // Samples the transfer leaves alone are thus converted twice and return to their initial
        // value, which lets tests recognise untouched samples whatever the byte order.
        in_stream_order(dst);
        auto src_areas = interleaved(stored.data(), ext.slave_channels, 16);
        auto dst_areas = interleaved(dst.data(), ext.channels, 16);
        const snd_pcm_sframes_t result = pcm_mux_alsa_plugin_transfer(
            &ext, dst_areas.data(), dst_offset, src_areas.data(), 0, frames);
        in_stream_order(dst);
        return result;
    }
    template <typename S> S in_stream_order(S x) const {
        // The library returns 1 for big-endian formats, 0 for little-endian ones and a negative
        // error where the question has no answer, hence the comparison with 1 instead of a plain
        // truth test.
        return in_byte_order(x, snd_pcm_format_big_endian(ext.slave_format) == 1);
    }
    void in_stream_order(std::vector<int16_t> &samples) const {
        for (int16_t &x : samples)
            x = in_stream_order(x);
    }
    snd_pcm_extplug_t ext{};
    mux_private_data *data = nullptr;
};

TEST_F(Transfer, InvalidSourcesGiveSilenceAndEmptyBlocksWriteNothing) {
    /* Source 2 is valid for the binding but the slave runs with 2 channels. */
    load("{ 0 { 0 { channel 2 gain -6.0 } 1 { gain 3.0 } 2 { channel 1 } } }", 2);
    // The destination starts at 99, so the zeros expected for channels 0 and 1 must really have
    // been written. Channel 0 names source 2, beyond the two slave channels, and channel 1 names
    // no source at all; channel 2 takes source 1, giving 22 and then 44.
    std::vector<int16_t> src = {11, 22, 33, 44}, dst(6, 99);
    EXPECT_EQ(run(src, dst, 2), 2);
    EXPECT_EQ(dst, (std::vector<int16_t>{0, 0, 22, 0, 0, 44}));

    std::vector<int16_t> untouched(6, 99);
    EXPECT_EQ(run(src, untouched, 0), 0);
    EXPECT_EQ(untouched, std::vector<int16_t>(6, 99));
}

TEST_F(Transfer, TheLastConnectionToADestinationWins) {
    // "0" and "00" are different keys in the configuration but the same channel number, which
    // gives destination 0 two connections. The later one replaces the earlier instead of being
    // mixed with it: 7 at -6.0 dB is about 3.5 and gives 3, with nothing of the 1000 from source
    // 0.
    load("{ 0 { 0 { channel 0 } 1 { channel 1 } 00 { channel 1 gain -6.0 } } }", 2);
    std::vector<int16_t> src = {1000, 7, -1000, 8}, dst(4);
    run(src, dst, 2);
    EXPECT_EQ(dst, (std::vector<int16_t>{3, 7, 4, 8}));
}

TEST_F(Transfer, DestinationOffsetAddressesWholeFrames) {
    load("{ 0 { 0 { channel 1 } 1 { channel 0 } } }", 2);
    std::vector<int16_t> src = {1, 2}, dst(10, -5);
    // An offset of 3 frames with two channels skips 6 samples, so the single frame lands at
    // indexes 6 and 7 with its channels exchanged. The frames on both sides must keep their -5.
    run(src, dst, 1, 3);
    EXPECT_EQ(dst, (std::vector<int16_t>{-5, -5, -5, -5, -5, -5, 2, 1, -5, -5}));
}

TEST_F(Transfer, TheSelectedBindingIsTakenAtEveryBlock) {
    load("{ 0 { 0 { channel 0 } } 1 { 0 { channel 1 } } }", 2);
    std::vector<int16_t> src = {10, 20}, dst(1);
    run(src, dst, 1);
    EXPECT_EQ(dst[0], 10);
    // The selector is changed between two blocks with no prepare in between; the next transfer has
    // to follow it.
    data->selected_binding = 1;
    run(src, dst, 1);
    EXPECT_EQ(dst[0], 20);
}

/* Each row: selector values taken one block each (after binding 1 was in force), the binding
 * whose routing each block gets, and the messages, which name the binding then in force. */
TEST_F(Transfer, APositionWithoutBindingKeepsTheLastAndIsReportedOncePerValue) {
    load("{ 0 { 0 { channel 0 } } 1 { 0 { channel 1 } } }", 2);
    const std::string stays = " names no binding (2 configured): binding ";
    // A repeated bad value is reported once, but a different bad value is reported again. In the
    // last row the valid 0 between two 2s makes the second 2 count as new, and its message now
    // names binding 0, as does the sample value 10 that is routed.
    const struct {
        std::vector<long> values;
        std::vector<int16_t> routed;
        std::vector<std::string> messages;
    } cases[] = {
        {{5, 5, -1, -1, 2},
         {20, 20, 20, 20, 20},
         {"Selector value 5" + stays + "1 stays in force",
          "Selector value -1" + stays + "1 stays in force",
          "Selector value 2" + stays + "1 stays in force"}},
        {{-1, -1}, {20, 20}, {"Selector value -1" + stays + "1 stays in force"}},
        {{2, 0, 2, 2},
         {20, 10, 10, 10},
         {"Selector value 2" + stays + "1 stays in force",
          "Selector value 2" + stays + "0 stays in force"}},
    };
    std::vector<int16_t> src = {10, 20}, dst(1);
    for (const auto &c : cases) {
        // One block with the valid value 1 puts binding 1 back in force before the log is cleared.
        // Without it a row would start from whatever binding and last bad value the row before it
        // left behind.
        data->selected_binding = 1;
        run(src, dst, 1);
        clear_log();
        for (size_t k = 0; k < c.values.size(); ++k) {
            data->selected_binding = c.values[k];
            // Cleared so that a block that wrote nothing shows up as 0 and cannot pass on the
            // sample left by the block before.
            dst[0] = 0;
            EXPECT_EQ(run(src, dst, 1), 1);
            EXPECT_EQ(dst[0], c.routed[k]) << "value " << c.values[k] << " at " << k;
        }
        EXPECT_EQ(log_at(LOG_ERR), c.messages) << "sequence starting " << c.values[0];
    }
}

TEST_F(Transfer, ABindingWithoutConnectionsLeavesTheBlockUntouched) {
    load("{ 0 { 0 { channel 0 } } }", 2);
    connection_list empty = plugin_bindings_new_connection_list();
    // The connections are exchanged for an empty list and exchanged back after the transfer, so
    // the binding has its own list again at teardown and the test frees just the empty one it
    // made. A binding with no connections still reports its frames as done; it does not write
    // silence, unlike a connection without a valid source.
    std::swap(empty, data->bindings[0]->connections);
    std::vector<int16_t> src = {1, 2}, dst(1, 77);
    EXPECT_EQ(run(src, dst, 1), 1);
    EXPECT_EQ(dst[0], 77);
    std::swap(empty, data->bindings[0]->connections);
    plugin_bindings_free_connection_list(empty);
}

TEST_F(Transfer, OtherFormatsWriteNothing) {
    load("{ 0 { 0 { channel 0 } } }", 1);
    // The callback still returns the full frame count for a format it does not route, so the
    // return value alone does not tell that nothing was written; the 77s do.
    ext.format = ext.slave_format = SND_PCM_FORMAT_S24_LE;
    std::vector<int16_t> src = {1, 2}, dst(2, 77);
    EXPECT_EQ(run(src, dst, 2), 2);
    EXPECT_EQ(dst, (std::vector<int16_t>{77, 77}));
}

/* Samples in the other byte order than the CPU's (a big-endian slave on x86, the accepted
 * little-endian formats on s390x) are scaled by value, interleaved and through separate
 * buffers. */
TEST_F(Transfer, SwappedSlaveSamplesAreScaledByValue) {
    load("{ 0 { 0 { channel 0 gain -6.0 } 1 { channel 1 } } }", 2);
    // Picks the byte order that the CPU does not have, so that the swapping path is taken on both
    // kinds of machine.
    ext.slave_format =
        std::endian::native == std::endian::little ? SND_PCM_FORMAT_S16_BE : SND_PCM_FORMAT_S16_LE;
    std::vector<int16_t> src = {1000, 1000}, dst(2);
    run(src, dst, 1);
    EXPECT_EQ(dst, (std::vector<int16_t>{501, 1000}));

    const int16_t swapped1000 = mux::byte_swapped<int16_t>(1000);
    int16_t left = 0, right = 0;
    // Here the channels lie in separate buffers, which run() cannot describe, so the samples are
    // swapped by hand on both sides. The left one is scaled to 501 and the right one, at unity,
    // must keep its exact bytes.
    snd_pcm_channel_area_t dst_areas[] = {{&left, 0, 16}, {&right, 0, 16}};
    int16_t s0 = swapped1000, s1 = swapped1000;
    snd_pcm_channel_area_t src_areas[] = {{&s0, 0, 16}, {&s1, 0, 16}};
    pcm_mux_alsa_plugin_transfer(&ext, dst_areas, 0, src_areas, 0, 1);
    EXPECT_EQ(left, mux::byte_swapped<int16_t>(501));
    EXPECT_EQ(right, swapped1000);
}

/* Samples that end right before an inaccessible page, so that a read or a write past them
 * crashes the test in any build, not only under a sanitizer. */
template <typename S> class guarded_samples {
  public:
    explicit guarded_samples(size_t n) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // The size is rounded up to whole pages and one more page is added as the guard. With
        // 4096-byte pages, 251 16-bit samples take 502 bytes: 8192 bytes are mapped, the upper
        // half is made inaccessible, and the samples start at byte 3594. Only an overrun at the
        // end is caught; a read before the first sample usually lands in the same page.
        const size_t bytes = (n * sizeof(S) + page - 1) / page * page;
        mapped = bytes + page;
        base = static_cast<char *>(
            mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base == MAP_FAILED || mprotect(base + bytes, page, PROT_NONE) != 0)
            abort();
        samples = reinterpret_cast<S *>(base + bytes - n * sizeof(S));
    }
    // The destructor unmaps the pages, so a copy would unmap them twice. Deleting the copy
    // operations also leaves the class without a move, which is why `side` holds it through
    // unique_ptr.
    guarded_samples(const guarded_samples &) = delete;
    guarded_samples &operator=(const guarded_samples &) = delete;
    ~guarded_samples() { munmap(base, mapped); }
    S *data() const { return samples; }

  private:
    char *base;
    size_t mapped;
    S *samples;
};

/* How one side's channels lie in memory. `reordered` is a share or multi slave's view: the
 * frame has a slot more than the channels (another client's), and the channels sit in a
 * shuffled order after it, so that channel 0 is not the first sample of the frame. `split`
 * is a multi slave made of two devices: two interleaved buffers with different steps.
 * `staggered` is one interleaved buffer whose channels start some frames apart (areas a caller
 * builds over a shared ring), so that a channel's first sample may lie 64 or more samples
 * past the first channel's while the step stays one frame. `wide` is a shared buffer's view of
 * a device with 64 channels more than the slave reports, its channels anywhere in the frame. */
enum class layout { interleaved, planar, reordered, split, staggered, wide };

template <typename S> struct side {
    // The areas point into the mappings owned by `buffers`, so they are valid only as long as this
    // object lives. Growing the vector moves the pointers but not the mappings, and areas set
    // earlier stay good.
    std::vector<snd_pcm_channel_area_t> areas;
    std::vector<std::unique_ptr<guarded_samples<S>>> buffers;

    S *buffer(size_t n) {
        buffers.push_back(std::make_unique<guarded_samples<S>>(n));
        // The fill value marks samples that nobody has written. In a destination it makes a
        // skipped sample visible, and the check of the other client's slot looks for it.
        std::fill_n(buffers.back()->data(), n, S(0x5A5A));
        return buffers.back()->data();
    }
    S &at(size_t frame, unsigned channel) {
        const snd_pcm_channel_area_t &a = areas[channel];
        // Works for any layout, since it uses nothing but the area. With a first bit of 16 and a
        // step of 48, frame 1 lies at (16 + 48) / 8 = 8 bytes from the address.
        return *reinterpret_cast<S *>(static_cast<char *>(a.addr) + (a.first + frame * a.step) / 8);
    }
};

template <typename S>
void make_side(side<S> &side, layout kind, unsigned n, size_t frames, std::mt19937 &rng) {
    const unsigned bits = sizeof(S) * 8;
    side.areas.resize(n);
    if (kind == layout::interleaved || (kind == layout::split && n == 1)) {
        S *buffer = side.buffer(frames * n);
        for (unsigned c = 0; c < n; ++c)
            side.areas[c] = {buffer, c * bits, n * bits};
    } else if (kind == layout::planar) {
        for (unsigned c = 0; c < n; ++c)
            side.areas[c] = {side.buffer(frames), 0, bits};
    } else if (kind == layout::reordered) {
        std::vector<unsigned> slot(n);
        std::iota(slot.begin(), slot.end(), 1u);
        std::shuffle(slot.begin(), slot.end(), rng);
        S *buffer = side.buffer(frames * (n + 1));
        for (unsigned c = 0; c < n; ++c)
            side.areas[c] = {buffer, slot[c] * bits, (n + 1) * bits};
    } else if (kind == layout::wide) {
        std::vector<unsigned> slot(n + 64);
        std::iota(slot.begin(), slot.end(), 0u);
        std::shuffle(slot.begin(), slot.end(), rng);
        S *buffer = side.buffer(frames * (n + 64));
        for (unsigned c = 0; c < n; ++c)
            side.areas[c] = {buffer, slot[c] * bits, (n + 64) * bits};
    } else if (kind == layout::staggered) {
        /* Most channels a few frames late, some far enough to lie beyond 64 samples. */
        std::vector<unsigned> late(n);
        for (unsigned &f : late)
            f = rng() % 3 != 0 ? static_cast<unsigned>(rng() % 3)
                               : 64 + static_cast<unsigned>(rng() % 8);
        const unsigned most = *std::max_element(late.begin(), late.end());
        S *buffer = side.buffer((frames + most) * n);
        for (unsigned c = 0; c < n; ++c)
            side.areas[c] = {buffer, (late[c] * n + c) * bits, n * bits};
    } else {
        const unsigned first = 1 + static_cast<unsigned>(rng() % (n - 1));
        S *a = side.buffer(frames * first), *b = side.buffer(frames * (n - first));
        for (unsigned c = 0; c < n; ++c)
            side.areas[c] = c < first
                                ? snd_pcm_channel_area_t{a, c * bits, first * bits}
                                : snd_pcm_channel_area_t{b, (c - first) * bits, (n - first) * bits};
    }
}

/* Gains from the whole range the table allows, weighted towards unity, small steps and the
 * points where the multiplier's integer part changes (+6.02 dB: 2, +9.54 dB: 3, ...). */
int draw_gain(std::mt19937 &rng) {
    static const int near[] = {0, -1, 1, -60, 60, -120, -900, 900, 899, -899};
    static const int integer_steps[] = {60, 95, 120, 140, 181, 241, 400, 600, 800, 900};
    switch (rng() % 4) {
    case 0:
        return near[rng() % 10];
    case 1: {
        // Moves by at most a tenth around the step, to land on both sides of it: +6.0 dB is a
        // factor of about 1.995 and +6.1 dB about 2.018. The largest step plus one would be 901,
        // outside the table, hence the limit of 900 below.
        const int gain = integer_steps[rng() % 10] + static_cast<int>(rng() % 3) - 1;
        return std::min(gain, 900);
    }
    default:
        return static_cast<int>(rng() % 1801) - 900;
    }
}

/* Every kernel against the model: random bindings with gains over the whole range, every pair
 * of channel counts, random data of odd length (tails and alignment), both widths, and the
 * layouts of both sides that real slaves and applications give. */
const std::vector<unsigned> narrow_counts = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 17, 24, 31, 32};

template <typename S>
void check_random_layouts(snd_pcm_extplug_t &ext, mux_private_data *data, layout src_kind,
                          layout dst_kind, const std::vector<unsigned> &src_counts = narrow_counts,
                          const std::vector<unsigned> &dst_counts = narrow_counts,
                          std::function<int(unsigned d, unsigned n_src)> source_of = nullptr) {
    std::mt19937 rng(17 + 4 * static_cast<unsigned>(src_kind) + static_cast<unsigned>(dst_kind));
    /* Odd lengths for the tails; whole numbers of 8- and 16-frame blocks and one frame either
     * side of them, where a kernel's last vector ends exactly at the last frame. */
    const size_t lengths[] = {251, 8, 16, 255, 256, 257, 1024};
    for (size_t i_src = 0; i_src < src_counts.size(); ++i_src)
        for (size_t i_dst = 0; i_dst < dst_counts.size(); ++i_dst) {
            const unsigned n_src = src_counts[i_src], n_dst = dst_counts[i_dst];
            std::vector<model_connection> model;
            std::string block = "{ 0 { ";
            for (unsigned d = 0; d < n_dst; ++d) {
                /* -1: silence; the last output reads the last slave channel. */
                const int src = source_of        ? source_of(d, n_src)
                                : d + 1 == n_dst ? static_cast<int>(n_src) - 1
                                                 : static_cast<int>(rng() % (n_src + 1)) - 1;
                const int gain = draw_gain(rng);
                model.push_back({src, static_cast<int>(d), gain});
                char gain_text[16];
                snprintf(gain_text, sizeof(gain_text), " gain %.1f", gain / 10.0);
                block += std::to_string(d) + " { " +
                         (src >= 0 ? "channel " + std::to_string(src) : "") +
                         (gain ? gain_text : "") + " } ";
            }
            block += "} }";
            plugin_bindings_free_binding_list(data->bindings);
            data->bindings = plugin_bindings_new_binding_list();
            auto config = parse_config("bindings " + block);
            ASSERT_EQ(plugin_bindings_load(child(config.get(), "bindings"), data->gain_table,
                                           &data->bindings),
                      1)
                << block;
            ext.channels = n_dst;
            ext.slave_channels = n_src;
            /* New bindings, with the storage a prepare makes. */
            mux::restart_stream(*data->stream, 48000, n_dst, n_src, sizeof(S));
            mux::reserve_route_cache(*data->route_cache, n_dst, sizeof(S), n_src);
            const size_t frames = lengths[(i_src + i_dst) % std::size(lengths)];
            side<S> src, dst;
            make_side(src, src_kind, n_src, frames, rng);
            make_side(dst, dst_kind, n_dst, frames, rng);
            std::vector<S> slave(frames * n_src);
            const bool big_endian = snd_pcm_format_big_endian(ext.slave_format) == 1;
            for (size_t f = 0; f < frames; ++f)
                for (unsigned c = 0; c < n_src; ++c) {
                    slave[f * n_src + c] = static_cast<S>(rng());
                    src.at(f, c) = in_byte_order(slave[f * n_src + c], big_endian);
                }
            ASSERT_EQ(pcm_mux_alsa_plugin_transfer(&ext, dst.areas.data(), 0, src.areas.data(), 0,
                                                   frames),
                      static_cast<snd_pcm_sframes_t>(frames));
            for (size_t f = 0; f < frames; ++f) {
                const auto expected =
                    model_frame<S>(model, &slave[f * n_src], n_src, n_dst, multiplier_of);
                for (unsigned d = 0; d < n_dst; ++d)
                    ASSERT_EQ(in_byte_order(dst.at(f, d), big_endian), expected[d])
                        << block << " src " << n_src << " frame " << f << " channel " << d;
            }
            if (dst_kind == layout::reordered) {
                for (size_t f = 0; f < frames; ++f)
                    ASSERT_EQ(dst.buffers[0]->data()[f * (n_dst + 1)], S(0x5A5A))
                        << "another client's slot written, frame " << f;
            }
        }
}

TEST_F(Transfer, EveryKernelMatchesTheModelOnRandomLayouts) {
    plugin_gain_free_gain_table(data->gain_table);
    data->gain_table = plugin_gain_new_gain_table(-90, 90);
    /* Each pair takes its own kernel path: frames to frames, rows to rows, frames through a
     * transpose to rows (a sound server's planar buffers), rows to frames (a planar slave). */
    const std::pair<layout, layout> layouts[] = {
        {layout::interleaved, layout::interleaved}, {layout::planar, layout::planar},
        {layout::reordered, layout::interleaved},   {layout::split, layout::interleaved},
        {layout::interleaved, layout::split},       {layout::reordered, layout::reordered},
        {layout::interleaved, layout::planar},      {layout::reordered, layout::planar},
        {layout::planar, layout::interleaved},      {layout::split, layout::planar},
        {layout::staggered, layout::interleaved},   {layout::staggered, layout::planar},
        {layout::wide, layout::interleaved},        {layout::wide, layout::planar}};
    for (const auto &[src, dst] : layouts) {
        SCOPED_TRACE("layouts " + std::to_string(static_cast<int>(src)) + " -> " +
                     std::to_string(static_cast<int>(dst)));
        ext.format = ext.slave_format = SND_PCM_FORMAT_S16_LE;
        check_random_layouts<int16_t>(ext, data, src, dst);
        ext.format = ext.slave_format = SND_PCM_FORMAT_S32_LE;
        check_random_layouts<int32_t>(ext, data, src, dst);
    }
}

/* The largest 32-bit sample whose exact scaled value still fits, found by bisection on the
 * exact product. */
int32_t largest_fitting(uint32_t m) {
    int64_t fits = 0, beyond = INT64_C(1) << 31;
    while (beyond - fits > 1) {
        const int64_t x = (fits + beyond) / 2;
        (x * static_cast<int64_t>(m) / 65536 <= INT32_MAX ? fits : beyond) = x;
    }
    return static_cast<int32_t>(fits);
}

/* Samples on both sides of where each lane's gain starts to saturate, in every position of a
 * vector: a clamp that tests the wrong bound, or the products instead of the samples, is off
 * by one step there and nowhere else. */
TEST_F(Transfer, ThirtyTwoBitSamplesAtTheEdgeOfSaturationMatchTheModel) {
    plugin_gain_free_gain_table(data->gain_table);
    data->gain_table = plugin_gain_new_gain_table(-90, 90);
    ext.format = ext.slave_format = SND_PCM_FORMAT_S32_LE;
    std::vector<int> gains = {-1, 0, 60, 61, 95, 120, 241, 899, 900};
    for (int g = 1; g < 900; g += 7)
        gains.push_back(g);
    const std::pair<layout, layout> layouts[] = {{layout::interleaved, layout::interleaved},
                                                 {layout::planar, layout::planar},
                                                 {layout::reordered, layout::planar},
                                                 {layout::interleaved, layout::planar},
                                                 {layout::planar, layout::interleaved}};
    std::mt19937 rng(5);
    for (const auto &[src_kind, dst_kind] : layouts)
        for (unsigned n : {2u, 8u, 32u})
            for (size_t first = 0; first < gains.size(); first += n) {
                std::vector<model_connection> model;
                std::vector<std::vector<int32_t>> edges(n);
                std::string block = "{ 0 { ";
                for (unsigned d = 0; d < n; ++d) {
                    const int gain = gains[(first + d) % gains.size()];
                    model.push_back({static_cast<int>(d), static_cast<int>(d), gain});
                    char text[48];
                    snprintf(text, sizeof(text), "%u { channel %u gain %.1f } ", d, d, gain / 10.0);
                    block += text;
                    const int32_t high = largest_fitting(multiplier_of(gain));
                    const int32_t low = -largest_fitting(multiplier_of(gain)) - 1;
                    edges[d] = {high, high - 1, low, low + 1, INT32_MAX, INT32_MIN, 1, -1, 0};
                    if (high < INT32_MAX)
                        edges[d].push_back(high + 1);
                    if (low > INT32_MIN)
                        edges[d].push_back(low - 1);
                }
                block += "} }";
                plugin_bindings_free_binding_list(data->bindings);
                data->bindings = plugin_bindings_new_binding_list();
                auto config = parse_config("bindings " + block);
                ASSERT_EQ(plugin_bindings_load(child(config.get(), "bindings"), data->gain_table,
                                               &data->bindings),
                          1)
                    << block;
                ext.channels = ext.slave_channels = n;
                /* New bindings, with the storage a prepare makes. */
                mux::restart_stream(*data->stream, 48000, n, n, sizeof(int32_t));
                mux::reserve_route_cache(*data->route_cache, n, sizeof(int32_t), n);
                const size_t frames = 75;
                side<int32_t> src, dst;
                make_side(src, src_kind, n, frames, rng);
                make_side(dst, dst_kind, n, frames, rng);
                std::vector<int32_t> slave(frames * n);
                /* The samples are S32_LE in memory, as on a card, on either byte order. */
                for (size_t f = 0; f < frames; ++f)
                    for (unsigned c = 0; c < n; ++c) {
                        slave[f * n + c] = edges[c][(f + c / 2) % edges[c].size()];
                        src.at(f, c) = in_little_endian(slave[f * n + c]);
                    }
                ASSERT_EQ(pcm_mux_alsa_plugin_transfer(&ext, dst.areas.data(), 0, src.areas.data(),
                                                       0, frames),
                          static_cast<snd_pcm_sframes_t>(frames));
                for (size_t f = 0; f < frames; ++f) {
                    const auto expected =
                        model_frame<int32_t>(model, &slave[f * n], n, n, multiplier_of);
                    for (unsigned d = 0; d < n; ++d)
                        ASSERT_EQ(in_little_endian(dst.at(f, d)), expected[d])
                            << block << " frame " << f << " channel " << d << " sample "
                            << slave[f * n + d];
                }
            }
}

/* Wide devices (MADI, Dante, big USB consoles) take the same kernel paths with frames of up to
 * 256 channels: a few outputs picked out of many, many out of many, and the last slave channel
 * routed every time. */
TEST_F(Transfer, WideFramesMatchTheModelOnEveryLayout) {
    plugin_gain_free_gain_table(data->gain_table);
    data->gain_table = plugin_gain_new_gain_table(-90, 90);
    const std::vector<unsigned> src_counts = {33, 64, 128, 256},
                                dst_counts = {1, 2, 3, 8, 33, 64, 128, 256};
    const std::pair<layout, layout> layouts[] = {
        {layout::interleaved, layout::interleaved}, {layout::planar, layout::planar},
        {layout::reordered, layout::interleaved},   {layout::split, layout::interleaved},
        {layout::interleaved, layout::split},       {layout::reordered, layout::reordered},
        {layout::interleaved, layout::planar},      {layout::reordered, layout::planar},
        {layout::planar, layout::interleaved},      {layout::split, layout::planar}};
    for (const auto &[src, dst] : layouts) {
        SCOPED_TRACE("layouts " + std::to_string(static_cast<int>(src)) + " -> " +
                     std::to_string(static_cast<int>(dst)));
        ext.format = ext.slave_format = SND_PCM_FORMAT_S16_LE;
        check_random_layouts<int16_t>(ext, data, src, dst, src_counts, dst_counts);
        ext.format = ext.slave_format = SND_PCM_FORMAT_S32_LE;
        check_random_layouts<int32_t>(ext, data, src, dst, src_counts, dst_counts);
    }
}

/* Wide frames copied in whole vectors: every output reads a run of slave channels in order, as
 * a whole interface recorded, reversed or from an offset, with gains. */
TEST_F(Transfer, WideFramesInWholeRunsMatchTheModel) {
    plugin_gain_free_gain_table(data->gain_table);
    data->gain_table = plugin_gain_new_gain_table(-90, 90);
    const std::vector<unsigned> counts = {64, 128, 256};
    const std::function<int(unsigned, unsigned)> runs[] = {
        [](unsigned d, unsigned) { return static_cast<int>(d); },
        [](unsigned d, unsigned n) { return static_cast<int>(n - 1 - d % n); },
        [](unsigned d, unsigned n) { return static_cast<int>((d + 32) % n); }};
    for (const auto &run : runs)
        for (layout src : {layout::interleaved, layout::reordered}) {
            ext.format = ext.slave_format = SND_PCM_FORMAT_S16_LE;
            check_random_layouts<int16_t>(ext, data, src, layout::interleaved, counts, counts, run);
            ext.format = ext.slave_format = SND_PCM_FORMAT_S32_LE;
            check_random_layouts<int32_t>(ext, data, src, layout::interleaved, counts, counts, run);
        }
}

/* ---- Through libasound ---------------------------------------------------------------------- */

const std::string routing =
    "0 { 0 { channel 5 } 1 { channel 0 gain -6.0 } 2 { channel 2 gain 6.0 } 3 { } "
    "    03 { channel 1 gain -0.1 } 4 { channel 3 gain 0.1 } 5 { channel 4 } }\n"
    "1 { 0 { channel 0 } 1 { channel 1 } 2 { channel 2 } 3 { channel 3 } 4 { channel 4 } "
    "    5 { channel 5 gain -12.0 } }\n";
// Binding 0 of the text above as the model takes it, as source, destination and gain in tenths;
// change both together. Destination 3 appears twice, first as silence and then from source 1 at
// -0.1 dB, and the later entry must win. The highest source is 5, so the slave needs at least six
// channels.
const std::vector<model_connection> binding0 = {{5, 0, 0},  {0, 1, -60}, {2, 2, 60}, {-1, 3, 0},
                                                {1, 3, -1}, {3, 4, 1},   {4, 5, 0}};

// Minimum and maximum are set to the same count, so the slave is opened with exactly that many
// channels. The seed has to be passed on to expect_model() as well, since it decides the samples.
std::string mux_over_source(const std::string &bindings, unsigned slave_channels, int seed = 3) {
    return "type mux_alsa_plugin min_dB -12 max_dB 6\n"
           "slave { pcm { type mux_test_source seed " +
           std::to_string(seed) + " channels_min " + std::to_string(slave_channels) +
           " channels_max " + std::to_string(slave_channels) + " } }\nbindings { " + bindings +
           " }\n";
}

template <typename S>
void expect_model(const std::vector<S> &frames, const std::vector<model_connection> &binding,
                  unsigned slave_channels, unsigned n_dst, int seed, const char *what) {
    std::vector<S> slave(slave_channels);
    // Source samples are computed again from the seed and the frame number, counted from 0, so the
    // vector must start with the first frame of the stream. A lost or repeated frame shifts
    // everything after it and is found too. An empty vector compares nothing; callers assert that
    // the read succeeded first.
    for (size_t f = 0; f < frames.size() / n_dst; ++f) {
        for (unsigned c = 0; c < slave_channels; ++c)
            slave[c] = pattern_sample<S>(seed, f, c);
        const auto expected =
            model_frame<S>(binding, slave.data(), slave_channels, n_dst, multiplier_of);
        for (unsigned d = 0; d < n_dst; ++d)
            ASSERT_EQ(frames[f * n_dst + d], expected[d])
                << what << ": frame " << f << " channel " << d;
    }
}

class Stream : public ::testing::Test {
  protected:
    void SetUp() override { clear_log(); }
    // Each test gets a new object; the tests that loop over several configurations close it before
    // opening the next.
    test_pcm pcm;
};

TEST_F(Stream, EveryAccessTypeGivesTheBindingsFramesBitForBit) {
    const snd_pcm_access_t accesses[] = {
        SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED,
        SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_MMAP_NONINTERLEAVED};
    for (auto format : {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE})
        for (auto access : accesses) {
            // The slave has seven channels although the binding uses six, so a mistaken frame step
            // on the slave side cannot go unnoticed. The device is opened again for each format
            // and access type, so the pattern starts from frame 0 each time.
            ASSERT_EQ(pcm.open(mux_over_source(routing, 7)), 0);
            capture_params p;
            p.access = access;
            p.format = format;
            p.channels = 6;
            ASSERT_EQ(set_params(pcm.pcm, p), 0) << snd_pcm_access_name(access);
            const std::string what =
                std::string(snd_pcm_format_name(format)) + " " + snd_pcm_access_name(access);
            if (format == SND_PCM_FORMAT_S16_LE) {
                std::vector<int16_t> frames;
                ASSERT_EQ(read_frames(pcm.pcm, p, 2500, frames, 173), 0);
                expect_model(frames, binding0, 7, 6, 3, what.c_str());
            } else {
                std::vector<int32_t> frames;
                ASSERT_EQ(read_frames(pcm.pcm, p, 2500, frames, 173), 0);
                expect_model(frames, binding0, 7, 6, 3, what.c_str());
            }
            pcm.close();
        }
}

/* With RW access the transfer writes straight into the application's buffer, which need not
 * be aligned for its samples: at an odd address every kernel writes (and the scalar tail
 * reads back) unaligned samples, which is undefined behaviour through plain pointers (the
 * sanitizer build stops on it) and traps on strict-alignment CPUs. */
TEST_F(Stream, AnApplicationBufferAtAnOddAddressGetsTheBindingsFrames) {
    for (auto format : {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE}) {
        ASSERT_EQ(pcm.open(mux_over_source(routing, 7)), 0);
        capture_params p;
        p.format = format;
        p.channels = 6;
        ASSERT_EQ(set_params(pcm.pcm, p), 0);
        // 2500 frames in blocks of 173 are 14 full blocks and a last one of 78 when no read comes
        // back short, so the blocks end at uneven places in the stream.
        const size_t frames = 2500, chunk = 173,
                     sample_bytes = format == SND_PCM_FORMAT_S16_LE ? 2 : 4;
        const size_t frame_bytes = 6 * sample_bytes;
        // One byte more than the frames need. The allocation itself is aligned for any basic type,
        // so starting at byte 1 gives an address that is odd for certain.
        std::vector<char> bytes(frames * frame_bytes + 1);
        for (size_t done = 0; done < frames;) {
            const snd_pcm_sframes_t got = snd_pcm_readi(
                pcm.pcm, bytes.data() + 1 + done * frame_bytes, std::min(chunk, frames - done));
            ASSERT_GT(got, 0) << snd_strerror(static_cast<int>(got));
            // snd_pcm_readi may return fewer frames than asked for, so the position advances by
            // what was really read. Zero counts as a failure above, as it would keep the loop
            // running without progress.
            done += static_cast<size_t>(got);
        }
        const std::string what = std::string(snd_pcm_format_name(format)) + " at an odd address";
        // The argument's value is not used; its type selects the sample width. The bytes are
        // copied into an aligned vector before use, because reading them in place would be the
        // very unaligned access this test is about, and then brought from little-endian to the
        // CPU's order.
        auto check = [&](auto sample) {
            std::vector<decltype(sample)> read(frames * 6);
            memcpy(read.data(), bytes.data() + 1, frames * frame_bytes);
            for (auto &x : read)
                x = in_little_endian(x);
            expect_model(read, binding0, 7, 6, 3, what.c_str());
        };
        if (format == SND_PCM_FORMAT_S16_LE)
            check(int16_t{});
        else
            check(int32_t{});
        pcm.close();
    }
}

TEST_F(Stream, ThirtyTwoChannelsReversedWithGains) {
    std::string block = "0 { ";
    std::vector<model_connection> model;
    for (int d = 0; d < 32; ++d) {
        // The gains cycle through -6.0, 0 and +6.0 dB with the destination number: destination 0
        // takes source 31 at -6.0 dB, destination 1 source 30 with no gain entry. The text is made
        // by dividing by ten and adding ".0", which is right only for whole decibels.
        const int tenths = (d % 3 - 1) * 60;
        block += std::to_string(d) + " { channel " + std::to_string(31 - d) +
                 (tenths ? " gain " + std::to_string(tenths / 10) + ".0" : "") + " } ";
        model.push_back({31 - d, d, tenths});
    }
    block += "}";
    for (auto format : {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE}) {
        ASSERT_EQ(pcm.open(mux_over_source(block, 32, 9)), 0);
        capture_params p;
        p.format = format;
        p.channels = 32;
        p.period = 1024;
        ASSERT_EQ(set_params(pcm.pcm, p), 0);
        if (format == SND_PCM_FORMAT_S16_LE) {
            std::vector<int16_t> frames;
            ASSERT_EQ(read_frames(pcm.pcm, p, 5000, frames, 1000), 0);
            expect_model(frames, model, 32, 32, 9, "S16");
        } else {
            std::vector<int32_t> frames;
            ASSERT_EQ(read_frames(pcm.pcm, p, 5000, frames, 1000), 0);
            expect_model(frames, model, 32, 32, 9, "S32");
        }
        pcm.close();
    }
}

/* Over wide slaves through libasound: a pair, eight and a whole frame out of 64, 128 and 256
 * channels, the last slave channel in each, with max_channels set to the slave's width. */
TEST_F(Stream, WideSlavesGiveTheBindingsFramesBitForBit) {
    for (unsigned slave : {64u, 128u, 256u})
        for (unsigned outputs : {2u, 8u, slave}) {
            std::string block = "0 { ";
            std::vector<model_connection> model;
            for (unsigned d = 0; d < outputs; ++d) {
                const int src = static_cast<int>((slave - 1 - d * 7) % slave);
                const int tenths = static_cast<int>(d % 3) * 30 - 30;
                block += std::to_string(d) + " { channel " + std::to_string(src) +
                         (tenths ? " gain " + std::to_string(tenths / 10) + ".0" : "") + " } ";
                model.push_back({src, static_cast<int>(d), tenths});
            }
            block += "}";
            const std::string definition =
                "max_channels " + std::to_string(slave) + "\n" + mux_over_source(block, slave, 5);
            for (auto format : {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE})
                for (auto access :
                     {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_NONINTERLEAVED}) {
                    const std::string what =
                        std::to_string(slave) + " -> " + std::to_string(outputs) + " " +
                        snd_pcm_format_name(format) + " " + snd_pcm_access_name(access);
                    ASSERT_EQ(pcm.open(definition), 0) << what;
                    capture_params p;
                    p.format = format;
                    p.access = access;
                    p.channels = outputs;
                    p.period = 512;
                    ASSERT_EQ(set_params(pcm.pcm, p), 0) << what;
                    if (format == SND_PCM_FORMAT_S16_LE) {
                        std::vector<int16_t> frames;
                        ASSERT_EQ(read_frames(pcm.pcm, p, 1500, frames, 331), 0) << what;
                        expect_model(frames, model, slave, outputs, 5, what.c_str());
                    } else {
                        std::vector<int32_t> frames;
                        ASSERT_EQ(read_frames(pcm.pcm, p, 1500, frames, 331), 0) << what;
                        expect_model(frames, model, slave, outputs, 5, what.c_str());
                    }
                    pcm.close();
                }
        }
}

/* ALSA's own route plugin with a unity table is the reference a user would compare with. */
TEST_F(Stream, UnityRoutingMatchesAlsaRouteByteForByte) {
    // Both devices get their own source from this one definition. The equal seed makes the two
    // streams carry the same samples, which the final comparison depends on.
    const std::string source_pcm =
        "pcm { type mux_test_source seed 11 channels_min 8 channels_max 8 }";
    const std::string source = "slave { " + source_pcm + " }\n";
    const std::string route = "pcm.route_ref { type route slave { " + source_pcm +
                              " channels 8 } ttable { 0 { 7 1.0 } 1 { 2 1.0 } 2 { 2 1.0 } "
                              "3 { 0 1.0 } } }\n";
    test_pcm reference;
    ASSERT_EQ(reference.open("type mux_alsa_plugin " + source +
                                 "bindings { 0 { 0 { channel 7 } 1 { channel 2 } 2 { channel 2 } "
                                 "3 { channel 0 } } }",
                             SND_PCM_STREAM_CAPTURE, route),
              0);
    test_pcm alsa_route;
    // The last argument names the device to open, so it is route_ref from the extra configuration
    // that is opened here; the null device is just there to fill the first argument.
    ASSERT_EQ(alsa_route.open("type null", SND_PCM_STREAM_CAPTURE, route, "route_ref"), 0);
    capture_params p;
    p.channels = 4;
    ASSERT_EQ(set_params(reference.pcm, p), 0);
    ASSERT_EQ(set_params(alsa_route.pcm, p), 0);
    std::vector<int16_t> ours, theirs;
    ASSERT_EQ(read_frames(reference.pcm, p, 4096, ours), 0);
    ASSERT_EQ(read_frames(alsa_route.pcm, p, 4096, theirs), 0);
    EXPECT_EQ(ours, theirs);
}

// The null device accepts practically any format, rate and channel count, so a refusal in the
// tests that use this must come from the layers above it.
const std::string null_mux = "type mux_alsa_plugin slave { pcm { type null } }\n"
                             "bindings { 0 { 0 { channel 0 } 1 { channel 1 } } }\n";

/* Formats are negotiated: the application side offers S16_LE and S32_LE only, so other
 * requests fail in hw_params itself (and plug can convert them). Rates cannot be constrained
 * through extplug and are refused at the prepare that hw_params runs, with the message. */
TEST_F(Stream, UnsupportedFormatsAndRatesAreRefusedAtParameterSetting) {
    const struct {
        snd_pcm_format_t format;
        unsigned rate;
        const char *error; /* nullptr: refused by the negotiation, before the module runs */
    } cases[] = {
        {SND_PCM_FORMAT_S24_LE, 48000, nullptr},
        {SND_PCM_FORMAT_S16_BE, 48000, nullptr},
        {SND_PCM_FORMAT_FLOAT_LE, 48000, nullptr},
        {SND_PCM_FORMAT_S16_LE, 22050,
         "Unsupported sample rate 22050 Hz. Supported sample rates are 48 kHz,      44.1 kHz, 32 "
         "kHz, "
         "16 kHz and 8 kHz"},
        {SND_PCM_FORMAT_S32_LE, 96000,
         "Unsupported sample rate 96000 Hz. Supported sample rates are 48 kHz,      44.1 kHz, 32 "
         "kHz, "
         "16 kHz and 8 kHz"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(pcm.open(null_mux), 0);
        clear_log();
        capture_params p;
        p.format = c.format;
        p.rate = c.rate;
        EXPECT_EQ(set_params(pcm.pcm, p), -EINVAL) << snd_pcm_format_name(c.format) << c.rate;
        EXPECT_EQ(log_at(LOG_ERR), c.error != nullptr ? std::vector<std::string>{c.error}
                                                      : std::vector<std::string>{});
        // The two debug lines come from the initialisation, one for each side of the module.
        // Finding them for a bad rate shows that the module ran and refused it; finding none for a
        // bad format shows that the negotiation ended before that.
        EXPECT_EQ(log_at(LOG_DEBUG).size(), c.error != nullptr ? 2u : 0u) << "Initialize lines";
        pcm.close();
    }
    for (unsigned rate : {48000u, 44100u, 32000u, 16000u, 8000u}) {
        ASSERT_EQ(pcm.open(null_mux), 0);
        capture_params p;
        p.rate = rate;
        EXPECT_EQ(set_params(pcm.pcm, p), 0) << rate;
        pcm.close();
    }
}

TEST_F(Stream, ARefineOffersExactlyTheTwoFormats) {
    ASSERT_EQ(pcm.open(null_mux), 0);
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    // Fills the parameters with everything the device could do and sets nothing, so the mask read
    // below is the full offer. The loop goes through the format numbers in ascending order, which
    // fixes the order of the expected names.
    ASSERT_EQ(snd_pcm_hw_params_any(pcm.pcm, hw), 0);
    snd_pcm_format_mask_t *mask;
    snd_pcm_format_mask_alloca(&mask);
    snd_pcm_hw_params_get_format_mask(hw, mask);
    std::vector<std::string> offered;
    for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f)
        if (snd_pcm_format_mask_test(mask, static_cast<snd_pcm_format_t>(f)))
            offered.push_back(snd_pcm_format_name(static_cast<snd_pcm_format_t>(f)));
    EXPECT_EQ(offered, (std::vector<std::string>{"S16_LE", "S32_LE"}));
}

/* plug in front of the module converts what the module does not take: the application gets
 * the module's routing in its own format. */
TEST_F(Stream, PlugConvertsOtherFormatsForTheModule) {
    const std::string more = "pcm.mux_under_plug { " + mux_over_source(routing, 6) + " }\n";
    for (snd_pcm_format_t format : {SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_FLOAT_LE}) {
        ASSERT_EQ(pcm.open("type plug slave.pcm mux_under_plug", SND_PCM_STREAM_CAPTURE, more), 0);
        capture_params p;
        p.format = format;
        p.channels = 6;
        ASSERT_EQ(set_params(pcm.pcm, p), 0) << snd_pcm_format_name(format);
        std::vector<int32_t> frames;
        // Both formats keep a sample in four bytes, so one 32-bit vector can take either and the
        // bits are interpreted below.
        ASSERT_EQ(read_frames(pcm.pcm, p, 300, frames), 0);
        std::vector<int32_t> slave(6);
        for (size_t f = 0; f < 300; ++f) {
            for (unsigned c = 0; c < 6; ++c)
                slave[c] = pattern_sample<int32_t>(3, f, c);
            // Expected values are computed at 32 bits, so the test also requires plug to choose
            // S32_LE for the module. With S16_LE the lower bits would be lost and the comparison
            // would fail.
            const auto expected = model_frame<int32_t>(binding0, slave.data(), 6, 6, multiplier_of);
            for (unsigned d = 0; d < 6; ++d) {
                const int32_t got = frames[f * 6 + d];
                // The shift keeps the sign, so an expected -256 becomes -1, and the whole 32-bit
                // container is compared, including its top byte.
                if (format == SND_PCM_FORMAT_S24_LE) /* the upper 24 bits, in the low ones */
                    ASSERT_EQ(got, expected[d] >> 8) << "frame " << f << " channel " << d;
                else { /* float: x / 2^31 */
                    // The float's bits arrived in an integer, and memcpy reinterprets them without
                    // breaking the aliasing rules. A float cannot hold all 32 bits of the sample,
                    // so the comparison allows the few units of rounding that ASSERT_FLOAT_EQ
                    // accepts.
                    float value;
                    memcpy(&value, &got, sizeof(value));
                    ASSERT_FLOAT_EQ(value, static_cast<float>(expected[d]) / 2147483648.0f)
                        << "frame " << f << " channel " << d;
                }
            }
        }
        pcm.close();
        /* Over a slave that has every format (null), plug still has the module convert
         * nothing it cannot write. */
        ASSERT_EQ(pcm.open("type plug slave.pcm mux_over_null", SND_PCM_STREAM_CAPTURE,
                           "pcm.mux_over_null { " + null_mux + " }\n"),
                  0);
        // The binding over the null device has just two destinations. No samples are read here: it
        // is enough that the parameters can be agreed on.
        p.channels = 2;
        EXPECT_EQ(set_params(pcm.pcm, p), 0) << "over null, " << snd_pcm_format_name(format);
        pcm.close();
    }
}

/* PipeWire opens ALSA devices non-blocking and without automatic conversions. */
TEST_F(Stream, OpensWithASoundServersFlagsWithEveryAccessType) {
    // With these flags a plug layer would not convert rate, channels or format, so the parameters
    // have to be ones the module takes itself: S16_LE at 48000 Hz, the defaults of capture_params,
    // with the six channels of the binding.
    const int mode = SND_PCM_NONBLOCK | SND_PCM_NO_AUTO_RESAMPLE | SND_PCM_NO_AUTO_CHANNELS |
                     SND_PCM_NO_AUTO_FORMAT;
    for (auto access : {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED,
                        SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_MMAP_NONINTERLEAVED}) {
        ASSERT_EQ(pcm.open(mux_over_source(routing, 6), SND_PCM_STREAM_CAPTURE, "", "test", mode),
                  0);
        capture_params p;
        p.access = access;
        p.channels = 6;
        ASSERT_EQ(set_params(pcm.pcm, p), 0) << snd_pcm_access_name(access);
        std::vector<int16_t> frames;
        ASSERT_EQ(read_frames(pcm.pcm, p, 500, frames), 0) << snd_pcm_access_name(access);
        expect_model<int16_t>(frames, binding0, 6, 6, 3, snd_pcm_access_name(access));
        pcm.close();
    }
}

void expect_monotonic_tstamps(snd_pcm_t *pcm, const char *when) {
    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    // Reads the parameters now installed on the device, so it must be called after the hardware
    // parameters were set successfully.
    ASSERT_EQ(snd_pcm_sw_params_current(pcm, sw), 0);
    snd_pcm_tstamp_t mode;
    snd_pcm_tstamp_type_t type;
    snd_pcm_sw_params_get_tstamp_mode(sw, &mode);
    snd_pcm_sw_params_get_tstamp_type(sw, &type);
    EXPECT_EQ(mode, SND_PCM_TSTAMP_ENABLE) << when;
    EXPECT_EQ(type, SND_PCM_TSTAMP_TYPE_MONOTONIC) << when;
}

TEST_F(Stream, PrepareInstallsMonotonicTimestampsOnceAndRechecksLaterParameters) {
    ASSERT_EQ(pcm.open(null_mux), 0);
    clear_log();
    capture_params p;
    ASSERT_EQ(set_params(pcm.pcm, p), 0);
    EXPECT_EQ(
        log_at(LOG_DEBUG),
        (std::vector<std::string>{
            "Initialize Tovren ALSA mux plugin, stream = CAPTURE, format = S16_LE, subformat = "
            "STD, rate = 48000, channels = 2",
            "Initialize Tovren ALSA mux plugin, slave_format = S16_LE, slave_subformat = STD, "
            "slave_channels = 2"}));
    expect_monotonic_tstamps(pcm.pcm, "first parameters");

    clear_log();
    // A second prepare with unchanged parameters must not initialise again. The whole log is
    // compared, not one level of it, so any further message would fail the test.
    ASSERT_EQ(snd_pcm_prepare(pcm.pcm), 0);
    EXPECT_EQ(captured_log(),
              (std::vector<log_line>{
                  {LOG_DEBUG, "Already initialized alsa plugin Tovren ALSA mux plugin"}}));

    /* New parameters after the first initialisation are checked again. */
    clear_log();
    // Only the rate differs from the accepted parameters. The same open device must now refuse
    // them, which shows that the "already initialized" state does not outlive a change of
    // parameters.
    p.rate = 22050;
    EXPECT_EQ(set_params(pcm.pcm, p), -EINVAL);
    EXPECT_EQ(log_at(LOG_ERR), std::vector<std::string>{
                                   "Unsupported sample rate 22050 Hz. Supported sample rates are "
                                   "48 kHz,      44.1 kHz, 32 kHz, 16 kHz and 8 kHz"});
    // The device is not reopened after the refusal: a failed attempt must leave it able to take
    // valid parameters, here with both format and rate changed from the first set.
    p.format = SND_PCM_FORMAT_S32_LE;
    p.rate = 16000;
    EXPECT_EQ(set_params(pcm.pcm, p), 0);
    /* hw_params reset the software parameters; the prepare after it sets them again. */
    expect_monotonic_tstamps(pcm.pcm, "second parameters");
}

} // namespace
