// SPDX-License-Identifier: LGPL-2.1-or-later
/* Sample formats and rates: what the application side offers over slaves of every format set,
 * that each accepted combination captures what plug's conversion gives, the conversions of the
 * routing pass against an arithmetic model, and the rates key. */
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <syslog.h>

#include "lib_error_capture.h"
#include "pcm_fixture.h"
#include "pcm_mux.h"
#include "routing_model.h"
#include "source_pattern.h"
#include "syslog_capture.h"

namespace {

// Checks the module's sample conversion, its format negotiation and its rates key. The conversion
// tests call the transfer callback directly on random bindings and samples, and compare the result
// with integer arithmetic followed by the routing model. The others build configuration text
// around a six-channel test source, open it as a PCM, set its parameters and then look at the
// captured frames, the log or the error handler. What an application may choose is compared with
// fixed expectations, and frames are compared either with the model or with a second capture
// through plug.
uint32_t multiplier_of(int tenths) {
    static gain_table *table = plugin_gain_new_gain_table(-90, 90);
    return plugin_gain_tenthdB_to_multiplier(table, tenths);
}

// The conversion tests run each of these as the slave's format, whatever the application side
// uses.
const snd_pcm_format_t every_slave_format[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_3LE,
                                               SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S32_LE};

/* A slave sample's value brought to the application's width by arithmetic, as ALSA's linear
 * conversion defines it: widened by a left shift, narrowed by a flooring right shift. */
int64_t converted(int64_t value, unsigned width, unsigned to_width) {
    // Widening multiplies because a left shift of a negative value is undefined before C++20: 1
    // goes from 16 to 32 bits as 65536. Narrowing rounds towards minus infinity, so -257 goes from
    // 24 to 16 bits as -2, not -1.
    return to_width >= width ? value * (int64_t{1} << (to_width - width))
                             : value >> (width - to_width);
}

/* The value the test source delivers in a format (the unused top byte of S24_LE aside). */
int64_t source_value(snd_pcm_format_t format, int seed, uint64_t frame, unsigned channel) {
    // Both 24-bit formats carry the same 24-bit value and differ only in how it is stored, so they
    // share the default branch.
    switch (format) {
    case SND_PCM_FORMAT_S16_LE:
        return pattern_sample<int16_t>(seed, frame, channel);
    case SND_PCM_FORMAT_S32_LE:
        return pattern_sample<int32_t>(seed, frame, channel);
    default:
        return pattern_sample24(seed, frame, channel);
    }
}

/* ---- The routing pass, driven directly ---------------------------------------------------- */

/* Random bindings with gains over the whole range, random samples of 251 frames, every slave
 * format to both application formats, through the interleaved path (vector kernels and groups;
 * a share slave's reordered frame with another client's slot too) and channel by channel
 * (planar slave), against the model. The unused byte of S24_LE holds noise. */
enum class slave_layout { interleaved, planar, reordered };

const std::vector<unsigned> narrow_counts = {1, 2, 3, 6, 8, 16, 31, 32};

// S is the application's sample type and must match `format`, since the output buffer is laid out
// by sizeof(S) while the module goes by ext.format. One private data object and one random
// generator serve all the cases: the seed is fixed, so a failure repeats, but a case run alone
// would see other numbers.
template <typename S>
void check_conversions(snd_pcm_format_t format,
                       const std::vector<unsigned> &src_counts = narrow_counts,
                       const std::vector<unsigned> &dst_counts = narrow_counts) {
    mux_private_data *data = pcm_mux_alsa_plugin_new_private_data();
    data->gain_table = plugin_gain_new_gain_table(-90, 90);
    snd_pcm_extplug_t ext{};
    ext.rate = 48000;
    ext.private_data = data;
    ext.format = format;
    std::mt19937 rng(5);
    // 251 is a prime, so a loop that handles 2, 4, 8 or more frames at a time always has frames
    // left over and its tail is checked too.
    const size_t frames = 251;
    for (snd_pcm_format_t slave_format : every_slave_format)
        for (slave_layout layout :
             {slave_layout::interleaved, slave_layout::planar, slave_layout::reordered})
            for (unsigned n_src : src_counts)
                for (unsigned n_dst : dst_counts) {
                    std::vector<model_connection> model;
                    std::string block = "{ 0 { ";
                    // Each output draws a source from -1 to n_src - 1, where -1 means silence. Two
                    // outputs may draw the same source, and some sources may go unused.
                    for (unsigned d = 0; d < n_dst; ++d) {
                        /* Over a wide slave the last output reads its last channel. */
                        const int src = n_src > 32 && d + 1 == n_dst
                                            ? static_cast<int>(n_src) - 1
                                            : static_cast<int>(rng() % (n_src + 1)) - 1;
                        // At least a third of the gains are exactly 0 dB, so that unity gain is
                        // met often; the others lie anywhere from -90.0 to 90.0 dB in steps of a
                        // tenth.
                        const int gain = rng() % 3 == 0 ? 0 : static_cast<int>(rng() % 1801) - 900;
                        model.push_back({src, static_cast<int>(d), gain});
                        char text[64];
                        if (src >= 0)
                            snprintf(text, sizeof(text), "%u { channel %d gain %.1f } ", d, src,
                                     gain / 10.0);
                        else
                            snprintf(text, sizeof(text), "%u { } ", d);
                        block += text;
                    }
                    block += "} }";
                    // The list of the previous round is released and a new one put in its place,
                    // so that each round loads its binding 0 into a fresh list.
                    plugin_bindings_free_binding_list(data->bindings);
                    data->bindings = plugin_bindings_new_binding_list();
                    auto config = parse_config("bindings " + block);
                    ASSERT_EQ(plugin_bindings_load(child(config.get(), "bindings"),
                                                   data->gain_table, &data->bindings),
                              1)
                        << block;
                    // The channel counts and the slave format must describe this round before the
                    // restart, which is given nothing but `ext` to go by.
                    ext.channels = n_dst;
                    ext.slave_channels = n_src;
                    ext.slave_format = slave_format;
                    pcm_mux_alsa_plugin_restart_stream(&ext); /* the storage a prepare makes */
                    // Storage size and significant bits are kept apart: S24_LE takes 4 bytes and
                    // S24_3LE takes 3, but both have a width of 24.
                    const unsigned bytes =
                        static_cast<unsigned>(snd_pcm_format_physical_width(slave_format)) / 8;
                    const unsigned width =
                        static_cast<unsigned>(snd_pcm_format_width(slave_format));
                    // The reordered layout has one slot more than the module is told of. That slot
                    // holds random bytes like the rest, so reading it by mistake shows up as a
                    // wrong sample.
                    const unsigned slots = n_src + (layout == slave_layout::reordered);
                    std::vector<unsigned char> slave(frames * slots * bytes);
                    for (auto &b : slave)
                        b = static_cast<unsigned char>(rng());
                    std::vector<unsigned> slot(n_src);
                    // Numbering starts at 1 and leaves slot 0 to the other client; the shuffle
                    // then scatters the slave's channels over the remaining slots.
                    std::iota(slot.begin(), slot.end(), 1u);
                    std::shuffle(slot.begin(), slot.end(), rng);
                    std::vector<snd_pcm_channel_area_t> src_areas(n_src);
                    for (unsigned c = 0; c < n_src; ++c)
                        src_areas[c] =
                            layout == slave_layout::planar
                                ? snd_pcm_channel_area_t{slave.data() + c * frames * bytes, 0,
                                                         8 * bytes}
                            : layout == slave_layout::reordered
                                ? snd_pcm_channel_area_t{slave.data(), 8 * bytes * slot[c],
                                                         8 * bytes * slots}
                                : snd_pcm_channel_area_t{slave.data(), 8 * bytes * c,
                                                         8 * bytes * n_src};
                    // The buffer starts with a fixed pattern instead of zeros, so that a silent
                    // output the module forgets to write does not pass for silence.
                    std::vector<S> out(frames * n_dst, S(0x5A5A));
                    std::vector<snd_pcm_channel_area_t> dst_areas(n_dst);
                    // The application side stays interleaved in each case; only the slave's layout
                    // varies here.
                    for (unsigned d = 0; d < n_dst; ++d)
                        dst_areas[d] = {out.data(), 8 * static_cast<unsigned>(sizeof(S)) * d,
                                        8 * static_cast<unsigned>(sizeof(S)) * n_dst};
                    ASSERT_EQ(pcm_mux_alsa_plugin_transfer(&ext, dst_areas.data(), 0,
                                                           src_areas.data(), 0, frames),
                              static_cast<snd_pcm_sframes_t>(frames));
                    std::vector<S> frame(n_src);
                    for (size_t f = 0; f < frames; ++f) {
                        for (unsigned c = 0; c < n_src; ++c) {
                            // The sample is found through the same area the module was given, with
                            // bits turned into bytes, so one reader serves all three layouts.
                            const unsigned char *p =
                                static_cast<const unsigned char *>(src_areas[c].addr) +
                                (src_areas[c].first + f * src_areas[c].step) / 8;
                            uint64_t raw = 0;
                            // Bytes are put together lowest first, independent of the CPU's own
                            // order. Only width / 8 of them are taken: for S24_LE that is 3 of 4,
                            // which leaves out the noise byte.
                            for (unsigned b = 0; b < width / 8; ++b)
                                raw |= uint64_t{p[b]} << (8 * b);
                            // Moving the sample to the top of 64 bits and back copies its sign bit
                            // downwards: the 24-bit pattern 0x800000 becomes -8388608 and 0xFFFFFF
                            // becomes -1.
                            const int64_t value =
                                static_cast<int64_t>(raw << (64 - width)) >> (64 - width);
                            // The sample is brought to the application's width before any gain is
                            // applied. The order matters when narrowing: bits dropped here cannot
                            // come back through a positive gain.
                            frame[c] = static_cast<S>(converted(value, width, 8 * sizeof(S)));
                        }
                        const auto expected =
                            model_frame<S>(model, frame.data(), n_src, n_dst, multiplier_of);
                        // The output is in little-endian storage order and is turned into a value
                        // before the comparison. The failure message carries the whole binding
                        // block, because the random routing cannot be read from the counts alone.
                        for (unsigned d = 0; d < n_dst; ++d)
                            ASSERT_EQ(in_little_endian(out[f * n_dst + d]), expected[d])
                                << snd_pcm_format_name(slave_format) << " -> "
                                << snd_pcm_format_name(format) << " layout "
                                << static_cast<int>(layout) << " " << block << " frame " << f
                                << " channel " << d;
                    }
                }
    pcm_mux_alsa_plugin_free_private_data(data);
}

// Covers narrowing from the 24-bit and 32-bit slaves, and S16_LE, where no conversion is needed.
TEST(Conversion, EverySlaveFormatToSixteenBitsMatchesTheModel) {
    check_conversions<int16_t>(SND_PCM_FORMAT_S16_LE);
}

// Covers widening from the 16-bit and 24-bit slaves, and S32_LE, where no conversion is needed.
TEST(Conversion, EverySlaveFormatToThirtyTwoBitsMatchesTheModel) {
    check_conversions<int32_t>(SND_PCM_FORMAT_S32_LE);
}

/* Wide slaves (64 to 256 channels) in every format: a few channels picked out of the frame and
 * many, through the same shuffles and gathers as narrow ones. */
TEST(Conversion, EverySlaveFormatOfWideFramesMatchesTheModel) {
    // 33 is the smallest count above the limit of 32 beyond which the last output is tied to the
    // last slave channel. With a single output that is the only one, so over 256 channels it reads
    // channel 255.
    const std::vector<unsigned> slaves = {33, 64, 128, 256}, outputs = {1, 2, 8, 64, 256};
    check_conversions<int16_t>(SND_PCM_FORMAT_S16_LE, slaves, outputs);
    check_conversions<int32_t>(SND_PCM_FORMAT_S32_LE, slaves, outputs);
}

/* ---- Negotiation through libasound -------------------------------------------------------- */

const std::string routing =
    "0 { 0 { channel 5 } 1 { channel 0 gain -6.0 } 2 { channel 2 gain 6.0 } 3 { } "
    "    03 { channel 1 gain -0.1 } 4 { channel 3 gain 0.1 } 5 { channel 4 } }\n";

// The source takes exactly 6 channels, the number `routing` reads from. Seed 3 is repeated where
// expected samples are computed from the pattern, so the two must change together.
std::string source_over(const std::vector<snd_pcm_format_t> &formats) {
    std::string list;
    for (snd_pcm_format_t f : formats)
        list += std::string(snd_pcm_format_name(f)) + " ";
    return "{ type mux_test_source seed 3 channels_min 6 channels_max 6 formats [ " + list + "] }";
}

// `slave` is a whole PCM definition in braces, which lets a plug be put around the source. `more`
// goes in as further keys of the mux itself, and callers end it with a newline. The range of -12
// to 6 dB takes in the gains of `routing`, which reach from -6.0 to 6.0.
std::string mux_over(const std::string &slave, const std::string &more = "") {
    return "type mux_alsa_plugin min_dB -12 max_dB 6\nslave { pcm " + slave + " }\n" + more +
           "bindings { " + routing + " }\n";
}

/* The parameters an application may fix before it asks for formats. */
enum class fixed_first { nothing, access, channels, rate, period, buffer };

// Returns the libasound result, or 0 when nothing is to be fixed. The values match those the offer
// test sets later (6 channels, 48000 Hz, 256 and 1024 frames), so fixing one early cannot clash
// with the rest of the set-up. `access` counts only when the access type is what gets fixed.
int fix(snd_pcm_t *pcm, snd_pcm_hw_params_t *hw, fixed_first what, snd_pcm_access_t access) {
    switch (what) {
    case fixed_first::access:
        return snd_pcm_hw_params_set_access(pcm, hw, access);
    case fixed_first::channels:
        return snd_pcm_hw_params_set_channels(pcm, hw, 6);
    case fixed_first::rate:
        return snd_pcm_hw_params_set_rate(pcm, hw, 48000, 0);
    case fixed_first::period:
        return snd_pcm_hw_params_set_period_size(pcm, hw, 256, 0);
    case fixed_first::buffer:
        return snd_pcm_hw_params_set_buffer_size(pcm, hw, 1024);
    default:
        return 0;
    }
}

// Two formats the application side offers and three it must refuse, among them the 24-bit ones
// that some of the slaves run themselves.
const snd_pcm_format_t asked[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE,
                                  SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S24_3LE,
                                  SND_PCM_FORMAT_FLOAT_LE};

struct slave_case {
    // The formats the test source is limited to; the module has to choose among these.
    std::vector<snd_pcm_format_t> formats;
    /* The format the slave runs for an S16_LE and an S32_LE application. */
    snd_pcm_format_t for_s16, for_s32;
};

/* Each slave format set: the application side offers S16_LE and S32_LE whatever was fixed
 * first, and test_format, set_format and hw_params agree with the offer. The slave runs the
 * application's own format when it has both, else its widest: extplug cannot tie the slave's
 * format to the application's otherwise, so over S16_LE + S24_3LE a 16-bit application gets
 * the 24-bit samples narrowed. */
const slave_case slave_cases[] = {
    {{SND_PCM_FORMAT_S16_LE}, SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S16_LE},
    {{SND_PCM_FORMAT_S32_LE}, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S32_LE},
    {{SND_PCM_FORMAT_S24_3LE}, SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S24_3LE},
    {{SND_PCM_FORMAT_S24_LE}, SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S24_LE},
    {{SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_3LE},
     SND_PCM_FORMAT_S24_3LE,
     SND_PCM_FORMAT_S24_3LE},
    {{SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE}, SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE},
};

// Each name is followed by a space, so callers can append the next word of a trace message
// directly.
std::string set_name(const std::vector<snd_pcm_format_t> &formats) {
    std::string name;
    for (snd_pcm_format_t f : formats)
        name += std::string(snd_pcm_format_name(f)) + " ";
    return name;
}

// The slave plays no part in the answer: S24_3LE stays refused to the application even when it is
// the slave's only format.
bool offered(snd_pcm_format_t format) {
    return format == SND_PCM_FORMAT_S16_LE || format == SND_PCM_FORMAT_S32_LE;
}

// Tests that inspect the log start from an empty one, so lines of an earlier test cannot satisfy
// or break them. The one PCM holder is opened anew for each configuration a test goes through.
class Formats : public ::testing::Test {
  protected:
    void SetUp() override { clear_log(); }
    test_pcm pcm;
};

// Runs through the slave sets, access types and parameters fixed first, and asks about each format
// in three ways: the mask, a test and an actual set. An accepted format is then taken through to a
// complete hw_params, since an offer that cannot be installed would be of no use.
TEST_F(Formats, TheOfferHoldsWhateverIsFixedFirst) {
    const snd_pcm_access_t accesses[] = {
        SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED,
        SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_MMAP_NONINTERLEAVED};
    const fixed_first orders[] = {fixed_first::nothing, fixed_first::access, fixed_first::channels,
                                  fixed_first::rate,    fixed_first::period, fixed_first::buffer};
    snd_pcm_hw_params_t *hw, *trial;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_alloca(&trial);
    snd_pcm_format_mask_t *mask;
    snd_pcm_format_mask_alloca(&mask);
    for (const slave_case &c : slave_cases) {
        SCOPED_TRACE("slave " + set_name(c.formats));
        ASSERT_EQ(pcm.open(mux_over(source_over(c.formats))), 0);
        for (snd_pcm_access_t access : accesses)
            for (fixed_first first : orders) {
                SCOPED_TRACE(std::string(snd_pcm_access_name(access)) + " fixed first " +
                             std::to_string(static_cast<int>(first)));
                // The parameter space is filled afresh for each combination; otherwise whatever
                // the previous one fixed would narrow this one.
                ASSERT_EQ(snd_pcm_hw_params_any(pcm.pcm, hw), 0);
                ASSERT_EQ(fix(pcm.pcm, hw, first, access), 0);
                snd_pcm_hw_params_get_format_mask(hw, mask);
                for (snd_pcm_format_t f : asked) {
                    SCOPED_TRACE(snd_pcm_format_name(f));
                    EXPECT_EQ(snd_pcm_format_mask_test(mask, f) != 0, offered(f));
                    EXPECT_EQ(snd_pcm_hw_params_test_format(pcm.pcm, hw, f) == 0, offered(f));
                    // Setting a format narrows the space, so it is done on a copy and `hw` stays
                    // as it was for the next format.
                    snd_pcm_hw_params_copy(trial, hw);
                    const int set = snd_pcm_hw_params_set_format(pcm.pcm, trial, f);
                    EXPECT_EQ(set == 0, offered(f));
                    if (set != 0)
                        continue;
                    // 1024 frames hold four periods of 256. The near calls may change both
                    // variables, which is why they are declared anew for each format.
                    snd_pcm_uframes_t period = 256, buffer = 1024;
                    ASSERT_EQ(snd_pcm_hw_params_set_access(pcm.pcm, trial, access), 0);
                    ASSERT_EQ(snd_pcm_hw_params_set_channels(pcm.pcm, trial, 6), 0);
                    ASSERT_EQ(snd_pcm_hw_params_set_rate(pcm.pcm, trial, 48000, 0), 0);
                    ASSERT_EQ(snd_pcm_hw_params_set_period_size_near(pcm.pcm, trial, &period, 0),
                              0);
                    ASSERT_EQ(snd_pcm_hw_params_set_buffer_size_near(pcm.pcm, trial, &buffer), 0);
                    EXPECT_EQ(snd_pcm_hw_params(pcm.pcm, trial), 0);
                }
            }
        pcm.close();
    }
}

/* The format the module ran the slave in, from its prepare's log line. */
std::string slave_format_logged() {
    // Gives the first match in the log, so callers clear the log just before the set-up they want
    // to see. The offset 15 is the length of the searched text, and the name ends at the next
    // comma: "slave_format = S16_LE, " gives S16_LE. Without such a line the result is empty and
    // matches no format name.
    for (const std::string &line : log_at(LOG_DEBUG)) {
        const auto at = line.find("slave_format = ");
        if (at != std::string::npos)
            return line.substr(at + 15, line.find(',', at) - at - 15);
    }
    return "";
}

/* Every accepted combination captures what the module gives over plug converting the slave's
 * samples to the application's format (the mux over plughw), bit for bit, with every access
 * type and both formats; and the module converts inside its own pass, running the slave in the
 * format the rule says. */
/* The frames of the module over the slave against those of the module over plug made to read
 * the slave in the format `runs`. */
template <typename S>
void expect_as_over_plug(test_pcm &pcm, const std::vector<snd_pcm_format_t> &formats,
                         snd_pcm_format_t runs, const capture_params &p) {
    // Both captures pass through the module's routing and differ only in who converts the samples,
    // the module or plug. An ASSERT that fails here leaves this helper alone, and the caller goes
    // on with its next combination.
    std::vector<S> ours, theirs;
    ASSERT_EQ(pcm.open(mux_over(source_over(formats))), 0);
    // Cleared after the open and before the set-up, so that the format read back belongs to this
    // set-up.
    clear_log();
    ASSERT_EQ(set_params(pcm.pcm, p), 0);
    EXPECT_EQ(slave_format_logged(), snd_pcm_format_name(runs));
    ASSERT_EQ(read_frames(pcm.pcm, p, 700, ours), 0);
    // plug is pinned to the format `runs`. Left to choose, it could read the source in another
    // format, and the two captures would differ for a reason that has nothing to do with the
    // module's conversion.
    ASSERT_EQ(pcm.open(mux_over("{ type plug slave { pcm " + source_over(formats) + " format " +
                                snd_pcm_format_name(runs) + " } }")),
              0);
    ASSERT_EQ(set_params(pcm.pcm, p), 0);
    ASSERT_EQ(read_frames(pcm.pcm, p, 700, theirs), 0);
    pcm.close();
    EXPECT_EQ(ours, theirs);
}

// The expected slave format depends on the application's: over S16_LE and S32_LE together it
// follows the application, while over S16_LE and S24_3LE it is S24_3LE for both.
TEST_F(Formats, EveryCombinationCapturesWhatTheModuleGivesOverPlug) {
    const snd_pcm_access_t accesses[] = {
        SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED,
        SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_MMAP_NONINTERLEAVED};
    for (const slave_case &c : slave_cases)
        for (snd_pcm_format_t format : {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE})
            for (snd_pcm_access_t access : accesses) {
                SCOPED_TRACE("slave " + set_name(c.formats) + "application " +
                             snd_pcm_format_name(format) + " " + snd_pcm_access_name(access));
                capture_params p;
                p.access = access;
                p.format = format;
                p.channels = 6;
                // The sample type has to go with p.format, because the frames are read into a
                // vector of that type.
                if (format == SND_PCM_FORMAT_S16_LE)
                    expect_as_over_plug<int16_t>(pcm, c.formats, c.for_s16, p);
                else
                    expect_as_over_plug<int32_t>(pcm, c.formats, c.for_s32, p);
            }
}

/* Without plug in between: the values themselves, from the source's pattern by arithmetic. */
TEST_F(Formats, TwentyFourBitSlavesGiveTheModelsFrames) {
    // This is `routing` written out by hand as source, output and tenths of a dB, and it must
    // follow any change there: gain -6.0 is -60 here. The keys 3 and 03 both name output 3, so it
    // has a silent connection and one from channel 1 at -0.1 dB.
    const std::vector<model_connection> binding = {{5, 0, 0},  {0, 1, -60}, {2, 2, 60}, {-1, 3, 0},
                                                   {1, 3, -1}, {3, 4, 1},   {4, 5, 0}};
    for (snd_pcm_format_t slave : {SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S24_LE})
        for (snd_pcm_format_t format : {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE}) {
            SCOPED_TRACE(std::string(snd_pcm_format_name(slave)) + " -> " +
                         snd_pcm_format_name(format));
            ASSERT_EQ(pcm.open(mux_over(source_over({slave}))), 0);
            capture_params p;
            p.format = format;
            p.channels = 6;
            ASSERT_EQ(set_params(pcm.pcm, p), 0);
            // The two branches differ only in sample type and target width, which the templates
            // need at compile time.
            const unsigned to = format == SND_PCM_FORMAT_S16_LE ? 16 : 32;
            if (to == 16) {
                std::vector<int16_t> frames;
                ASSERT_EQ(read_frames(pcm.pcm, p, 500, frames), 0);
                std::vector<int16_t> in(6);
                for (size_t f = 0; f < 500; ++f) {
                    // Frame f of the capture is compared with frame f of the pattern, so the
                    // capture has to begin at the source's first frame. Narrowing drops the low 8
                    // bits before the gains apply.
                    for (unsigned c = 0; c < 6; ++c)
                        in[c] =
                            static_cast<int16_t>(converted(source_value(slave, 3, f, c), 24, 16));
                    const auto expected = model_frame<int16_t>(
                        binding, in.data(), 6, 6, [](int t) { return multiplier_of(t); });
                    for (unsigned d = 0; d < 6; ++d)
                        ASSERT_EQ(frames[f * 6 + d], expected[d])
                            << "frame " << f << " channel " << d;
                }
            } else {
                std::vector<int32_t> frames;
                ASSERT_EQ(read_frames(pcm.pcm, p, 500, frames), 0);
                std::vector<int32_t> in(6);
                for (size_t f = 0; f < 500; ++f) {
                    // Widening from 24 to 32 bits multiplies by 256, so nothing is lost before the
                    // gains apply.
                    for (unsigned c = 0; c < 6; ++c)
                        in[c] =
                            static_cast<int32_t>(converted(source_value(slave, 3, f, c), 24, 32));
                    const auto expected = model_frame<int32_t>(
                        binding, in.data(), 6, 6, [](int t) { return multiplier_of(t); });
                    for (unsigned d = 0; d < 6; ++d)
                        ASSERT_EQ(frames[f * 6 + d], expected[d])
                            << "frame " << f << " channel " << d;
                }
            }
            pcm.close();
        }
}

/* ---- Rates -------------------------------------------------------------------------------- */

/* `n` rates from 9000 Hz up in steps of 1000 Hz. */
std::string listed_rates(unsigned n, const char *separator) {
    // Three rates with ", " give "9000, 10000, 11000", with no separator at the end. The same
    // function writes the key's value and the list expected in the message, which keeps the two in
    // the same order.
    std::string list;
    for (unsigned k = 0; k < n; ++k) {
        if (k > 0)
            list += separator;
        list += std::to_string(9000 + 1000 * k);
    }
    return list;
}

// Goes from one listed rate to no key, to several rates and to a full list of 32. Each step pairs
// rates that must be accepted with one that must be refused, and three of the refusals are checked
// for the full message.
TEST_F(Formats, TheRatesKeyReplacesTheFiveAndTheRefusalReachesTheApplication) {
    const std::string over = source_over({SND_PCM_FORMAT_S16_LE});
    capture_params p;
    p.channels = 6;
    ASSERT_EQ(pcm.open(mux_over(over, "rates [ 96000 ]\n")), 0);
    p.rate = 96000;
    EXPECT_EQ(set_params(pcm.pcm, p), 0);
    {
        // The capture lives only in this block, around the one set-up that has to fail.
        lib_error_capture errors;
        p.rate = 48000;
        EXPECT_EQ(set_params(pcm.pcm, p), -EINVAL);
        const auto messages = errors.messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(),
                            "Unsupported sample rate 48000 Hz. The rates key of the PCM accepts "
                            "96000 Hz: list the rate there, or put plug in front to resample"),
                  messages.end());
    }
    pcm.close();
    /* Without the key the five stay, and the application learns which key would change it. */
    ASSERT_EQ(pcm.open(mux_over(over)), 0);
    {
        lib_error_capture errors;
        p.rate = 96000;
        EXPECT_EQ(set_params(pcm.pcm, p), -EINVAL);
        const auto messages = errors.messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(),
                            "Unsupported sample rate 96000 Hz. Supported sample rates are 48000, "
                            "44100, 32000, 16000 and 8000 Hz; the rates key of the PCM sets "
                            "others, or put plug in front to resample"),
                  messages.end());
    }
    p.rate = 44100;
    EXPECT_EQ(set_params(pcm.pcm, p), 0);
    pcm.close();
    /* Several rates, in any order. */
    ASSERT_EQ(pcm.open(mux_over(over, "rates [ 192000 88200 8000 ]\n")), 0);
    for (unsigned rate : {192000u, 88200u, 8000u}) {
        p.rate = rate;
        EXPECT_EQ(set_params(pcm.pcm, p), 0) << rate;
    }
    // 48000 is accepted without the key, so its refusal here shows that the list replaces the
    // built-in rates and does not add to them.
    p.rate = 48000;
    EXPECT_EQ(set_params(pcm.pcm, p), -EINVAL);
    pcm.close();
    /* As many as the key holds: every one accepted, and the refusal names them all. */
    ASSERT_EQ(pcm.open(mux_over(over, "rates [ " + listed_rates(32, " ") + " ]\n")), 0);
    // The 32 rates run from 9000 to 40000 Hz. That leaves 8000 as the rate to refuse below: it is
    // one of the built-in five, but is not listed.
    for (unsigned k = 0; k < 32; ++k) {
        p.rate = 9000 + 1000 * k;
        EXPECT_EQ(set_params(pcm.pcm, p), 0) << p.rate;
    }
    lib_error_capture errors;
    p.rate = 8000;
    EXPECT_EQ(set_params(pcm.pcm, p), -EINVAL);
    const auto messages = errors.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Unsupported sample rate 8000 Hz. The rates key of the PCM accepts " +
                            listed_rates(32, ", ") +
                            " Hz: list the rate there, or put plug in front to resample"),
              messages.end());
}

/* A refused set-up logs the documented line alone at LOG_ERR, explains at LOG_NOTICE, and the
 * set-up itself hands the explanation to the error handler once. */
TEST_F(Formats, ARefusedRateLogsTheLineAndReportsOnceFromTheSetUp) {
    const std::string over = source_over({SND_PCM_FORMAT_S16_LE});
    capture_params p;
    p.channels = 6;
    p.rate = 22050;
    // The texts are compared in full, down to the run of spaces in the first one. Rates appear in
    // the order the key lists them, 96000 before 48000, and are not sorted.
    const struct {
        std::string keys, error, explanation;
    } cases[] = {
        {"",
         "Unsupported sample rate 22050 Hz. Supported sample rates are 48 kHz,      44.1 kHz, 32 "
         "kHz, 16 kHz and 8 kHz",
         "Unsupported sample rate 22050 Hz. Supported sample rates are 48000, 44100, 32000, 16000 "
         "and 8000 Hz; the rates key of the PCM sets others, or put plug in front to resample"},
        {"rates [ 96000 48000 ]\n",
         "Unsupported sample rate 22050 Hz. The rates key of the PCM accepts 96000, 48000 Hz",
         "Unsupported sample rate 22050 Hz. The rates key of the PCM accepts 96000, 48000 Hz: list "
         "the rate there, or put plug in front to resample"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(pcm.open(mux_over(over, c.keys)), 0);
        lib_error_capture handler;
        // Emptied after the open, so that only what the set-up logs is counted.
        clear_log();
        EXPECT_EQ(set_params(pcm.pcm, p), -EINVAL);
        // Comparing whole lists, not searching them, makes an extra line at either level fail as
        // well as a missing one.
        EXPECT_EQ(log_at(LOG_ERR), std::vector<std::string>{c.error});
        EXPECT_EQ(log_at(LOG_NOTICE), std::vector<std::string>{c.explanation});
        // Other functions may report errors for the same refusal, so only those from the module's
        // init are kept. Comparing with a list of one then demands exactly one report.
        std::vector<std::string> from_init;
        for (const auto &e : lib_errors())
            if (e.function == "pcm_mux_alsa_plugin_init")
                from_init.push_back(e.message);
        EXPECT_EQ(from_init, std::vector<std::string>{c.explanation});
        pcm.close();
    }
}

TEST_F(Formats, BadRatesAreRefusedAtOpenWithAMessage) {
    // 33 rates, one more than the key holds. They run from 9000 to 41000 Hz, all inside the
    // accepted range, so only their number can be the reason for the refusal.
    const std::string too_many = "[ " + listed_rates(33, " ") + " ]";
    // 7999 and 384001 lie one step outside the two limits. In the second case a valid rate comes
    // first, so the message has to name the one that is wrong.
    const struct {
        std::string value;
        const char *message;
    } cases[] = {
        {"[ 7999 ]", "rates 7999 outside 8000..384000 range"},
        {"[ 48000 384001 ]", "rates 384001 outside 8000..384000 range"},
        {"[ ]", "rates lists no rate"},
        {"48000", "rates must be an array of sample rates in Hz, such as [ 48000 96000 ]"},
        {"[ fast ]", "Unable to parse rates: Invalid argument"},
        {too_many, "rates lists more than 32 rates"},
    };
    for (const auto &c : cases) {
        // Without this, a message left by an earlier case could pass for the one expected now.
        clear_log();
        EXPECT_EQ(
            pcm.open(mux_over(source_over({SND_PCM_FORMAT_S16_LE}), "rates " + c.value + "\n")),
            -EINVAL)
            << c.value;
        EXPECT_TRUE(log_has(LOG_ERR, c.message)) << c.value;
    }
}

} // namespace
