// SPDX-License-Identifier: LGPL-2.1-or-later
/* The meter's level arithmetic on samples of known level: figures exact to the double, flags at
 * their thresholds, duplicates found across blocks. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "level_meter.h"

namespace {

using meter::channel_levels;
using meter::level_meter;

// The 16-bit limits are held as int32_t because the meter takes samples of either width in that
// type. A 16-bit sample keeps its own value there and is not shifted up to 32 bits.
constexpr int32_t s16_max = 32767, s16_min = -32768;
constexpr int32_t s32_max = std::numeric_limits<int32_t>::max();
constexpr int32_t s32_min = std::numeric_limits<int32_t>::min();

/* One channel of the given samples. */
channel_levels mono(const std::vector<int32_t> &samples, unsigned bits) {
    // The second argument of add counts frames. With one channel a frame is one sample, so the
    // vector's size serves as it is.
    level_meter meter(1, bits);
    meter.add(samples.data(), samples.size());
    return meter.levels(0);
}

// Each value of the period appears equally often, so the mean and the RMS of the result are those
// of one period, whatever the repeat count.
std::vector<int32_t> repeated(std::vector<int32_t> period, size_t times) {
    std::vector<int32_t> samples;
    for (size_t i = 0; i < times; ++i)
        samples.insert(samples.end(), period.begin(), period.end());
    return samples;
}

/* A 1 kHz sine at 48 kHz over whole periods, peak a tenth of full scale. */
std::vector<int32_t> sine_tenth(unsigned bits, size_t periods) {
    // Full scale is 2^(bits-1), the magnitude of the most negative sample: 32768 at 16 bits. The
    // sine reaches its peak exactly at f = 12 of each 48, where 3276.8 rounds to 3277, the figure
    // the peak cases use.
    const double full_scale = std::ldexp(1.0, static_cast<int>(bits) - 1);
    std::vector<int32_t> samples;
    // Reducing f modulo 48 before the sine makes every period repeat the same rounded samples, so
    // the level does not drift with the number of periods.
    for (size_t f = 0; f < 48 * periods; ++f)
        samples.push_back(static_cast<int32_t>(
            std::lround(0.1 * full_scale * std::sin(2 * M_PI * static_cast<double>(f % 48) / 48))));
    return samples;
}

/* To a billionth of a dB: the figures near 0 dBFS come out of a different sum here. */
void expect_dB(double actual, double expected, const char *what) {
    // Silence is minus infinity, and the difference of two equal infinities is NaN, which no
    // tolerance accepts. Such figures are therefore compared for equality.
    if (std::isinf(expected))
        EXPECT_EQ(actual, expected) << what;
    else
        EXPECT_NEAR(actual, expected, 1e-9) << what;
}

// Each signal is checked as numbers and as its printed line. The full-scale square has an RMS of
// about -0.00013 dB, since its positive half is one step short of full scale, and must still print
// as 0.0. One LSB in four samples has an RMS of sqrt(1/4) = 0.5 LSB, hence -96.3 beside a peak of
// -90.3.
TEST(LevelMeter, FiguresOfSignalsOfKnownLevel) {
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        const char *what;
        std::vector<int32_t> samples;
        unsigned bits;
        double peak, rms;
        const char *line;
    } cases[] = {
        {"silence, 16 bits", std::vector<int32_t>(480, 0), 16, -inf, -inf, "0 -inf -inf silent"},
        {"silence, 32 bits", std::vector<int32_t>(480, 0), 32, -inf, -inf, "0 -inf -inf silent"},
        {"full-scale square, 16 bits", repeated({s16_max, s16_min}, 240), 16, 0.0,
         10 * std::log10((32767.0 * 32767 + 32768.0 * 32768) / 2 / (32768.0 * 32768)),
         "0 0.0 0.0 clip"},
        {"full-scale square, 32 bits", repeated({s32_max, s32_min}, 240), 32, 0.0,
         10 * std::log10((2147483647.0 * 2147483647 + 2147483648.0 * 2147483648) / 2 /
                         (2147483648.0 * 2147483648)),
         "0 0.0 0.0 clip"},
        {"half-scale square", repeated({16384, -16384}, 240), 16, 20 * std::log10(0.5),
         20 * std::log10(0.5), "0 -6.0 -6.0 -"},
        {"quarter-scale offset", std::vector<int32_t>(480, 8192), 16, 20 * std::log10(0.25),
         20 * std::log10(0.25), "0 -12.0 -12.0 dc"},
        {"-20 dBFS sine, 32 bits", sine_tenth(32, 100), 32,
         20 * std::log10(214748365 / 2147483648.0), 0, "0 -20.0 -23.0 -"},
        {"-20 dBFS sine, 16 bits", sine_tenth(16, 100), 16, 20 * std::log10(3277 / 32768.0), 0,
         "0 -20.0 -23.0 -"},
        {"one LSB among zeros",
         {0, 0, 1, 0},
         16,
         20 * std::log10(1 / 32768.0),
         20 * std::log10(0.5 / 32768.0),
         "0 -90.3 -96.3 -"},
    };
    for (const auto &c : cases) {
        const channel_levels levels = mono(c.samples, c.bits);
        expect_dB(levels.peak_dBFS, c.peak, c.what);
        // An rms of 0 in the table means that the exact figure is not compared. The sines use it:
        // their RMS is checked only through the printed -23.0, which is 3.01 dB under the peak.
        if (c.rms != 0)
            expect_dB(levels.rms_dBFS, c.rms, c.what);
        EXPECT_EQ(meter::table_line(0, levels), c.line) << c.what;
    }
}

// The width decides what an end is: 32767 clips in 16 bits and is a small sample in 32. One step
// inside either end must not set the flag.
TEST(LevelMeter, ClipIsASampleAtEitherEndOfTheWidth) {
    struct {
        int32_t sample;
        unsigned bits;
        bool clip;
    } cases[] = {{s16_max, 16, true},      {s16_min, 16, true},  {s16_max - 1, 16, false},
                 {s16_min + 1, 16, false}, {s32_max, 32, true},  {s32_min, 32, true},
                 {s32_max - 1, 32, false}, {s16_max, 32, false}, {s16_min, 32, false}};
    for (const auto &c : cases) {
        // The zeros around the sample show that a single one is enough to set the flag, wherever
        // it stands in the block.
        const channel_levels levels = mono({0, c.sample, 0}, c.bits);
        EXPECT_EQ(levels.clip, c.clip) << c.sample << " in " << c.bits << " bits";
    }
    /* The most negative sample is full scale: 0.0 dBFS, not above. */
    EXPECT_EQ(mono({s16_min}, 16).peak_dBFS, 0.0);
    // The magnitude 2147483648 does not fit int32_t, so this case fails if the absolute value is
    // taken in the sample's own type.
    EXPECT_EQ(mono({s32_min}, 32).peak_dBFS, 0.0);
}

// The threshold is one hundredth of full scale, for a mean of either sign. In the last two cases
// large samples nearly cancel: 1000000000 - 957050326 = 42949674, a mean of 21474837, just above
// it; with -957050329 the mean is 21474835.5, just below.
TEST(LevelMeter, DcIsAMeanBeyondMinus40dBFS) {
    /* -40 dBFS of 2^31 is 21474836.48. */
    struct {
        std::vector<int32_t> samples;
        bool dc;
    } cases[] = {{std::vector<int32_t>(100, 21474837), true},
                 {std::vector<int32_t>(100, 21474836), false},
                 {std::vector<int32_t>(100, -21474837), true},
                 {repeated({s32_max, s32_min}, 50), false}, /* a mean of half an LSB */
                 {repeated({1000000000, -957050326}, 50), true},
                 {repeated({1000000000, -957050329}, 50), false}};
    for (const auto &c : cases)
        EXPECT_EQ(mono(c.samples, 32).dc, c.dc) << c.samples[0] << ", " << c.samples[1];
}

// Being the same must hold over both blocks: channel 4 equals channel 1 in 127 of 128 frames and
// still gets no flag. Channels 5 and 6 are equal too, but are reported as silent and not as
// copies.
TEST(LevelMeter, SameAsNamesTheFirstIdenticalChannelOverTheWholeCapture) {
    /* Channels 0, 2 and 3 alike, 1 of its own; 4 like 1 until the last frame of the second
     * block; 5 and 6 silent. */
    const unsigned channels = 7;
    level_meter meter(channels, 16);
    for (int block = 0; block < 2; ++block) {
        std::vector<int32_t> frames;
        for (int f = 0; f < 64; ++f) {
            // Both signals have means (about -115 and 47) well inside the 16-bit dc threshold of
            // 327.68 and stay away from the ends, so neither dc nor clip appears among the
            // expected flags.
            const int32_t a = (f * 37 + block) % 2000 - 1000, b = f * 11 - 300;
            const int32_t b_or_not = block == 1 && f == 63 ? b + 1 : b;
            for (int32_t x : {a, b, a, a, b_or_not, 0, 0})
                frames.push_back(x);
        }
        meter.add(frames.data(), 64);
    }
    // The first channel of a group gets "-", since same-as points only to a lower channel. Channel
    // 3 names 0 and not its nearer twin 2.
    const char *expected[channels] = {"-", "-", "same-as:0", "same-as:0", "-", "silent", "silent"};
    for (unsigned c = 0; c < channels; ++c)
        EXPECT_EQ(meter::format_flags(meter.levels(c)), expected[c]) << "channel " << c;
    EXPECT_EQ(meter.frames(), 128u);
}

/* A wide device: 256 channels, most of them silent (unused inputs); a class of identical
 * channels that splits in two late in the capture, its members taking the first of their
 * half; a pair that differs only in its last frame. */
TEST(LevelMeter, SameAsOverAWideDeviceWithManySilentChannels) {
    const unsigned channels = 256;
    level_meter meter(channels, 32);
    // The vector starts as zeros and the loop writes six channels, so the other 250 stay silent.
    std::vector<int32_t> frames(channels * 480);
    for (unsigned f = 0; f < 480; ++f) {
        int32_t *frame = &frames[f * channels];
        const int32_t a = static_cast<int32_t>(f * 7919 % 65536) - 32768;
        for (unsigned c : {10u, 40u, 200u, 255u})
            frame[c] = a;
        for (unsigned c : {40u, 255u})
            frame[c] += f >= 400 ? 1 : 0; /* 40 and 255 part from 10 and 200 */
        frame[100] = static_cast<int32_t>(f) + 1;
        // Channel 101 follows 100 for 479 frames and differs in the last, 481 against 480.
        frame[101] = static_cast<int32_t>(f) + 1 + (f == 479);
    }
    meter.add(frames.data(), 240);
    // The group parts at frame 400, inside this second block. After the first block all four
    // channels are still alike, so the meter has to revise what it had found.
    meter.add(frames.data() + 240 * channels, 240);
    EXPECT_EQ(meter.levels(200).same_as, 10);
    EXPECT_EQ(meter.levels(40).same_as, -1);
    EXPECT_EQ(meter.levels(255).same_as, 40);
    EXPECT_EQ(meter.levels(101).same_as, -1);
    EXPECT_EQ(meter::format_flags(meter.levels(7)), "silent");
    EXPECT_EQ(meter.levels(10).same_as, -1);
}

TEST(LevelMeter, BlocksAddUpToOneCaptureAndRestartForgetsThem) {
    const std::vector<int32_t> samples = sine_tenth(32, 10);
    const channel_levels whole = mono(samples, 32);
    level_meter meter(1, 32);
    meter.add(samples.data(), 7);
    meter.add(samples.data() + 7, samples.size() - 7);
    // The cut after 7 samples falls inside a period. Peak and sum must carry over from block to
    // block for the figures to match the single call.
    EXPECT_DOUBLE_EQ(meter.levels(0).peak_dBFS, whole.peak_dBFS);
    EXPECT_DOUBLE_EQ(meter.levels(0).rms_dBFS, whole.rms_dBFS);
    meter.restart();
    EXPECT_EQ(meter.frames(), 0u);
    EXPECT_TRUE(meter.levels(0).silent);
    // One sample at full scale is its own mean, so dc is set with clip. If the 480 earlier samples
    // still counted, the mean would be about 2147483647 / 481 = 4464623, under the threshold, and
    // dc would be missing.
    const int32_t one = s32_max;
    meter.add(&one, 1);
    EXPECT_EQ(meter::format_flags(meter.levels(0)), "clip,dc");
}

// A value such as -0.04 rounds to zero but keeps its sign in printf's output, so the formatter has
// to drop the sign. At -0.06 the result is a real -0.1 and the sign stays.
TEST(LevelMeter, FormatsATenthOfADecibelWithoutNegativeZero) {
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        double dBFS;
        const char *text;
    } cases[] = {{-inf, "-inf"},  {0.0, "0.0"},        {-0.0, "0.0"},   {-0.04, "0.0"},
                 {-0.06, "-0.1"}, {-23.0103, "-23.0"}, {-5.96, "-6.0"}, {-120.0, "-120.0"}};
    for (const auto &c : cases)
        EXPECT_EQ(meter::format_dBFS(c.dBFS), c.text) << c.dBFS;
    channel_levels all{};
    all.silent = all.clip = all.dc = true;
    all.same_as = 12;
    EXPECT_EQ(meter::format_flags(all), "silent,clip,dc,same-as:12");
    channel_levels none{};
    // Value initialisation leaves same_as at 0, which would name channel 0. Having no twin is
    // written as -1.
    none.same_as = -1;
    EXPECT_EQ(meter::format_flags(none), "-");
}

} // namespace
