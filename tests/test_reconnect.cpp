// SPDX-License-Identifier: LGPL-2.1-or-later
/* The reconnecting capture source through the real libasound, over the tests' source standing in
 * for a device that can be unplugged (its present_file) and that can come back set up for other
 * parameters (its refuse_file). The kernel bench does the same with a real card. */
#include <gtest/gtest.h>

#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "lib_error_capture.h"
#include "pcm_fixture.h"
#include "source_pattern.h"
#include "syslog_capture.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

std::string reconnect_type() {
    return "pcm_type.mux_reconnect { lib \"" MUX_RECONNECT_PATH "\" }\n";
}

/* A directory of its own per test, holding the files that make the device present or
 * unwilling. */
struct device_switch {
    std::string dir;
    device_switch() {
        char pattern[] = "/tmp/mux-reconnect-XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~device_switch() {
        unlink(present().c_str());
        unlink(refusing().c_str());
        rmdir(dir.c_str());
    }
    std::string present() const { return dir + "/present"; }
    std::string refusing() const { return dir + "/refuse"; }
    static void set(const std::string &path, bool on) {
        if (on)
            std::ofstream(path).put('1');
        else
            unlink(path.c_str());
    }
    void plug(bool on) const { set(present(), on); }
    void refuse(bool on) const { set(refusing(), on); }

    /* The device: the tests' source, two channels of S16_LE and S32_LE with seed 3. */
    std::string definition(const char *formats = "[ S16_LE S24_3LE S32_LE ]") const {
        return "pcm.dev { type mux_test_source channels_min 2 channels_max 2 seed 3 formats " +
               std::string(formats) + " present_file \"" + present() + "\" refuse_file \"" +
               refusing() + "\" }\n";
    }
};

std::string source_pcm(const char *format = "S16_LE", int retry_ms = 50) {
    return "type mux_reconnect pcm \"dev\" format " + std::string(format) +
           " rate 48000 channels 2 retry_ms " + std::to_string(retry_ms);
}

int open_source(test_pcm &pcm, const device_switch &device, const std::string &definition,
                int mode = 0) {
    return pcm.open(definition, SND_PCM_STREAM_CAPTURE, reconnect_type() + device.definition(),
                    "test", mode);
}

bool is_silent(const int16_t *frame) {
    return frame[0] == 0 && frame[1] == 0;
}

bool is_pattern(const int16_t *frame, uint64_t f) {
    return frame[0] == pattern_sample<int16_t>(3, f, 0) &&
           frame[1] == pattern_sample<int16_t>(3, f, 1);
}

/* Frames read while the device is away, whose silence runs at the stream's rate: a reader held
 * off longer than its buffer (qemu on a loaded machine) overruns as it would over a card, and
 * recovers. A few overruns at most, so a source that keeps overrunning still fails. */
int read_paced(snd_pcm_t *pcm, const capture_params &p, size_t frames, std::vector<int16_t> &out) {
    out.clear();
    std::vector<int16_t> chunk;
    int overruns = 0;
    while (out.size() / p.channels < frames) {
        const size_t want = std::min<size_t>(240, frames - out.size() / p.channels);
        const int err = read_frames(pcm, p, want, chunk);
        if (err == -EPIPE && ++overruns <= 5) {
            if (const int recovered = snd_pcm_recover(pcm, err, 1); recovered < 0)
                return recovered;
            continue;
        }
        if (err < 0)
            return err;
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return 0;
}

/* Frames read until the first that is not silence, up to `limit`; -1 when none came. */
long read_until_sound(snd_pcm_t *pcm, const capture_params &p, size_t limit,
                      std::vector<int16_t> &frames) {
    frames.clear();
    std::vector<int16_t> chunk;
    while (frames.size() / 2 < limit) {
        if (read_paced(pcm, p, 240, chunk) != 0)
            return -1;
        frames.insert(frames.end(), chunk.begin(), chunk.end());
        for (size_t f = frames.size() / 2 - 240; f < frames.size() / 2; ++f)
            if (!is_silent(&frames[f * 2]))
                return static_cast<long>(f);
    }
    return -1;
}

size_t count_containing(int priority, const std::string &text) {
    size_t n = 0;
    for (const auto &line : log_at(priority))
        n += line.find(text) != std::string::npos;
    return n;
}

TEST(Reconnect, DefinitionsThatCannotWorkAreRefused) {
    struct refused_case {
        std::string definition, reason;
    } cases[] = {
        {"type mux_reconnect format S16_LE rate 48000 channels 2", "give the capture device"},
        {"type mux_reconnect card 0 pcm \"dev\" format S16_LE rate 48000 channels 2",
         "give the capture device"},
        {"type mux_reconnect card 0 rate 48000 channels 2", "format is required"},
        {"type mux_reconnect card 0 format S16_LE channels 2", "rate is required"},
        {"type mux_reconnect card 0 format S16_LE rate 48000", "channels is required"},
        {"type mux_reconnect card 0 format FLOAT_LE rate 48000 channels 2", "format FLOAT_LE"},
        {"type mux_reconnect card 0 format S16_LE rate 4000 channels 2", "rate 4000 outside"},
        {"type mux_reconnect card 0 format S16_LE rate 48000 channels 2 retry_ms 20",
         "retry_ms 20 outside 50..10000"},
        {"type mux_reconnect card 0 format S16_LE rate 48000 channels 2 retry_ms 20000",
         "retry_ms 20000 outside"},
        {"type mux_reconnect card 40 format S16_LE rate 48000 channels 2", "card 40 outside"},
        {"type mux_reconnect card \"\" format S16_LE rate 48000 channels 2", "non-empty"},
        {"type mux_reconnect card 0 format S16_LE rate 48000 channels 2 slave.pcm null",
         "unknown field slave"},
    };
    device_switch device;
    for (const auto &c : cases) {
        clear_log();
        lib_error_capture errors;
        test_pcm pcm;
        EXPECT_EQ(open_source(pcm, device, c.definition), -EINVAL) << c.definition;
        EXPECT_EQ(count_containing(LOG_NOTICE, c.reason), 1u) << c.definition;
        EXPECT_TRUE(log_at(LOG_ERR).empty()) << c.definition;
        bool told = false;
        for (const auto &m : errors.messages())
            told |= m.find(c.reason) != std::string::npos;
        EXPECT_TRUE(told) << c.definition;
    }
    test_pcm playback;
    EXPECT_EQ(playback.open(source_pcm(), SND_PCM_STREAM_PLAYBACK,
                            reconnect_type() + device.definition()),
              -EINVAL);
}

/* What the application may set: exactly the configured format, rate and channels. */
TEST(Reconnect, OffersExactlyTheConfiguredParameters) {
    device_switch device;
    test_pcm pcm;
    ASSERT_EQ(open_source(pcm, device, source_pcm("S32_LE")), 0);
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_GE(snd_pcm_hw_params_any(pcm.pcm, hw), 0);
    EXPECT_EQ(snd_pcm_hw_params_test_format(pcm.pcm, hw, SND_PCM_FORMAT_S32_LE), 0);
    EXPECT_LT(snd_pcm_hw_params_test_format(pcm.pcm, hw, SND_PCM_FORMAT_S16_LE), 0);
    EXPECT_EQ(snd_pcm_hw_params_test_channels(pcm.pcm, hw, 2), 0);
    EXPECT_LT(snd_pcm_hw_params_test_channels(pcm.pcm, hw, 1), 0);
    EXPECT_EQ(snd_pcm_hw_params_test_rate(pcm.pcm, hw, 48000, 0), 0);
    EXPECT_LT(snd_pcm_hw_params_test_rate(pcm.pcm, hw, 44100, 0), 0);
}

template <typename S> void expect_device_frames(const capture_params &p) {
    device_switch device;
    device.plug(true);
    test_pcm pcm;
    ASSERT_EQ(open_source(pcm, device,
                          source_pcm(p.format == SND_PCM_FORMAT_S16_LE ? "S16_LE" : "S32_LE")),
              0);
    ASSERT_EQ(set_params(pcm.pcm, p), 0);
    std::vector<S> frames;
    ASSERT_EQ(read_frames(pcm.pcm, p, 5000, frames, 333), 0);
    for (size_t f = 0; f < 5000; ++f)
        for (unsigned c = 0; c < 2; ++c)
            ASSERT_EQ(frames[f * 2 + c], pattern_sample<S>(3, f, c)) << "frame " << f;
}

/* The device's frames as they are, through every access type, across many wraps of both
 * rings (the chunks are not a divisor of either). */
TEST(Reconnect, PresentDeviceFramesBitForBit) {
    for (auto access : {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED,
                        SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_MMAP_NONINTERLEAVED}) {
        SCOPED_TRACE(snd_pcm_access_name(access));
        capture_params p;
        p.access = access;
        p.period = 100;
        p.periods = 3;
        expect_device_frames<int16_t>(p);
        p.format = SND_PCM_FORMAT_S32_LE;
        expect_device_frames<int32_t>(p);
    }
}

TEST(Reconnect, PresentDeviceFramesOf24BitsInThreeBytes) {
    device_switch device;
    device.plug(true);
    test_pcm pcm;
    ASSERT_EQ(open_source(pcm, device, source_pcm("S24_3LE")), 0);
    capture_params p;
    p.format = SND_PCM_FORMAT_S24_3LE;
    ASSERT_EQ(set_params(pcm.pcm, p), 0);
    std::vector<uint8_t> bytes(1000 * 6);
    ASSERT_EQ(snd_pcm_readi(pcm.pcm, bytes.data(), 1000), 1000);
    for (size_t f = 0; f < 1000; ++f)
        for (unsigned c = 0; c < 2; ++c)
            for (unsigned b = 0; b < 3; ++b)
                ASSERT_EQ(bytes[f * 6 + c * 3 + b],
                          static_cast<uint8_t>(pattern_word(3, f, c) >> (8 * b)))
                    << "frame " << f;
}

/* Unplugged while streaming: the frames already read stay the device's, then silence at the
 * stream's rate, one line at the loss and one at the return, and the device's frames again
 * once it is back: all through the same poll descriptor. */
TEST(Reconnect, SurvivesUnplugAndReplug) {
    device_switch device;
    device.plug(true);
    test_pcm pcm;
    ASSERT_EQ(open_source(pcm, device, source_pcm()), 0);
    capture_params p;
    ASSERT_EQ(set_params(pcm.pcm, p), 0);
    pollfd before{}, after{};
    ASSERT_EQ(snd_pcm_poll_descriptors_count(pcm.pcm), 1);
    ASSERT_EQ(snd_pcm_poll_descriptors(pcm.pcm, &before, 1), 1);
    clear_log();

    std::vector<int16_t> frames;
    ASSERT_EQ(read_frames(pcm.pcm, p, 2000, frames), 0);
    for (size_t f = 0; f < 2000; ++f)
        ASSERT_TRUE(is_pattern(&frames[f * 2], f)) << "frame " << f;

    device.plug(false);
    const auto unplugged = clock_type::now();
    ASSERT_EQ(read_paced(pcm.pcm, p, 9600, frames), 0); /* 200 ms */
    const double elapsed_ms = ms_since(unplugged);
    size_t first_silent = 0;
    while (first_silent < 9600 && is_pattern(&frames[first_silent * 2], 2000 + first_silent))
        ++first_silent;
    EXPECT_LE(first_silent, p.period * p.periods) << "more than the ring held came after";
    for (size_t f = first_silent; f < 9600; ++f)
        ASSERT_TRUE(is_silent(&frames[f * 2])) << "frame " << f;
    /* The silence is paced by the clock, not delivered at once. */
    const double silent_ms = (9600.0 - double(first_silent) - double(p.period * p.periods)) / 48;
    EXPECT_GE(elapsed_ms, silent_ms - 5);
    EXPECT_EQ(count_containing(LOG_NOTICE, "lost"), 1u);
    EXPECT_TRUE(log_at(LOG_ERR).empty());

    device.plug(true);
    const long sound = read_until_sound(pcm.pcm, p, 48000, frames);
    ASSERT_GE(sound, 0) << "the device was not taken again";
    std::vector<int16_t> more;
    ASSERT_EQ(read_frames(pcm.pcm, p, 1000, more), 0);
    frames.insert(frames.end(), more.begin(), more.end());
    for (size_t k = 0; k < 1000; ++k)
        ASSERT_TRUE(is_pattern(&frames[(static_cast<size_t>(sound) + k) * 2], k)) << "frame " << k;
    EXPECT_EQ(count_containing(LOG_NOTICE, "is back as dev after"), 1u);
    EXPECT_EQ(count_containing(LOG_NOTICE, "lost"), 1u);

    ASSERT_EQ(snd_pcm_poll_descriptors(pcm.pcm, &after, 1), 1);
    EXPECT_EQ(after.fd, before.fd);
}

/* A PCM whose device is away when it is opened: every step of the set-up succeeds, silence
 * comes until the device appears, and the device's frames from then on. */
TEST(Reconnect, AbsentAtStartThenAppears) {
    device_switch device;
    test_pcm pcm;
    clear_log();
    ASSERT_EQ(open_source(pcm, device, source_pcm()), 0);
    capture_params p;
    ASSERT_EQ(set_params(pcm.pcm, p), 0);
    ASSERT_EQ(snd_pcm_prepare(pcm.pcm), 0);
    ASSERT_EQ(snd_pcm_start(pcm.pcm), 0);
    std::vector<int16_t> frames;
    const auto started = clock_type::now();
    ASSERT_EQ(read_paced(pcm.pcm, p, 4800, frames), 0);
    EXPECT_GE(ms_since(started), 95);
    for (size_t f = 0; f < 4800; ++f)
        ASSERT_TRUE(is_silent(&frames[f * 2])) << "frame " << f;
    EXPECT_EQ(count_containing(LOG_NOTICE, "is absent"), 1u);

    device.plug(true);
    const long sound = read_until_sound(pcm.pcm, p, 48000, frames);
    ASSERT_GE(sound, 0);
    EXPECT_TRUE(is_pattern(&frames[static_cast<size_t>(sound) * 2], 0));
    EXPECT_EQ(count_containing(LOG_NOTICE, "is back as"), 1u);
}

/* Back, but set up by someone else for other parameters: told once however often it is tried,
 * never set up otherwise, and taken as soon as it takes the stream's parameters again. */
TEST(Reconnect, DeviceBackWithOtherParametersIsToldOnceAndTriedAgain) {
    device_switch device;
    device.plug(true);
    test_pcm pcm;
    ASSERT_EQ(open_source(pcm, device, source_pcm()), 0);
    capture_params p;
    ASSERT_EQ(set_params(pcm.pcm, p), 0);
    std::vector<int16_t> frames;
    ASSERT_EQ(read_frames(pcm.pcm, p, 1000, frames), 0);
    clear_log();
    device.plug(false);
    ASSERT_EQ(read_paced(pcm.pcm, p, 2400, frames), 0);
    device.refuse(true);
    device.plug(true);
    ASSERT_EQ(read_paced(pcm.pcm, p, 19200, frames), 0); /* 400 ms: several tries */
    for (size_t f = 1024; f < 19200; ++f)
        ASSERT_TRUE(is_silent(&frames[f * 2])) << "frame " << f;
    EXPECT_EQ(count_containing(LOG_NOTICE, "does not take S16_LE, 48000 Hz, 2 channels"), 1u);
    device.refuse(false);
    ASSERT_GE(read_until_sound(pcm.pcm, p, 48000, frames), 0);
    EXPECT_EQ(count_containing(LOG_NOTICE, "is back as"), 1u);
}

/* An application that stops reading while the device is away overruns as it would over the
 * device, and snd_pcm_recover brings the stream back. */
TEST(Reconnect, OverrunWhileAwayIsReportedAndRecovered) {
    device_switch device;
    test_pcm pcm;
    ASSERT_EQ(open_source(pcm, device, source_pcm()), 0);
    capture_params p;
    ASSERT_EQ(set_params(pcm.pcm, p), 0); /* 1024 frames: 21 ms */
    ASSERT_EQ(snd_pcm_start(pcm.pcm), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::vector<int16_t> buffer(512 * 2);
    EXPECT_EQ(snd_pcm_readi(pcm.pcm, buffer.data(), 512), -EPIPE);
    EXPECT_EQ(snd_pcm_state(pcm.pcm), SND_PCM_STATE_XRUN);
    ASSERT_EQ(snd_pcm_recover(pcm.pcm, -EPIPE, 1), 0);
    std::vector<int16_t> frames;
    ASSERT_EQ(read_frames(pcm.pcm, p, 2400, frames), 0);
}

/* A poll-driven reader, non-blocking, is woken by the one descriptor while the device is there,
 * while it is away and after it returns, never waiting much more than a period. */
TEST(Reconnect, PollDrivenReaderIsWokenThroughALoss) {
    device_switch device;
    device.plug(true);
    test_pcm pcm;
    clear_log();
    ASSERT_EQ(open_source(pcm, device, source_pcm(), SND_PCM_NONBLOCK), 0);
    capture_params p;
    ASSERT_EQ(set_params(pcm.pcm, p), 0);
    ASSERT_EQ(snd_pcm_start(pcm.pcm), 0);
    pollfd fd{};
    ASSERT_EQ(snd_pcm_poll_descriptors(pcm.pcm, &fd, 1), 1);
    std::vector<int16_t> buffer(1024 * 2);
    size_t read_total = 0;
    double longest_wait_ms = 0;
    const auto started = clock_type::now();
    bool unplugged = false, replugged = false;
    while (clock_type::now() - started < std::chrono::milliseconds(600)) {
        const auto since = clock_type::now() - started;
        if (!unplugged && since > std::chrono::milliseconds(100)) {
            device.plug(false);
            unplugged = true;
        }
        if (!replugged && since > std::chrono::milliseconds(300)) {
            device.plug(true);
            replugged = true;
        }
        const auto waited = clock_type::now();
        fd.revents = 0;
        ASSERT_GE(poll(&fd, 1, 1000), 0);
        unsigned short revents = 0;
        ASSERT_EQ(snd_pcm_poll_descriptors_revents(pcm.pcm, &fd, 1, &revents), 0);
        longest_wait_ms = std::max(longest_wait_ms, ms_since(waited));
        if (!(revents & POLLIN))
            continue;
        const snd_pcm_sframes_t got = snd_pcm_readi(pcm.pcm, buffer.data(), 1024);
        ASSERT_TRUE(got > 0 || got == -EAGAIN) << snd_strerror(static_cast<int>(got));
        read_total += got > 0 ? static_cast<size_t>(got) : 0;
    }
    EXPECT_LT(longest_wait_ms, 50) << "a period is 5.3 ms";
    EXPECT_GE(read_total, 48000u * 500 / 1000) << "the silence came at the stream's rate";
    EXPECT_EQ(count_containing(LOG_NOTICE, "lost"), 1u);
    EXPECT_EQ(count_containing(LOG_NOTICE, "is back as"), 1u);
}

/* The mux over the source: its routing on the device's frames and on the silence, and a
 * selector that needs a card the source does not have. */
TEST(Reconnect, MuxOverTheSourceRoutesAndAsksForTheSelectorsCard) {
    device_switch device;
    device.plug(true);
    const std::string more =
        reconnect_type() + device.definition() + "pcm.src { " + source_pcm() + " }\n";
    test_pcm pcm;
    ASSERT_EQ(pcm.open("type mux_alsa_plugin slave.pcm \"src\"\n"
                       "bindings { 0 { 0 { channel 1 } 1 { channel 0 } } }",
                       SND_PCM_STREAM_CAPTURE, more),
              0);
    capture_params p;
    ASSERT_EQ(set_params(pcm.pcm, p), 0);
    std::vector<int16_t> frames;
    ASSERT_EQ(read_frames(pcm.pcm, p, 3000, frames), 0);
    for (size_t f = 0; f < 3000; ++f) {
        ASSERT_EQ(frames[f * 2], pattern_sample<int16_t>(3, f, 1)) << "frame " << f;
        ASSERT_EQ(frames[f * 2 + 1], pattern_sample<int16_t>(3, f, 0)) << "frame " << f;
    }
    device.plug(false);
    ASSERT_EQ(read_paced(pcm.pcm, p, 4800, frames), 0);
    for (size_t f = 1100; f < 4800; ++f)
        ASSERT_TRUE(is_silent(&frames[f * 2])) << "frame " << f;

    clear_log();
    lib_error_capture errors;
    test_pcm with_selector;
    EXPECT_EQ(with_selector.open("type mux_alsa_plugin slave.pcm \"src\"\n"
                                 "bindings { 0 { 0 { channel 1 } 1 { channel 0 } } }\n"
                                 "controls [ { name \"Mux Select\" } ]",
                                 SND_PCM_STREAM_CAPTURE, more),
              -EINVAL);
    EXPECT_EQ(log_at(LOG_ERR), std::vector<std::string>{"No card defined for pcm stream"});
    EXPECT_EQ(count_containing(LOG_NOTICE, "give the card in the controls entry"), 1u);
}

} // namespace
