// SPDX-License-Identifier: LGPL-2.1-or-later
/* Mixes: outputs summed from several slave channels with their own gains and polarities, and
 * inverted plain connections. The routing pass against an exact model over a table of cases,
 * the trims added to each term, the switch between a mix and a plain binding, and the
 * refusals of the loader as libasound's open reports them. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <syslog.h>
#include <vector>

#include "lib_error_capture.h"
#include "fade_model.h"
#include "pcm_fixture.h"
#include "pcm_mux.h"
#include "source_pattern.h"
#include "stream_state.h"
#include "syslog_capture.h"

/* Allocations counted while `counting_allocations` is set, by standing in for glibc's malloc
 * (the sanitizers' builds keep their own allocator, and skip the count). */
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define MUX_COUNTS_ALLOCATIONS 1
// These are glibc's own entry points behind malloc, calloc and realloc. The replacements below
// forward to them, because calling the standard names there would only call the replacements
// again.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t n, size_t size);
extern "C" void *__libc_realloc(void *p, size_t size);
namespace {
// Neither variable is atomic. The flag is raised by one test around its loop of transfers, and the
// counter means something only between the reset there and the moment the flag drops.
bool counting_allocations = false;
unsigned long allocations = 0;
} // namespace
// A definition in the program takes precedence over the C library's, so calls from other
// libraries, and operator new through malloc, arrive here as well. The bool adds 0 or 1, which
// spares a branch. free is not replaced, since the memory still comes from glibc's allocator.
extern "C" void *malloc(size_t size) noexcept {
    allocations += counting_allocations;
    return __libc_malloc(size);
}
extern "C" void *calloc(size_t n, size_t size) noexcept {
    allocations += counting_allocations;
    return __libc_calloc(n, size);
}
// A realloc counts as one allocation even when the block could be resized in place, so growing a
// buffer during a transfer is noticed too.
extern "C" void *realloc(void *p, size_t size) noexcept {
    allocations += counting_allocations;
    return __libc_realloc(p, size);
}
#endif

namespace {

// The table is built on the first call and kept for the whole run. Its limits are given in whole
// dB, while gains are looked up in tenths, so -90 to 90 here covers arguments from -900 to 900.
// The model takes its multipliers from the plugin's own table: these tests check the summing and
// rounding, not the table's values.
uint32_t multiplier_of(int tenths) {
    static gain_table *table = plugin_gain_new_gain_table(-90, 90);
    return plugin_gain_tenthdB_to_multiplier(table, tenths);
}

struct model_term {
    int src;
    int gain_tenths;
    bool invert;
};

/* clamp(floor(sum of s * x * M / 65536)), exactly: each product fits 64 bits and is split by
 * floor division into whole units of 65536 and a remainder in 0..65535, which are summed
 * apart (no sum of 64 products of 32-bit samples fits 64 bits). */
template <typename S> S model_mix(const std::vector<model_term> &terms, const int64_t *frame) {
    // Both sums start at 0, so an output without terms gives 0, which is how the fade test expects
    // a binding's empty output to sound.
    int64_t units = 0, remainders = 0;
    for (const model_term &t : terms) {
        const int64_t p =
            (t.invert ? -1 : 1) * frame[t.src] * int64_t{multiplier_of(t.gain_tenths)};
        // Integer division truncates toward zero, so the negative branch rounds away from zero to
        // get the floor. For p = -1 it gives -(65536 / 65536) = -1, and the remainder below
        // becomes -1 + 65536 = 65535, never negative.
        const int64_t q = p >= 0 ? p / 65536 : -((-p + 65535) / 65536);
        units += q;
        remainders += p - q * 65536;
    }
    // The remainders are not negative, so this division is a floor as well, and the sum is rounded
    // down once for the whole mix instead of once per term.
    const int64_t y = units + remainders / 65536;
    return static_cast<S>(
        std::clamp<int64_t>(y, std::numeric_limits<S>::min(), std::numeric_limits<S>::max()));
}

// The two 24-bit formats differ in storage: S24_3LE packs a sample in 3 bytes, while S24_LE puts
// it in 4 with an unused top byte.
const snd_pcm_format_t every_slave_format[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_3LE,
                                               SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S32_LE};

/* Which samples the slave holds: random values with the extremes often among them, or every
 * sample at one extreme. */
enum class samples { mixed, all_max, all_min };

struct mix_case {
    const char *name;
    unsigned slave_channels;
    /* Output channels: each a mix of these terms (one plain connection when `plain`). */
    std::vector<std::vector<model_term>> outputs;
    // With plain set, only the first term of each output is used, and it is written as a
    // connection without a mix.
    bool plain = false;
    samples fill = samples::mixed;
};

// The gain always gets a decimal point, because the loader refuses an integer there: "gain -6" is
// among the refusals below. 0 tenths becomes "0.0" and -60 becomes "-6.0".
std::string gain_text(int tenths) {
    char text[32];
    snprintf(text, sizeof(text), "%.1f", tenths / 10.0);
    return text;
}

// The same text is valid inside a mix and as a plain connection, which lets bindings_of use it for
// both. Without inversion the key is left out, so its default is exercised too.
std::string term_text(const model_term &t) {
    return "{ channel " + std::to_string(t.src) + " gain " + gain_text(t.gain_tenths) +
           (t.invert ? " invert true" : "") + " } ";
}

// Writes a case as binding 0 in the configuration's syntax. The first output of "one term" becomes
// "0 { mix [ { channel 2 gain -6.0 } ] } ". Output numbers are positions in the vector, which is
// also how check_case indexes the model.
std::string bindings_of(const mix_case &c) {
    std::string text = "{ 0 { ";
    for (size_t d = 0; d < c.outputs.size(); ++d) {
        if (c.plain) {
            const std::string term = term_text(c.outputs[d][0]);
            text += std::to_string(d) + " " + term;
            continue;
        }
        text += std::to_string(d) + " { mix [ ";
        for (const model_term &t : c.outputs[d])
            text += term_text(t);
        text += "] } ";
    }
    return text + "} }";
}

// Both gain limits are included: -900 to 900 gives 1801 values, and equal limits give a fixed
// gain. A channel may be drawn more than once. The braces around the term fix the order of the
// three draws, so a seed gives the same terms with any compiler.
std::vector<model_term> random_terms(std::mt19937 &rng, unsigned n, unsigned slave_channels,
                                     int lowest, int highest) {
    std::vector<model_term> terms;
    for (unsigned t = 0; t < n; ++t)
        terms.push_back({static_cast<int>(rng() % slave_channels),
                         lowest + static_cast<int>(rng() % (highest - lowest + 1)),
                         rng() % 2 == 0});
    return terms;
}

// The seed is fixed and one generator runs through the whole table. Adding or moving a case that
// draws random terms changes the terms of the random cases after it.
std::vector<mix_case> mix_cases() {
    std::mt19937 rng(31);
    std::vector<mix_case> cases;
    cases.push_back({"one term", 4, {{{2, -60, false}}, {{1, 0, false}}, {{3, 61, false}}}});
    cases.push_back({"one inverted term", 4, {{{2, -60, true}}, {{0, 0, true}}}});
    cases.push_back({"inverted plain connections", 4, {{{1, 0, true}}, {{3, -35, true}}}, true});
    cases.push_back({"inverted full-scale negative samples",
                     2,
                     {{{0, 0, true}}, {{1, 0, true}}},
                     true,
                     samples::all_min});
    cases.push_back(
        {"two terms", 3, {random_terms(rng, 2, 3, -120, 60), {{0, -60, false}, {1, -60, false}}}});
    // The sum must be exactly 0 although the products have fractions. With a product of 1.5 units,
    // rounding each term down would give 1 + (-2) = -1; the model adds the remainders 32768 +
    // 32768, which make up the missing unit.
    cases.push_back({"opposite terms cancel",
                     2,
                     {{{0, -60, false}, {0, -60, true}}, {{1, 45, true}, {1, 45, false}}}});
    // Two terms at unity gain can pass the sample range: 32767 + 32767 = 65534 has to be clamped
    // to 32767, and the difference can overshoot in the same way.
    cases.push_back({"mid and side decoded",
                     2,
                     {{{0, 0, false}, {1, 0, false}}, {{0, 0, false}, {1, 0, true}}}});
    // 64 is the largest number of terms the loader accepts. The second output draws its gains from
    // the whole range of the table, so very quiet and very loud terms meet in one sum.
    cases.push_back(
        {"64 terms", 8, {random_terms(rng, 64, 8, -90, 0), random_terms(rng, 64, 8, -900, 900)}});
    cases.push_back({"16 terms over frames of 16 channels",
                     16,
                     {random_terms(rng, 16, 16, -120, 30), random_terms(rng, 5, 16, -60, 0)}});
    cases.push_back({"16 terms over frames of 32 channels",
                     32,
                     {random_terms(rng, 16, 32, -120, 30),
                      random_terms(rng, 16, 16, -60, 0),
                      {{31, 0, false}, {0, 0, true}}}});
    cases.push_back({"terms spread over a wide device's 128 channels",
                     128,
                     {random_terms(rng, 16, 128, -120, 30),
                      {{127, -60, false}, {0, -60, true}},
                      {{64, 0, false}, {65, 0, false}, {66, -35, true}}}});
    cases.push_back(
        {"a mix of the last channels of 256", 256, {{{255, 0, false}, {254, -60, true}}}});
    cases.push_back({"a stereo pair folded to mono, and differenced",
                     2,
                     {{{0, -60, false}, {1, -60, false}}, {{0, -35, false}, {1, 17, true}}}});
    // The first output reads channel 5 twice with different gains, and the second lists its
    // channels in descending order, so the result must not depend on sources being distinct or
    // sorted.
    cases.push_back({"terms within a few channels of wide frames",
                     20,
                     {{{5, -60, false}, {6, -60, true}, {8, 20, false}, {5, 0, false}},
                      {{19, -60, false}, {18, -35, false}},
                      {{0, 0, false}, {1, -60, true}, {2, 0, false}, {3, -6, true}}}});
    cases.push_back({"64 terms at the highest gain, saturating upwards",
                     8,
                     {random_terms(rng, 64, 8, 900, 900)},
                     false,
                     samples::all_max});
    // At 90 dB the factor is about 31623, so a 32-bit sample at the minimum gives a product near
    // -4.45e18. Three of these already pass the int64_t range, which is why neither the plugin nor
    // the model can sum whole products in 64 bits.
    cases.push_back({"64 terms at the highest gain, saturating downwards",
                     8,
                     {std::vector<model_term>(64, {5, 900, false})},
                     false,
                     samples::all_min});
    // Turning the sign of the lowest sample gives a positive product, so this case saturates at
    // the top although every slave sample is at the bottom.
    cases.push_back({"64 inverted terms at the highest gain",
                     8,
                     {std::vector<model_term>(64, {3, 900, true})},
                     false,
                     samples::all_min});
    return cases;
}

/* The slave's samples, as values of its own width. */
int64_t slave_sample(std::mt19937 &rng, samples fill, unsigned width) {
    // The range is that of the slave's significant bits: at a width of 24 it is -8388608 to
    // 8388607, also where the sample is stored in 4 bytes.
    const int64_t max = (int64_t{1} << (width - 1)) - 1, min = -max - 1;
    if (fill == samples::all_max)
        return max;
    if (fill == samples::all_min)
        return min;
    // About half of the samples sit at one of the extremes, where clamping and sign handling
    // matter, and the rest are spread over the whole range.
    switch (rng() % 4) {
    case 0:
        return max;
    case 1:
        return min;
    default:
        // The shifts keep the top bits of a 32-bit draw, as many as the width, and the subtraction
        // centres them. At 24 bits, the draw 0xFFFFFFFF becomes 16777215, and less 8388608 that is
        // 8388607.
        return static_cast<int64_t>(uint64_t{rng()} << 32 >> (64 - width)) - (max + 1);
    }
}

/* Drives the transfer as libasound would, with the bindings loaded and the mix room reserved as
 * the open does. */
struct direct_instance {
    mux_private_data *data = pcm_mux_alsa_plugin_new_private_data();
    snd_pcm_extplug_t ext{};

    // The table has the same limits as the one in multiplier_of, so the plugin and the model use
    // equal multipliers and clamp trims at the same ends.
    direct_instance() {
        data->gain_table = plugin_gain_new_gain_table(-90, 90);
        ext.private_data = data;
    }
    ~direct_instance() { pcm_mux_alsa_plugin_free_private_data(data); }
    /* Trims for n outputs, as the open makes them with a trim element. */
    void make_trims(unsigned n) {
        // calloc leaves each trim at 0, which changes no gain. The count has to match the array,
        // and an instance on which this is not called has no trims set up here.
        data->trims = static_cast<int32_t *>(calloc(n, sizeof(int32_t)));
        data->n_trims = n;
    }
    // Replaces any earlier bindings and returns false if the text does not parse or the loader
    // refuses it. The block is put behind the key "bindings", because the loader is given the node
    // below that key.
    bool load(const std::string &block) {
        plugin_bindings_free_binding_list(data->bindings);
        data->bindings = plugin_bindings_new_binding_list();
        auto config = parse_config("bindings " + block);
        if (!config || !plugin_bindings_load(child(config.get(), "bindings"), data->gain_table,
                                             &data->bindings))
            return false;
        // The room belongs to the current stream state and depends on the bindings, so it is
        // reserved after loading. A test that puts in another stream state has to reserve again.
        mux::reserve_mixes(*data->stream, data->bindings);
        return true;
    }
};

// S has to be the sample type of the format passed with it, since the output buffer is allocated,
// described to the transfer and read back as S.
template <typename S> void check_case(const mix_case &c, snd_pcm_format_t format) {
    direct_instance instance;
    const std::string block = bindings_of(c);
    ASSERT_TRUE(instance.load(block)) << block;
    const unsigned n_dst = static_cast<unsigned>(c.outputs.size()), n_src = c.slave_channels;
    // An odd number of frames leaves a remainder for any loop that works in blocks of a power of
    // two, so the end of the buffer is checked together with its body.
    const size_t frames = 251;
    std::mt19937 rng(7);
    // One instance goes through the eight combinations of slave format and layout without a
    // restart. A routing kept from the previous pass in spite of a changed format would show as a
    // mismatch.
    for (snd_pcm_format_t slave_format : every_slave_format)
        for (bool planar : {false, true}) {
            instance.ext.format = format;
            instance.ext.channels = n_dst;
            instance.ext.slave_channels = n_src;
            instance.ext.slave_format = slave_format;
            // Bytes is the storage size and width the number of significant bits. For S24_LE they
            // are 4 bytes and 24 bits, so neither can be worked out from the other.
            const unsigned bytes =
                static_cast<unsigned>(snd_pcm_format_physical_width(slave_format)) / 8;
            const unsigned width = static_cast<unsigned>(snd_pcm_format_width(slave_format));
            std::vector<int64_t> values(frames * n_src);
            std::vector<unsigned char> slave(frames * n_src * bytes);
            for (size_t f = 0; f < frames; ++f)
                for (unsigned ch = 0; ch < n_src; ++ch) {
                    const int64_t v = values[f * n_src + ch] = slave_sample(rng, c.fill, width);
                    const size_t at = planar ? (ch * frames + f) * bytes : (f * n_src + ch) * bytes;
                    // Samples are written byte by byte, lowest first, whatever the host's order.
                    // The fourth byte of S24_LE gets random bits, so a transfer that takes it for
                    // part of the sample fails.
                    for (unsigned b = 0; b < bytes; ++b)
                        slave[at + b] = static_cast<unsigned char>(
                            b < width / 8 ? static_cast<uint64_t>(v) >> (8 * b) : rng());
                }
            // An area's first and step are in bits. In the planar layout each channel has its own
            // base address and the step is one sample; interleaved channels share the base, start
            // at their own offset and step over a whole frame.
            std::vector<snd_pcm_channel_area_t> src_areas(n_src), dst_areas(n_dst);
            for (unsigned ch = 0; ch < n_src; ++ch)
                src_areas[ch] =
                    planar
                        ? snd_pcm_channel_area_t{slave.data() + ch * frames * bytes, 0, 8 * bytes}
                        : snd_pcm_channel_area_t{slave.data(), 8 * bytes * ch, 8 * bytes * n_src};
            // The buffer starts with a fixed pattern instead of zeros, so an output that the
            // transfer leaves unwritten is not mistaken for silence.
            std::vector<S> out(frames * n_dst, S(0x5A5A));
            const unsigned bits = 8 * sizeof(S);
            for (unsigned d = 0; d < n_dst; ++d)
                dst_areas[d] = planar ? snd_pcm_channel_area_t{out.data() + d * frames, 0, bits}
                                      : snd_pcm_channel_area_t{out.data(), bits * d, bits * n_dst};
            ASSERT_EQ(pcm_mux_alsa_plugin_transfer(&instance.ext, dst_areas.data(), 0,
                                                   src_areas.data(), 0, frames),
                      static_cast<snd_pcm_sframes_t>(frames));
            std::vector<int64_t> frame(n_src);
            for (size_t f = 0; f < frames; ++f) {
                for (unsigned ch = 0; ch < n_src; ++ch) {
                    const int64_t v = values[f * n_src + ch];
                    // The model works on samples already brought to the application's width.
                    // Widening multiplies, since shifting a negative value left is not portable;
                    // narrowing uses an arithmetic shift, which rounds down: -1 at 32 bits stays
                    // -1 at 16.
                    frame[ch] =
                        bits >= width ? v * (int64_t{1} << (bits - width)) : v >> (width - bits);
                }
                for (unsigned d = 0; d < n_dst; ++d) {
                    const S got =
                        in_little_endian(planar ? out[d * frames + f] : out[f * n_dst + d]);
                    // The first mismatch ends only this call of check_case, so the remaining cases
                    // still run. The message carries the binding text, with which the case can be
                    // repeated alone.
                    ASSERT_EQ(got, model_mix<S>(c.outputs[d], frame.data()))
                        << c.name << ": " << snd_pcm_format_name(slave_format) << " -> "
                        << snd_pcm_format_name(format) << (planar ? " planar" : " interleaved")
                        << " frame " << f << " output " << d << "\n"
                        << block;
                }
            }
        }
}

// Each case is loaded afresh for each application width, and check_case runs it over the slave
// formats and both layouts.
TEST(MixRouting, EveryCaseMatchesTheExactModelInBothApplicationFormats) {
    for (const mix_case &c : mix_cases()) {
        check_case<int16_t>(c, SND_PCM_FORMAT_S16_LE);
        check_case<int32_t>(c, SND_PCM_FORMAT_S32_LE);
    }
}

/* The inverted copy of the most negative sample saturates to the most positive one. */
TEST(MixRouting, InvertedFullScaleNegativeSampleGivesTheHighestValue) {
    const std::vector<model_term> inverted = {{0, 0, true}};
    // This checks the model and not the plugin: -(-32768) = 32768 is one more than an int16_t
    // holds, and the clamp has to bring it back to 32767. The routing tests rest on the model
    // being right here.
    const int64_t lowest16 = INT16_MIN, lowest32 = INT32_MIN;
    EXPECT_EQ(model_mix<int16_t>(inverted, &lowest16), INT16_MAX);
    EXPECT_EQ(model_mix<int32_t>(inverted, &lowest32), INT32_MAX);
}

/* One term that is not inverted is routed as the plain connection: the same lane. */
TEST(MixRouting, OneTermIsPlannedAsThePlainConnection) {
    direct_instance instance;
    // Outputs 0 and 1 say the same thing as a mix and as a plain connection. Output 2 writes its
    // mix as a compound with the key "a" instead of an array, which the loader also accepts.
    ASSERT_TRUE(instance.load("{ 0 { 0 { mix [ { channel 1 gain -6.0 } ] } 1 { channel 1 gain "
                              "-6.0 } 2 { mix { a { channel 0 } } } } }"));
    // The mix plan gets its room before the route plan is made, because make_route_plan is handed
    // it to fill and is not expected to create it.
    mux::mix_plan mixes;
    mux::reserve_mix_plan(mixes, instance.data->bindings);
    const mux::route_plan plan =
        mux::make_route_plan(instance.data->bindings[0]->connections, instance.data->gain_table, 3,
                             2, SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S16_LE, nullptr, &mixes);
    // No mix lane may be in use, although two of the three outputs were written as mixes.
    EXPECT_EQ(mixes.n_lanes, 0u);
    EXPECT_EQ(plan.lanes[0].rule, plan.lanes[1].rule);
    EXPECT_EQ(plan.lanes[0].multiplier, plan.lanes[1].multiplier);
    EXPECT_EQ(plan.lanes[0].src, 1u);
    // Unity gain between equal formats needs no multiplication, so the lane is a plain copy even
    // though it comes from a mix.
    EXPECT_EQ(plan.lanes[2].rule, mux::lane::copy);
}

/* A trim adds to every term's gain, clamped to the table's range, with one rounding. */
TEST(MixRouting, TrimsAddToEveryTermAndClampToTheRange) {
    direct_instance instance;
    ASSERT_TRUE(instance.load("{ 0 { 0 { mix [ { channel 0 gain -6.0 } { channel 1 gain 88.0 "
                              "invert true } ] } 1 { channel 1 invert on } } }"));
    instance.ext.format = instance.ext.slave_format = SND_PCM_FORMAT_S32_LE;
    instance.ext.channels = instance.ext.slave_channels = 2;
    instance.make_trims(2);
    // The trim of 3.5 dB turns the first term's -6.0 dB into -2.5 dB. The second would reach 88.0
    // + 3.5 = 91.5 dB and is held at 90.0, so the two terms of one output are clamped separately.
    instance.data->trims[0] = 35;
    instance.data->trims[1] = -20;
    // Two interleaved frames of two channels. The second holds the lowest 32-bit sample on channel
    // 0, so the trimmed mix is also tried at the edge of the range.
    const int64_t slave[] = {123456789, -1000, -2147483648LL, 7777};
    std::vector<int32_t> in(std::begin(slave), std::end(slave)), out(4);
    for (int32_t &x : in)
        x = in_little_endian(x);
    const snd_pcm_channel_area_t src[] = {{in.data(), 0, 64}, {in.data(), 32, 64}};
    const snd_pcm_channel_area_t dst[] = {{out.data(), 0, 64}, {out.data(), 32, 64}};
    ASSERT_EQ(pcm_mux_alsa_plugin_transfer(&instance.ext, dst, 0, src, 0, 2), 2);
    for (unsigned f = 0; f < 2; ++f) {
        EXPECT_EQ(in_little_endian(out[2 * f]),
                  model_mix<int32_t>({{0, -25, false}, {1, 900, true}}, &slave[2 * f]));
        // Trims work on a plain inverted connection in the same way: unity gain with a trim of
        // -2.0 dB is one inverted term at -20 tenths.
        EXPECT_EQ(in_little_endian(out[2 * f + 1]),
                  model_mix<int32_t>({{1, -20, true}}, &slave[2 * f]));
    }
}

/* A mix binding and a plain one, switched while the stream runs, with and without a fade:
 * blocks after the switch (and after the fade) are exactly the new binding's. */
TEST(MixRouting, SwitchingBetweenAMixAndAPlainBindingRoutesEach) {
    for (int fade_ms : {0, 5}) {
        direct_instance instance;
        ASSERT_TRUE(instance.load("{ 0 { 0 { mix [ { channel 0 gain -6.0 } { channel 1 gain "
                                  "-6.0 } { channel 2 invert yes } ] } } 1 { 0 { channel 2 } } }"));
        // The stream state is replaced to set the fade length, and the mix room that load reserved
        // goes with the old state. It is reserved again below, before the restart and the first
        // transfer.
        mux::free_stream_state(instance.data->stream);
        instance.data->stream =
            mux::new_stream_state(static_cast<unsigned>(fade_ms), mux::fade_curve::linear);
        mux::reserve_mixes(*instance.data->stream, instance.data->bindings);
        mux::restart_stream(*instance.data->stream, 48000);
        instance.ext.format = instance.ext.slave_format = SND_PCM_FORMAT_S16_LE;
        instance.ext.channels = 1;
        instance.ext.slave_channels = 3;
        // A fade of 5 ms at 48 kHz takes 240 frames, so it is over well within one block of 1000
        // and the second block shows the selected binding alone.
        const size_t frames = 1000;
        std::vector<int16_t> in(3 * frames), out(frames);
        std::mt19937 rng(3);
        for (int16_t &x : in)
            x = static_cast<int16_t>(rng());
        const snd_pcm_channel_area_t src[] = {
            {in.data(), 0, 48}, {in.data(), 16, 48}, {in.data(), 32, 48}};
        const snd_pcm_channel_area_t dst[] = {{out.data(), 0, 16}};
        for (long selected : {0L, 1L, 0L, 1L}) {
            instance.data->selected_binding = selected;
            /* The fade, if any, runs over the first block; the second shows the binding. */
            for (int block = 0; block < 2; ++block)
                ASSERT_EQ(pcm_mux_alsa_plugin_transfer(&instance.ext, dst, 0, src, 0, frames),
                          static_cast<snd_pcm_sframes_t>(frames));
            for (size_t f = 0; f < frames; ++f) {
                const int64_t frame[] = {in_little_endian(in[3 * f]),
                                         in_little_endian(in[3 * f + 1]),
                                         in_little_endian(in[3 * f + 2])};
                // Binding 1 is a unity connection between equal formats, so its output must be
                // channel 2 unchanged. Binding 0 goes through the model.
                const int16_t expected =
                    selected == 0 ? model_mix<int16_t>(
                                        {{0, -60, false}, {1, -60, false}, {2, 0, true}}, frame)
                                  : static_cast<int16_t>(frame[2]);
                ASSERT_EQ(in_little_endian(out[f]), expected)
                    << "fade " << fade_ms << " ms, binding " << selected << ", frame " << f;
            }
        }
    }
}

/* Fades to and from bindings with mixes: every frame of the fade is the blend of what the two
 * bindings route, each by the exact rule, so the old plan keeps its mix terms while the new one
 * is made beside it (also between two bindings that both mix). Blocks shorter than the fade
 * and a change during a fade (taken when it ends) included. */
TEST(MixRouting, FadesBlendTheExactRoutingsOfBothBindings) {
    const char *const block =
        "{ 0 { 0 { mix [ { channel 0 gain -6.0 } { channel 1 gain -6.0 } ] }"
        "      1 { mix [ { channel 2 gain 6.0 invert true } { channel 0 } ] } }"
        "  1 { 0 { channel 2 gain -3.0 }"
        "      1 { mix [ { channel 0 gain 3.0 } { channel 1 gain -6.0 invert "
        "on } { channel 2 } ] } }"
        "  2 { 0 { channel 1 invert true } 1 { } } }";
    // The same three bindings as in the text above, indexed by binding and then by output. The two
    // have to be edited together. The last output has no terms and is silent.
    const std::vector<std::vector<std::vector<model_term>>> bindings = {
        {{{0, -60, false}, {1, -60, false}}, {{2, 60, true}, {0, 0, false}}},
        {{{2, -30, false}}, {{0, 30, false}, {1, -60, true}, {2, 0, false}}},
        {{{1, 0, true}}, {}}};
    // One selected binding and one length for each block. The fade that starts with block 1 is 192
    // frames long, so it covers blocks 1 and 2 (190 frames) and the first two frames of block 3.
    // Block 3 asks for binding 2 while that fade still runs, and the model, which looks at the
    // value at the start of a block, stays with binding 1 until block 4 asks for 0.
    const std::vector<long> values = {0, 1, 1, 2, 0, 0, 1, 1, 1};
    const std::vector<size_t> blocks = {100, 100, 90, 250, 60, 300, 30, 300, 50};
    const unsigned ms = 4, rate = 48000, length = mux::fade_frames(rate, ms);
    for (mux::fade_curve curve : {mux::fade_curve::linear, mux::fade_curve::equal_power})
        for (bool wide : {false, true}) {
            direct_instance instance;
            ASSERT_TRUE(instance.load(block));
            mux::free_stream_state(instance.data->stream);
            instance.data->stream = mux::new_stream_state(ms, curve);
            mux::reserve_mixes(*instance.data->stream, instance.data->bindings);
            mux::restart_stream(*instance.data->stream, rate);
            instance.ext.format = instance.ext.slave_format =
                wide ? SND_PCM_FORMAT_S32_LE : SND_PCM_FORMAT_S16_LE;
            instance.ext.channels = 2;
            instance.ext.slave_channels = 3;
            const unsigned bytes = wide ? 4 : 2, bits = 8 * bytes;
            size_t total = 0;
            for (size_t n : blocks)
                total += n;
            std::mt19937 rng(11);
            std::vector<int64_t> values_in(3 * total);
            std::vector<unsigned char> in(3 * total * bytes), out(2 * total * bytes, 0x5A);
            for (size_t k = 0; k < values_in.size(); ++k) {
                const int64_t v = values_in[k] = slave_sample(rng, samples::mixed, bits);
                for (unsigned b = 0; b < bytes; ++b)
                    in[k * bytes + b] =
                        static_cast<unsigned char>(static_cast<uint64_t>(v) >> (8 * b));
            }
            const snd_pcm_channel_area_t src[] = {{in.data(), 0, 3 * bits},
                                                  {in.data(), bits, 3 * bits},
                                                  {in.data(), 2 * bits, 3 * bits}};
            const snd_pcm_channel_area_t dst[] = {{out.data(), 0, 2 * bits},
                                                  {out.data(), bits, 2 * bits}};
            size_t at = 0;
            for (size_t b = 0; b < blocks.size(); ++b) {
                instance.data->selected_binding = values[b];
                // The areas stay the same and the offset moves on, for source and destination
                // alike, so the blocks form one continuous stream in a single buffer.
                ASSERT_EQ(pcm_mux_alsa_plugin_transfer(&instance.ext, dst, at, src, at, blocks[b]),
                          static_cast<snd_pcm_sframes_t>(blocks[b]));
                at += blocks[b];
            }
            /* The fade's course: a value that names another binding starts one at the first
             * frame of its block, except in the first block; values are read between fades. */
            long current = 0, from = -1;
            unsigned position = 0;
            size_t frame = 0;
            for (size_t b = 0; b < blocks.size(); ++b) {
                if (from < 0 && values[b] != current) {
                    // The first block has nothing to fade from, so a binding named there would be
                    // taken at once.
                    if (b > 0)
                        from = current, position = 0;
                    current = values[b];
                }
                for (size_t f = 0; f < blocks[b]; ++f, ++frame) {
                    const int64_t *x = &values_in[3 * frame];
                    for (unsigned d = 0; d < 2; ++d) {
                        int64_t expected;
                        // Each side is rounded and clamped to the sample width before the blend.
                        // Blending the raw sums and clamping afterwards would give other values
                        // wherever one side saturates.
                        const auto now = [&](long binding) {
                            return wide ? int64_t{model_mix<int32_t>(bindings[binding][d], x)}
                                        : int64_t{model_mix<int16_t>(bindings[binding][d], x)};
                        };
                        if (from < 0)
                            expected = now(current);
                        else if (wide)
                            expected = model_blend<int32_t>(static_cast<int32_t>(now(from)),
                                                            static_cast<int32_t>(now(current)),
                                                            model_weights(curve, position, length));
                        else
                            expected = model_blend<int16_t>(static_cast<int16_t>(now(from)),
                                                            static_cast<int16_t>(now(current)),
                                                            model_weights(curve, position, length));
                        int64_t got = 0;
                        for (unsigned k = 0; k < bytes; ++k)
                            got |= int64_t{out[(2 * frame + d) * bytes + k]} << (8 * k);
                        // The bytes were put together as an unsigned number, so the cast to the
                        // sample's type is what restores the sign: 0xFFFF becomes -1 at 16 bits.
                        got = wide ? int64_t{static_cast<int32_t>(got)}
                                   : int64_t{static_cast<int16_t>(got)};
                        ASSERT_EQ(got, expected)
                            << (wide ? "S32" : "S16") << ", curve " << static_cast<int>(curve)
                            << ": frame " << frame << " output " << d << ", binding " << current
                            << (from >= 0 ? " fading from " + std::to_string(from) : "");
                    }
                    // The position moves once per frame, after both outputs have been checked, so
                    // they share one pair of weights. It runs from 0 to length - 1, and the next
                    // frame is the new binding alone.
                    if (from >= 0 && ++position == length)
                        from = -1;
                }
            }
        }
}

/* Through libasound with the test source: an order set with set_chmap moves mixed outputs as
 * it moves plain ones, each still summed by the exact rule, in both application formats and
 * both access types. */
template <typename S> void check_reordered_mixes(snd_pcm_format_t format, snd_pcm_access_t access) {
    // The map gives outputs 0, 1 and 2 the positions FL, FR and FC. The gains of -6.0 need the
    // min_dB of -6: a lower limit on the range is what the loader checks them against.
    test_pcm pcm;
    ASSERT_EQ(pcm.open("type mux_alsa_plugin chmap \"FL,FR,FC\" min_dB -6 slave { pcm { type "
                       "mux_test_source seed 4 channels_min 4 channels_max 4 } } bindings { 0 { "
                       "0 { mix [ { channel 0 gain -6.0 } { channel 1 gain -6.0 } ] } "
                       "1 { mix [ { channel 2 } { channel 3 invert true } ] } "
                       "2 { channel 3 invert true } } }"),
              0);
    capture_params p;
    p.channels = 3;
    p.format = format;
    p.access = access;
    ASSERT_EQ(set_params(pcm.pcm, p), 0);
    // The parsed map is allocated for the caller, who has to free it. It asks for the same three
    // positions in another order, and is set after the parameters and before the first read.
    snd_pcm_chmap_t *order = snd_pcm_chmap_parse_string("FC,FL,FR");
    ASSERT_EQ(snd_pcm_set_chmap(pcm.pcm, order), 0);
    free(order);
    std::vector<S> frames;
    ASSERT_EQ(read_frames(pcm.pcm, p, 600, frames), 0);
    const std::vector<std::vector<model_term>> outputs = {
        {{0, -60, false}, {1, -60, false}}, {{2, 0, false}, {3, 0, true}}, {{3, 0, true}}};
    // For each channel as the application receives it, the output of the binding that it carries.
    // FC comes first and is output 2; the inverted channel 3 therefore moves to the front.
    const unsigned delivered[] = {2, 0, 1}; /* FC, FL, FR */
    for (size_t f = 0; f < 600; ++f) {
        int64_t slave[4];
        for (unsigned c = 0; c < 4; ++c)
            slave[c] = pattern_sample<S>(4, f, c);
        for (unsigned d = 0; d < 3; ++d)
            ASSERT_EQ(frames[f * 3 + d], model_mix<S>(outputs[delivered[d]], slave))
                << snd_pcm_format_name(format) << " " << snd_pcm_access_name(access) << ": frame "
                << f << " channel " << d;
    }
}

// Non-interleaved reads take a separate buffer for each channel, so the reordering is checked both
// as offsets within a frame and as a choice of buffers.
TEST(MixRouting, AChannelOrderMovesMixedOutputsLikePlainOnes) {
    for (snd_pcm_access_t access :
         {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED}) {
        check_reordered_mixes<int16_t>(SND_PCM_FORMAT_S16_LE, access);
        check_reordered_mixes<int32_t>(SND_PCM_FORMAT_S32_LE, access);
    }
}

/* The transfer allocates nothing, whatever it has to plan: switches between bindings with mixes
 * and plain ones, trims changed under a mix, fades between them, in both layouts and widths,
 * from the first block on. */
TEST(MixRouting, TheTransferAllocatesNothing) {
#ifndef MUX_COUNTS_ALLOCATIONS
    // Without the replaced allocator the counter would stay at 0 and the check would pass without
    // testing anything, so the test is skipped instead.
    GTEST_SKIP() << "allocations are not counted in this build";
#else
    for (bool planar : {false, true})
        for (bool wide : {false, true}) {
            direct_instance instance;
            std::string terms;
            // Builds the largest mix allowed, 64 terms over three channels, with every fifth one
            // inverted. It is the longest plan that the reserved room has to hold for an output.
            for (int t = 0; t < 64; ++t) {
                terms += "{ channel ";
                terms += std::to_string(t % 3);
                terms += t % 5 == 0 ? " gain -6.0 invert true } " : " gain -6.0 } ";
            }
            ASSERT_TRUE(instance.load(
                "{ 0 { 0 { mix [ " + terms +
                "] } 1 { mix [ { channel 1 } { channel 2 invert true } ] } }"
                "  1 { 0 { channel 2 invert true } 1 { channel 0 gain -3.0 } }"
                "  2 { 0 { mix [ { channel 0 gain 6.0 } { channel 1 gain 6.0 } ] } 1 { } } }"));
            mux::free_stream_state(instance.data->stream);
            // 2 ms at 48 kHz are 96 frames, so a fade starts and ends within a block of 200, and
            // planning, blending and the return to plain routing all fall inside counted calls.
            instance.data->stream = mux::new_stream_state(2, mux::fade_curve::equal_power);
            mux::reserve_mixes(*instance.data->stream, instance.data->bindings);
            instance.ext.format = instance.ext.slave_format =
                wide ? SND_PCM_FORMAT_S32_LE : SND_PCM_FORMAT_S16_LE;
            instance.ext.channels = 2;
            instance.ext.slave_channels = 3;
            instance.ext.rate = 48000;
            pcm_mux_alsa_plugin_restart_stream(&instance.ext); /* the storage a prepare makes */
            // This goes through the counted calloc, which does no harm here because the flag is
            // still down.
            instance.make_trims(2);
            const unsigned bits = wide ? 32 : 16;
            const size_t frames = 200;
            std::vector<unsigned char> in(3 * frames * bits / 8, 0x35), out(2 * frames * bits / 8);
            snd_pcm_channel_area_t src[3], dst[2];
            for (unsigned c = 0; c < 3; ++c)
                src[c] = planar ? snd_pcm_channel_area_t{in.data() + c * frames * bits / 8, 0, bits}
                                : snd_pcm_channel_area_t{in.data(), c * bits, 3 * bits};
            for (unsigned d = 0; d < 2; ++d)
                dst[d] = planar
                             ? snd_pcm_channel_area_t{out.data() + d * frames * bits / 8, 0, bits}
                             : snd_pcm_channel_area_t{out.data(), d * bits, 2 * bits};
            // Each state is given twice in most places, so that a block that has to plan is
            // followed by one that can reuse the plan. A switch, a trim change under a mix, and
            // both at the same time (from binding 2 back to 0 with new trims) are among the steps.
            const struct {
                long binding;
                int32_t trim0, trim1;
            } blocks[] = {{0, 0, 0},    {0, 0, 0},  {1, 0, 0},  {1, 0, 0},  {0, 0, 0},
                          {0, 35, 0},   {0, 35, 0}, {2, 35, 0}, {2, 35, 0}, {0, -60, 20},
                          {0, -60, 20}, {2, 0, 0},  {2, 0, 0}};
            // The results are gathered in a bool and checked after the loop, since an assertion
            // inside it could allocate and be counted.
            bool routed = true;
            counting_allocations = true;
            allocations = 0;
            for (const auto &b : blocks) {
                instance.data->selected_binding = b.binding;
                instance.data->trims[0] = b.trim0;
                instance.data->trims[1] = b.trim1;
                routed &= pcm_mux_alsa_plugin_transfer(&instance.ext, dst, 0, src, 0, frames) ==
                          static_cast<snd_pcm_sframes_t>(frames);
            }
            // The flag drops before the checks and their messages, which may allocate on their own
            // account.
            counting_allocations = false;
            const char *layout = planar ? "planar" : "interleaved", *width = wide ? "S32" : "S16";
            EXPECT_TRUE(routed) << layout << ", " << width;
            EXPECT_EQ(allocations, 0u) << layout << ", " << width;
        }
#endif
}

/* ---- Refusals, through libasound's open ---------------------------------------------------- */

struct refusal {
    const char *connection; /* output 1 of binding 0 */
    const char *line;       /* the error line that names what is wrong */
};

// Each connection is put in as output 1 next to a valid output 0, so the message has to name the
// right one. Terms are counted from 0. In the last three, the plain connection's rules refuse the
// term: a channel that is not an integer, a gain without a decimal point, and -13.0 dB under a
// limit of -12.
const refusal refusals[] = {
    {"{ mix [ { channel 0 } ] channel 1 }",
     "Binding id 0, output 1: mix together with channel (a connection is either { mix [ terms ] "
     "} or { channel C [gain G] [invert B] })"},
    {"{ gain -6.0 mix [ { channel 0 } ] }",
     "Binding id 0, output 1: mix together with gain (a connection is either { mix [ terms ] } "
     "or { channel C [gain G] [invert B] })"},
    {"{ mix [ { channel 0 } ] invert false }",
     "Binding id 0, output 1: mix together with invert (a connection is either { mix [ terms ] "
     "} or { channel C [gain G] [invert B] })"},
    {"{ mix [ ] }", "Binding id 0, output 1: empty mix (a mix has 1 to 64 terms)"},
    {"{ mix 3 }",
     "Binding id 0, output 1: mix is not an array of terms (mix [ { channel C [gain G] [invert "
     "B] } ... ], 1 to 64 terms)"},
    {nullptr /* 65 terms */, "Binding id 0, output 1: mix of 65 terms (a mix has 1 to 64 terms)"},
    {"{ mix [ { channel 0 } 4 ] }",
     "Binding id 0, output 1, mix term 1: not a compound (a term is { channel C [gain G] "
     "[invert B] })"},
    {"{ mix [ { channel 0 } { gain -6.0 } ] }",
     "Binding id 0, output 1, mix term 1: no channel (a term needs channel; gain and invert are "
     "optional)"},
    {"{ mix [ { channel 0 } { channel 1 } { channel 1 gian -6.0 } ] }",
     "Binding id 0, output 1, mix term 2: unknown key \"gian\" (a term has channel, gain and "
     "invert)"},
    {"{ mix [ { channel 0 invert \"maybe\" } ] }",
     "Binding id 0, output 1, mix term 0: invert \"maybe\" is not a boolean (true/false, "
     "yes/no, on/off, 1/0)"},
    {"{ mix [ { channel 0 invert 2 } ] }",
     "Binding id 0, output 1, mix term 0: invert 2 is not a boolean (true/false, yes/no, "
     "on/off, 1/0)"},
    {"{ channel 0 invert maybe }",
     "Binding id 0, output 1: invert \"maybe\" is not a boolean (true/false, yes/no, on/off, "
     "1/0)"},
    /* channel and gain in a term: the plain connection's rules and messages */
    {"{ mix [ { channel 1.0 } ] }", "Unable to parse source channel: Invalid argument"},
    {"{ mix [ { channel 0 gain -6 } ] }", "Unable to parse gain: Invalid argument"},
    {"{ mix [ { channel 0 gain -13.0 } ] }", "Binding gain outside accepted range"},
};

// One term more than the limit of 64. The terms themselves are valid, so only their number can be
// the reason for the refusal.
std::string too_many_terms() {
    std::string text = "{ mix [ ";
    for (int t = 0; t < 65; ++t)
        text += "{ channel 0 } ";
    return text + "] }";
}

TEST(MixRefusals, EachIsRefusedAtOpenWithALineThatNamesWhatIsWrong) {
    for (const refusal &r : refusals) {
        const std::string connection = r.connection != nullptr ? r.connection : too_many_terms();
        // The log is emptied for each entry; otherwise a line left by an earlier refusal could
        // satisfy the search below.
        clear_log();
        lib_error_capture lib;
        test_pcm t;
        EXPECT_EQ(t.open("type mux_alsa_plugin min_dB -12 max_dB 6 slave { pcm { type null } } "
                         "bindings { 0 { 0 { channel 0 } 1 " +
                         connection + " } }"),
                  -EINVAL)
            << connection;
        // The lines are compared whole, so a change of wording in the loader has to be repeated in
        // the table.
        const auto errors = log_at(LOG_ERR);
        EXPECT_NE(std::find(errors.begin(), errors.end(), r.line), errors.end())
            << connection << "\nwanted: " << r.line;
        // The general line that names the destination channel must be logged as well as the
        // specific reason.
        EXPECT_NE(std::find(errors.begin(), errors.end(),
                            "Unable to parse source spec for destination channel 1"),
                  errors.end())
            << connection;
        /* The application sees why, once: the mix's own line, or the plain rules' explanation
         * after the place of the term they refused (libasound may add a line of its own, such
         * as its reading of a boolean). */
        std::vector<std::string> shown;
        for (const lib_error &e : lib_errors())
            if (e.file.find("src/") != std::string::npos)
                shown.push_back(e.message);
        ASSERT_EQ(shown.size(), 1u) << connection;
        // A search with rfind from position 0 tests for a prefix. The entries that reach this half
        // have their faulty term first in the mix, hence term 0.
        EXPECT_TRUE(shown[0] == r.line ||
                    shown[0].rfind("Binding id 0, output 1, mix term 0: ", 0) == 0)
            << connection << "\nshown: " << shown[0];
    }
}

/* Booleans as libasound reads them, and the term channels counted toward the slave's. */
TEST(MixLoading, InvertTakesLibasoundBooleansAndTermChannelsCountTowardTheSlave) {
    direct_instance instance;
    // The five terms try different spellings of a boolean, a quoted one among them. Channel 6, the
    // highest, occurs only inside the mix and in the middle of its terms.
    ASSERT_TRUE(instance.load("{ 0 { 0 { mix [ { channel 0 invert true } { channel 6 invert no } "
                              "{ channel 2 invert on } { channel 3 invert 0 } { channel 1 invert "
                              "\"yes\" } ] } 1 { channel 1 invert off } } }"));
    const connection *mix = instance.data->bindings[0]->connections[0];
    ASSERT_EQ(mix->n_terms, 5u);
    const int32_t inverted[] = {1, 0, 1, 0, 1};
    for (unsigned t = 0; t < 5; ++t)
        EXPECT_EQ(mix->terms[t].invert, inverted[t]) << t;
    // An explicit "off" on a plain connection must load as not inverted, the same as leaving the
    // key out.
    EXPECT_EQ(instance.data->bindings[0]->connections[1]->invert, 0);
    uint32_t n_dst = 0, n_src = 0;
    ASSERT_EQ(plugin_bindings_get_n_and_verify_channels(instance.data->bindings, &n_dst, &n_src),
              1);
    EXPECT_EQ(n_dst, 2u);
    // The slave needs one channel more than the highest index used: 6 + 1 = 7. If only plain
    // connections counted, the result would be 2.
    EXPECT_EQ(n_src, 7u);
}

} // namespace
