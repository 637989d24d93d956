// SPDX-License-Identifier: LGPL-2.1-or-later
/* Opening and closing mux PCMs through libasound, over ALSA's null PCM or the test source. */
#include <gtest/gtest.h>

#include <syslog.h>

#include "lib_error_capture.h"
#include "pcm_fixture.h"
#include "plugin_control.h"
#include "syslog_capture.h"

namespace {

const std::string null_slave = "slave { pcm { type null } }\n";
const std::string stereo = "bindings { 0 { 0 { channel 0 } 1 { channel 1 } } }\n";

std::string mux(const std::string &body) {
    return "type mux_alsa_plugin\n" + body;
}

class Open : public ::testing::Test {
  protected:
    void SetUp() override { clear_log(); }
    int open(const std::string &body, snd_pcm_stream_t stream = SND_PCM_STREAM_CAPTURE) {
        clear_log();
        return pcm.open(mux(body), stream);
    }
    std::vector<std::string> errors() const { return log_at(LOG_ERR); }
    test_pcm pcm;
};

TEST_F(Open, OpensAndClosesOverNull) {
    ASSERT_EQ(open(null_slave + stereo), 0);
    EXPECT_NE(pcm.pcm, nullptr);
    EXPECT_TRUE(errors().empty());
    EXPECT_TRUE(log_has(LOG_DEBUG, "Tovren ALSA mux plugin test entry\n"));
    EXPECT_TRUE(log_has(LOG_DEBUG, "Created gain_table"));
    EXPECT_TRUE(
        log_has(LOG_DEBUG, "Tovren ALSA mux plugin test: #dst channels: 2, #src_channels 2"));
    pcm.close();
}

TEST_F(Open, PlaybackIsRefusedBeforeTheConfigurationIsRead) {
    EXPECT_EQ(open("nonsense 1\n", SND_PCM_STREAM_PLAYBACK), -1);
    EXPECT_EQ(pcm.pcm, nullptr);
    EXPECT_EQ(captured_log(), (std::vector<log_line>{
                                  {LOG_DEBUG, "Tovren ALSA mux plugin test entry\n"},
                                  {LOG_ERR, "Tovren ALSA mux plugin test: Not a capture stream"}}));
}

TEST_F(Open, ConfigurationErrorsGiveTheirMessageAndCode) {
    const struct {
        std::string body;
        int result;
        std::vector<std::string> errors;
    } cases[] = {
        {null_slave + stereo + "min_dB \"low\"\n",
         -EINVAL,
         {"Unable to parse min_dB: Invalid argument"}},
        {null_slave + stereo + "max_dB 2.5\n",
         -EINVAL,
         {"Unable to parse max_dB: Invalid argument"}},
        {null_slave + stereo + "min_dB 1\n", -EINVAL, {"min_dB 1 outside -90..0 range"}},
        {null_slave + stereo + "min_dB -91\n", -EINVAL, {"min_dB -91 outside -90..0 range"}},
        {null_slave + stereo + "max_dB 91\n", -EINVAL, {"max_dB 91 outside 0..90 range"}},
        {null_slave + stereo + "max_dB -1\n", -EINVAL, {"max_dB -1 outside 0..90 range"}},
        {null_slave + stereo + "volume 3\n", -EINVAL, {"Unknown field volume"}},
        {"volume 3\n" + stereo, -EINVAL, {"Unknown field volume"}},
        {stereo, -EINVAL, {"No slave defined for Tovren ALSA mux plugin"}},
        {null_slave,
         -EINVAL,
         {"Binding specification missing from configuration", "Couldn't load bindings"}},
        {null_slave + "bindings { 0 { 0 { channel 0 gain 1.5 } } }\n",
         -EINVAL,
         {"Binding gain outside accepted range",
          "gain 1.5 dB is above max_dB 1: set max_dB to 2 or more (0..90)",
          "Unable to parse source spec for destination channel 0", "Couldn't load bindings"}},
        {null_slave + "max_dB 12\nbindings { 0 { 0 { channel 0 gain +12.0 } } }\n",
         -EINVAL,
         {"Unable to parse gain: Invalid argument",
          "gain \"+12.0\" is read by ALSA as text (a number in quotes, or one starting with "
          "\"+\", is a string): write 12.0 (min_dB 0 .. max_dB 12)",
          "Unable to parse source spec for destination channel 0", "Couldn't load bindings"}},
        {null_slave + "min_dB -12\nbindings { 0 { 0 { channel 0 gain -6 } } }\n",
         -EINVAL,
         {"Unable to parse gain: Invalid argument",
          "gain -6 is an integer, and a gain must be a real number of dB: write -6.0 "
          "(min_dB -12 .. max_dB 1)",
          "Unable to parse source spec for destination channel 0", "Couldn't load bindings"}},
        {null_slave + "bindings { 0 { 1 { channel 0 } } }\n",
         -EINVAL,
         {"Binding id 0: not all destination channels set", "Configuration error"}},
        {null_slave + "bindings { }\n",
         -EINVAL,
         {"The bindings of test define no binding: at least one is needed"}},
        {null_slave + stereo + "controls 5\n",
         -EINVAL,
         {"The controls of test must be a compound of control definitions"}},
        {"slave { pcm \"no_such_pcm\" }\n" + stereo,
         -ENOENT,
         {"Unable to create external alsa plugin test: No such file or directory"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(open(c.body), c.result) << c.body;
        EXPECT_EQ(pcm.pcm, nullptr) << c.body;
        EXPECT_EQ(errors(), c.errors) << c.body;
    }
}

TEST_F(Open, GainRangeDefaultsToZeroToOneDecibel) {
    const struct {
        std::string limits;
        const char *gain;
        bool accepted;
    } cases[] = {
        {"", "1.0", true},
        {"", "1.05", false},
        {"", "-0.1", false},
        {"min_dB -90\n", "-90.0", true},
        {"max_dB 90\n", "90.0", true},
        {"min_dB 0\n", "0.0", true},
        {"max_dB 0\n", "0.5", false},
        {"min_dB -6 min_dB -3\n", "-4.0", false},
        {"max_dB 3 max_dB 6\n", "6.0", true},
    };
    for (const auto &c : cases) {
        const std::string body =
            null_slave + c.limits + "bindings { 0 { 0 { channel 0 gain " + c.gain + " } } }\n";
        EXPECT_EQ(open(body), c.accepted ? 0 : -EINVAL) << body;
        pcm.close();
    }
}

TEST_F(Open, CommentTypeAndHintAreIgnored) {
    EXPECT_EQ(open(null_slave + stereo + "comment \"two mics\"\nhint { description \"x\" }\n"), 0);
}

TEST_F(Open, ClientSideHasExactlyTheDestinationsAndTheSlaveAtLeastTheSources) {
    ASSERT_EQ(open(null_slave + "bindings { 0 { 0 { channel 3 } 1 { channel 0 } } }\n"), 0);
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_EQ(snd_pcm_hw_params_any(pcm.pcm, hw), 0);
    unsigned min = 0, max = 0;
    snd_pcm_hw_params_get_channels_min(hw, &min);
    snd_pcm_hw_params_get_channels_max(hw, &max);
    EXPECT_EQ(min, 2u);
    EXPECT_EQ(max, 2u);

    /* The slave side accepts 4..32 channels: a source offering only fewer, or only more,
     * cannot be used. */
    const struct {
        unsigned source_min, source_max;
        bool usable;
    } sources[] = {{1, 3, false}, {4, 4, true}, {32, 64, true}, {33, 64, false}};
    for (const auto &s : sources) {
        const std::string slave = "slave { pcm { type mux_test_source channels_min " +
                                  std::to_string(s.source_min) + " channels_max " +
                                  std::to_string(s.source_max) + " } }\n";
        ASSERT_EQ(open(slave + "bindings { 0 { 0 { channel 3 } 1 { channel 0 } } }\n"), 0);
        capture_params p;
        EXPECT_EQ(set_params(pcm.pcm, p) == 0, s.usable) << s.source_min << ".." << s.source_max;
        pcm.close();
    }
}

/* A source channel the slave can never have (above 32) opens, but no parameters fit. */
/* A slave channel the slave may not have (at or above max_channels, 32 by default) is refused
 * at the open: otherwise every hw_params fails later with ENOENT and no word of why. The
 * notice and the error handler's report name the binding, the channel and the key. */
TEST_F(Open, ASlaveChannelAtOrAboveTheLimitIsRefusedAtTheOpen) {
    const struct {
        std::string keys;
        int channel;
        unsigned limit;
    } cases[] = {{"", 32, 32},
                 {"", 40, 32},
                 {"max_channels 8\n", 8, 8},
                 {"max_channels 64\n", 64, 64},
                 {"max_channels 256\n", 256, 256}};
    for (const auto &c : cases) {
        const std::string channel = std::to_string(c.channel);
        const std::string body = c.keys +
                                 "slave { pcm { type mux_test_source } }\n"
                                 "bindings { 0 { 0 { channel 0 } } 5 { 0 { channel " +
                                 channel + " } } }\n";
        lib_error_capture reports;
        EXPECT_EQ(open(body), -EINVAL) << body;
        EXPECT_EQ(pcm.pcm, nullptr);
        EXPECT_EQ(errors(), std::vector<std::string>{"Unable to set HW channels (" +
                                                     std::to_string(c.channel + 1) +
                                                     ") for slave: Invalid argument"})
            << body;
        const std::string why = "Binding 5 reads slave channel " + channel +
                                ", but max_channels is " + std::to_string(c.limit) +
                                ": the slave runs with at most max_channels channels (raise it "
                                "up to 256)";
        EXPECT_EQ(log_at(LOG_NOTICE), std::vector<std::string>{why}) << body;
        EXPECT_EQ(reports.messages(), std::vector<std::string>{why}) << body;
    }
    /* At the limit less one the slave runs with that many channels. */
    ASSERT_EQ(open("max_channels 64\nslave { pcm { type mux_test_source channels_max 64 } }\n"
                   "bindings { 0 { 0 { channel 63 } } }\n"),
              0);
    capture_params p;
    p.channels = 1;
    EXPECT_EQ(set_params(pcm.pcm, p), 0);
}

/* max_channels: the range, the outputs below it, and trims for at most 128 outputs. */
TEST_F(Open, WideConfigurationErrorsGiveTheirMessageAndCode) {
    auto outputs = [](unsigned n) {
        std::string block = "bindings { 0 { ";
        for (unsigned d = 0; d < n; ++d)
            block += std::to_string(d) + " { channel 0 } ";
        return block + "} }\n";
    };
    const std::string trim_refused = "trim takes at most 128 output channels (an ALSA integer "
                                     "element holds 128 values); this PCM has 129";
    const struct {
        std::string body;
        int result;
        std::vector<std::string> errors;
    } cases[] = {
        {null_slave + stereo + "max_channels 0\n",
         -EINVAL,
         {"max_channels 0 outside 1..256 range"}},
        {null_slave + stereo + "max_channels 257\n",
         -EINVAL,
         {"max_channels 257 outside 1..256 range"}},
        {null_slave + stereo + "max_channels wide\n",
         -EINVAL,
         {"Unable to parse max_channels: Invalid argument"}},
        {null_slave + "max_channels 8\nbindings { 0 { 0 { channel 0 } 8 { channel 1 } } }\n",
         -EINVAL,
         {"Binding id 0: negative connection destination channel: 8", "Configuration error"}},
        {null_slave + "bindings { 0 { 0 { channel 0 } 32 { channel 1 } } }\n",
         -EINVAL,
         {"Binding id 0: negative connection destination channel: 32", "Configuration error"}},
        {null_slave + "max_channels 64\nbindings { 0 { 0 { channel 0 } 33 { channel 1 } } }\n",
         -EINVAL,
         {"Binding id 0: not all destination channels set", "Configuration error"}},
        {null_slave + "max_channels 256\ntrim { name \"Wide Trim\" }\n" + outputs(129),
         -EINVAL,
         {trim_refused}},
    };
    for (const auto &c : cases) {
        lib_error_capture reports;
        EXPECT_EQ(open(c.body), c.result) << c.body;
        EXPECT_EQ(pcm.pcm, nullptr) << c.body;
        EXPECT_EQ(errors(), c.errors) << c.body;
        if (c.errors.front() == trim_refused) {
            EXPECT_EQ(reports.messages(), std::vector<std::string>{trim_refused});
        }
    }
    /* Within the limits the PCM opens, and has exactly its outputs. */
    for (unsigned n : {33u, 128u, 256u}) {
        ASSERT_EQ(open(null_slave + "max_channels 256\n" + outputs(n)), 0) << n;
        capture_params p;
        p.channels = n;
        EXPECT_EQ(set_params(pcm.pcm, p), 0) << n;
    }
}

/* The open carries every "controls" child to the control loader; over the null slave there is
 * no card, so the first entry fails there, which shows that the copies arrived. */
TEST_F(Open, ControlEntriesReachTheLoader) {
    EXPECT_EQ(open(null_slave + stereo + "controls { }\n"), 0);
    pcm.close();
    EXPECT_EQ(open(null_slave + stereo + "controls { a { name \"Mux Select\" } }\n"), -EINVAL);
    EXPECT_EQ(errors(), std::vector<std::string>{"No card defined for pcm stream"});
}

TEST(ConfigList, CollectsDeepCopiesInOrder) {
    auto config = parse_config("controls { a { name \"A Select\" } b { name \"B Select\" } }\n"
                               "more { c { name \"C Select\" index 2 } }\n");
    config_list list = plugin_control_new_config_list();
    EXPECT_EQ(plugin_utils_n_elements(list), 0u);
    for (const char *key : {"controls", "more"}) {
        snd_config_iterator_t i, next;
        snd_config_for_each(i, next, child(config.get(), key)) {
            list = plugin_control_add_config(list, snd_config_iterator_entry(i));
        }
    }
    config.reset(); /* the copies do not depend on the tree they came from */
    ASSERT_EQ(plugin_utils_n_elements(list), 3u);
    const char *expected[] = {"A Select", "B Select", "C Select"};
    for (unsigned k = 0; k < 3; ++k) {
        const char *name = nullptr;
        snd_config_get_string(child(list[k], "name"), &name);
        EXPECT_STREQ(name, expected[k]);
    }
    long index = 0;
    snd_config_get_integer(child(list[2], "index"), &index);
    EXPECT_EQ(index, 2);
    plugin_control_free_config_list(list);
    plugin_control_free_config_list(nullptr);
}

TEST(ConfigList, ReleasingTheCopiesLeavesTheTreeIntact) {
    auto config = parse_config("controls { a { name \"A Select\" } }\n");
    config_list list = plugin_control_new_config_list();
    list = plugin_control_add_config(list, child(config.get(), "controls.a"));
    plugin_control_free_config_list(list);
    const char *name = nullptr;
    ASSERT_EQ(snd_config_get_string(child(config.get(), "controls.a.name"), &name), 0);
    EXPECT_STREQ(name, "A Select");
}

} // namespace
