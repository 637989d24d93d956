// SPDX-License-Identifier: LGPL-2.1-or-later
/* The one description of a PCM that the module and the checker both read: what a definition's
 * keys give when absent and when set, the bindings loaded with the gain range they give, and an
 * output's feed in words as the meter shows it, which must clamp a trimmed gain to that range
 * as the routing does. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alsa_config.h"
#include "feed_description.h"
#include "plugin_config.h"

namespace {

struct description {
    config_ptr definition;
    mux::plugin_config config;
    mux::config_list_ptr controls{plugin_control_new_config_list()};
    struct gain_table *gain_table = nullptr;
    binding_list bindings = plugin_bindings_new_binding_list();
    uint32_t outputs = 0, inputs = 0;

    explicit description(const std::string &text)
        : definition(parse_config("pcm { " + text + " }")) {}
    ~description() {
        plugin_bindings_free_binding_list(bindings);
        plugin_gain_free_gain_table(gain_table);
    }
    int read() {
        const int err =
            mux::read_plugin_config(child(definition.get(), "pcm"), "pcm", config, controls);
        return err < 0
                   ? err
                   : mux::load_bindings(config, "pcm", &gain_table, &bindings, &outputs, &inputs);
    }
    std::string feed(unsigned output, const std::vector<int32_t> &trims = {}) const {
        char text[256];
        mux::describe_feed(bindings[0]->connections, output, trims.empty() ? nullptr : trims.data(),
                           static_cast<unsigned>(trims.size()), gain_table, text, sizeof(text));
        return text;
    }
};

constexpr const char slave[] = "type mux_alsa_plugin slave.pcm \"null\" ";

TEST(ConfigModel, AbsentKeysGiveTheModulesDefaults) {
    description d(std::string(slave) + "bindings { 0 { 0 { channel 2 } 1 { } } }");
    ASSERT_EQ(d.read(), 0);
    EXPECT_EQ(d.config.min_dB, 0);
    EXPECT_EQ(d.config.max_dB, 1);
    EXPECT_EQ(d.config.crossfade_ms, 0);
    EXPECT_EQ(d.config.crossfade_curve, mux::fade_curve::linear);
    EXPECT_EQ(d.config.n_rates, 0u);
    EXPECT_EQ(d.config.max_channels, 32);
    EXPECT_EQ(d.config.trim, nullptr);
    EXPECT_EQ(d.gain_table->min_dB, 0);
    EXPECT_EQ(d.gain_table->max_dB, 1);
    EXPECT_EQ(d.outputs, 2u);
    EXPECT_EQ(d.inputs, 3u);
    EXPECT_EQ(plugin_utils_n_elements(d.controls.get()), 0u);
}

TEST(ConfigModel, GivenKeysAreRead) {
    description d(std::string(slave) +
                  "min_dB -12 max_dB 6 crossfade_ms 20 crossfade_curve \"equal_power\" "
                  "rates [ 96000 48000 ] trim { name \"T Capture Volume\" } "
                  "controls { a { name \"A Select\" } b { name \"B Select\" } } "
                  "bindings { 0 { 0 { channel 0 } } 1 { 0 { channel 1 } } }");
    ASSERT_EQ(d.read(), 0);
    EXPECT_EQ(d.config.min_dB, -12);
    EXPECT_EQ(d.config.max_dB, 6);
    EXPECT_EQ(d.config.crossfade_ms, 20);
    EXPECT_EQ(d.config.crossfade_curve, mux::fade_curve::equal_power);
    ASSERT_EQ(d.config.n_rates, 2u);
    EXPECT_EQ(d.config.rates[0], 96000u);
    EXPECT_EQ(d.config.rates[1], 48000u);
    EXPECT_NE(d.config.trim, nullptr);
    EXPECT_EQ(plugin_utils_n_elements(d.controls.get()), 2u);
    EXPECT_EQ(d.gain_table->min_dB, -12);
    EXPECT_EQ(d.gain_table->max_dB, 6);
}

/* max_channels widens what the bindings may name, for the module and the checker alike. */
TEST(ConfigModel, MaxChannelsBoundsTheBindings) {
    description wide(std::string(slave) +
                     "max_channels 128 bindings { 0 { 0 { channel 127 } 1 { channel 64 } } }");
    ASSERT_EQ(wide.read(), 0);
    EXPECT_EQ(wide.config.max_channels, 128);
    EXPECT_EQ(wide.outputs, 2u);
    EXPECT_EQ(wide.inputs, 128u);
    std::string outputs;
    for (unsigned d = 0; d < 40; ++d)
        outputs += std::to_string(d) + " { channel 0 } ";
    description narrow(std::string(slave) + "bindings { 0 { " + outputs + "} }");
    EXPECT_LT(narrow.read(), 0);
    description widened(std::string(slave) + "max_channels 40 bindings { 0 { " + outputs + "} }");
    ASSERT_EQ(widened.read(), 0);
    EXPECT_EQ(widened.outputs, 40u);
}

TEST(ConfigModel, RefusedDefinitionsLoadNothing) {
    for (const char *text : {"type mux_alsa_plugin bindings { 0 { 0 { channel 0 } } }",
                             "type mux_alsa_plugin slave.pcm \"null\" bindings { }",
                             "type mux_alsa_plugin slave.pcm \"null\" colour 3 bindings { }"}) {
        description d(text);
        EXPECT_LT(d.read(), 0) << text;
    }
}

/* The meter's "fed by" column: the last connection to an output counts, and a trim is added and
 * clamped to the PCM's range as the routing clamps it (+1 dB without max_dB). */
TEST(FeedDescription, SaysWhatTheRoutingTakes) {
    description d(std::string(slave) + "min_dB -6 bindings { 0 { 0 { channel 3 } 1 { channel 0 "
                                       "gain -6.0 } 2 { } 1 { channel 5 gain -2.5 } } }");
    ASSERT_EQ(d.read(), 0);
    struct feed_case {
        unsigned output;
        std::vector<int32_t> trims;
        const char *text;
    } cases[] = {
        {0, {}, "slave 3"},
        {1, {}, "slave 5 at -2.5 dB"},
        {2, {}, "silence"},
        {3, {}, "silence"},
        {0, {15, 0, 0}, "slave 3 at +1.0 dB"},
        {0, {5, 0, 0}, "slave 3 at +0.5 dB"},
        {1, {0, -50, 0}, "slave 5 at -6.0 dB"},
        {1, {0, 25, 0}, "slave 5"},
        {1, {30}, "slave 5 at -2.5 dB"}, /* no trim member for this output */
        {2, {0, 0, 30}, "silence"},
    };
    for (const feed_case &c : cases)
        EXPECT_EQ(d.feed(c.output, c.trims), c.text) << "output " << c.output;
}

/* A mix's terms, each at its gain plus the trim, and inverted connections. */
TEST(FeedDescription, NamesEveryTermOfAMix) {
    description d(std::string(slave) +
                  "min_dB -6 bindings { 0 { 0 { mix [ { channel 0 gain -6.0 } { channel 1 gain "
                  "-6.0 } { channel 3 invert true } ] } 1 { channel 2 invert on } } }");
    ASSERT_EQ(d.read(), 0);
    EXPECT_EQ(d.feed(0), "slave 0 at -6.0 dB + slave 1 at -6.0 dB + slave 3 inverted");
    EXPECT_EQ(d.feed(1), "slave 2 inverted");
    EXPECT_EQ(d.feed(0, {-10, 0}),
              "slave 0 at -6.0 dB + slave 1 at -6.0 dB + slave 3 at -1.0 dB inverted");
}

TEST(ConfigModel, TheHighestSlaveChannelAndItsBinding) {
    description d(std::string(slave) + "bindings { 0 { 0 { channel 2 } } 1 { 0 { channel 7 } } "
                                       "2 { 0 { channel 7 } } 3 { 0 { } } 4 { 0 { mix [ { channel "
                                       "6 } { channel 9 } ] } } }");
    ASSERT_EQ(d.read(), 0);
    const mux::highest_source highest = mux::highest_slave_channel(d.bindings);
    EXPECT_EQ(highest.channel, 9);
    EXPECT_EQ(highest.binding, 4);
    const mux::highest_source none = mux::highest_slave_channel(nullptr);
    EXPECT_EQ(none.channel, -1);
    EXPECT_EQ(none.binding, -1);
}

} // namespace
