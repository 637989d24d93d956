// SPDX-License-Identifier: LGPL-2.1-or-later
/* The application side's channel map through libasound: the defaults, the chmap key, and
 * set_chmap reordering the delivered channels. */
#include <gtest/gtest.h>

#include <syslog.h>

#include "pcm_fixture.h"
#include "pcm_mux.h"
#include "routing_model.h"
#include "source_pattern.h"
#include "syslog_capture.h"

namespace {

// The static table is built on the first call and reused for the rest of the run. It spans -90 to
// 90, in the same tenths of a dB that the argument uses.
uint32_t multiplier_of(int tenths) {
    static gain_table *table = plugin_gain_new_gain_table(-90, 90);
    return plugin_gain_tenthdB_to_multiplier(table, tenths);
}

// A null map and a failed print each become a fixed text, so callers can compare strings without
// checking for errors. The buffer suits short maps only: 64 times UNKNOWN with separators needs
// over 500 characters and would come back as "?".
std::string positions(const snd_pcm_chmap_t *map) {
    if (map == nullptr)
        return "(none)";
    char text[256];
    return snd_pcm_chmap_print(map, sizeof(text), text) < 0 ? "?" : text;
}

/* n output channels over a 4-channel source; output d takes slave channel 3 - d (d < 4). */
std::string mux_of(unsigned n, const std::string &keys = "") {
    std::string connections;
    // For d above 3 the unsigned 3 - d wraps around, but 2^32 is a multiple of 4, so the remainder
    // keeps cycling 3, 2, 1, 0: d = 4 takes channel 3 again.
    for (unsigned d = 0; d < n; ++d)
        connections += std::to_string(d) + " { channel " + std::to_string((3 - d) % 4) + " } ";
    return "type mux_alsa_plugin " + keys +
           " slave { pcm { type mux_test_source seed 9 channels_min 4 channels_max 4 } }"
           " bindings { 0 { " +
           connections + "} }";
}

class ChannelMap : public ::testing::Test {
  protected:
    void SetUp() override { clear_log(); }
    // Joins every offered map with " | ", so an unexpected second map makes a comparison with a
    // single map fail. An empty list gives "", distinct from "(none)" for no list at all.
    std::string queried() {
        snd_pcm_chmap_query_t **maps = snd_pcm_query_chmaps(pcm.pcm);
        std::string text;
        for (auto **m = maps; m != nullptr && *m != nullptr; ++m)
            text += std::string(text.empty() ? "" : " | ") + snd_pcm_chmap_type_name((*m)->type) +
                    " " + positions(&(*m)->map);
        snd_pcm_free_chmaps(maps);
        return maps == nullptr ? "(none)" : text;
    }
    // The map belongs to the caller, so its text is taken before it is freed.
    std::string current() {
        snd_pcm_chmap_t *map = snd_pcm_get_chmap(pcm.pcm);
        const std::string text = positions(map);
        free(map);
        return text;
    }
    test_pcm pcm;
};

/* Each row: output channels, chmap key, the one map offered (the module's own, never the
 * slave's). */
TEST_F(ChannelMap, TheDefaultsAndTheKeyGiveTheMapOfTheOutputChannels) {
    const struct {
        unsigned channels;
        const char *keys;
        const char *map;
    } cases[] = {
        {1, "", "MONO"},
        {2, "", "FL FR"},
        {3, "", "UNKNOWN UNKNOWN UNKNOWN"},
        {3, "chmap \"FL,FR,FC\"", "FL FR FC"},
        {2, "chmap [ \"MONO\" \"FL,FR\" \"FL,FR,FC\" ]", "FL FR"},
        {3, "chmap [ \"MONO\" \"FL,FR\" \"RL,RR,LFE\" ]", "RL RR LFE"},
    };
    // The same pcm object serves each row, hence the close at the end of the loop body.
    for (const auto &c : cases) {
        ASSERT_EQ(pcm.open(mux_of(c.channels, c.keys)), 0) << c.keys;
        EXPECT_EQ(queried(), std::string("VAR ") + c.map) << c.channels << " " << c.keys;
        EXPECT_EQ(current(), c.map) << c.channels << " " << c.keys;
        pcm.close();
    }
}

/* A wide PCM: 64 or 256 outputs, UNKNOWN each by default, and a key that names a few
 * positions and leaves the rest UNKNOWN. */
TEST_F(ChannelMap, WidePcmsHaveAPositionPerOutput) {
    std::string named = "FL,FR,FC,LFE";
    // Four names plus 60 times UNKNOWN make 64 entries, the exact channel count that the row opens
    // with.
    for (unsigned d = 4; d < 64; ++d)
        named += ",UNKNOWN";
    // The vector first lists only the leading positions; outputs beyond its end are expected to be
    // UNKNOWN.
    const struct {
        unsigned channels;
        std::string keys;
        std::vector<unsigned> first;
    } cases[] = {
        {64, "max_channels 64", {SND_CHMAP_UNKNOWN, SND_CHMAP_UNKNOWN}},
        {256, "max_channels 256", {SND_CHMAP_UNKNOWN, SND_CHMAP_UNKNOWN}},
        {64,
         "max_channels 64 chmap \"" + named + "\"",
         {SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_FC, SND_CHMAP_LFE, SND_CHMAP_UNKNOWN}},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(pcm.open(mux_of(c.channels, c.keys)), 0) << c.keys;
        snd_pcm_chmap_t *map = snd_pcm_get_chmap(pcm.pcm);
        ASSERT_NE(map, nullptr) << c.keys;
        // This has to be an ASSERT, because the loop below indexes pos up to c.channels.
        ASSERT_EQ(map->channels, c.channels) << c.keys;
        for (unsigned d = 0; d < c.channels; ++d)
            EXPECT_EQ(map->pos[d], d < c.first.size() ? c.first[d] : unsigned{SND_CHMAP_UNKNOWN})
                << c.keys << ": channel " << d;
        free(map);
        pcm.close();
    }
}

TEST_F(ChannelMap, AKeyWithoutAFittingEntryIsRefusedAtOpen) {
    const struct {
        const char *keys;
        const char *message;
    } cases[] = {
        {"chmap \"FL,FR\"", "chmap has no map of 3 channels, the number of output channels"},
        {"chmap [ \"MONO\" \"FL,FR,FC,LFE\" ]",
         "chmap has no map of 3 channels, the number of output channels"},
        {"chmap \"FL,NOPE,FC\"", "Unable to parse chmap FL,NOPE,FC"},
        {"chmap 5", "chmap must be a string or an array of strings"},
    };
    for (const auto &c : cases) {
        // Without this, errors logged by earlier rows would still be in the log and break the
        // exact comparison below.
        clear_log();
        EXPECT_EQ(pcm.open(mux_of(3, c.keys)), -EINVAL) << c.keys;
        // Comparing the whole vector demands exactly one error line, not merely that the message
        // is present.
        EXPECT_EQ(log_at(LOG_ERR), std::vector<std::string>{c.message}) << c.keys;
    }
}

/* set_chmap takes the map in any order and delivers the channels in that order; other maps
 * (a foreign position, one position twice, another size) are refused and change nothing. */
TEST_F(ChannelMap, SetChmapReordersTheDeliveredChannels) {
    ASSERT_EQ(pcm.open(mux_of(3, "chmap \"FL,FR,FC\"")), 0);
    capture_params p;
    p.channels = 3;
    ASSERT_EQ(set_params(pcm.pcm, p), 0);
    auto refused = [&](const char *text) {
        snd_pcm_chmap_t *wrong = snd_pcm_chmap_parse_string(text);
        EXPECT_EQ(snd_pcm_set_chmap(pcm.pcm, wrong), -EINVAL) << text;
        free(wrong);
    };
    // In order: a position the PCM lacks, FL twice, FC twice, too few channels, too many channels.
    for (const char *text : {"FL,FR,LFE", "FL,FL,FR", "FC,FR,FC", "FL,FR", "FL,FR,FC,LFE"}) {
        refused(text);
        EXPECT_EQ(current(), "FL FR FC") << text;
    }
    snd_pcm_chmap_t *swapped = snd_pcm_chmap_parse_string("FC,FL,FR");
    ASSERT_EQ(snd_pcm_set_chmap(pcm.pcm, swapped), 0);
    free(swapped);
    EXPECT_EQ(current(), "FC FL FR");
    // The offered map keeps its original order; only the current map follows the swap.
    EXPECT_EQ(queried(), "VAR FL FR FC");
    // Tried again after a successful swap, since a refusal that fell back to the default order
    // would go unnoticed in the loop above.
    refused("FR,FR,FL");
    EXPECT_EQ(current(), "FC FL FR") << "a refused map leaves the order in force";

    std::vector<int16_t> frames;
    ASSERT_EQ(read_frames(pcm.pcm, p, 400, frames), 0);
    // Mirrors the bindings of mux_of(3): outputs 0, 1 and 2 take slave channels 3, 2 and 1.
    const std::vector<model_connection> binding = {{3, 0, 0}, {2, 1, 0}, {1, 2, 0}};
    std::vector<int16_t> slave(4);
    for (size_t f = 0; f < 400; ++f) {
        // Rebuilds the source's frame with seed 9, the one in the mux_of configuration. Frames
        // count from 0, so the read has to start at the first frame of the source.
        for (unsigned c = 0; c < 4; ++c)
            slave[c] = pattern_sample<int16_t>(9, f, c);
        const auto routed = model_frame<int16_t>(binding, slave.data(), 4, 3, multiplier_of);
        // The model yields FL, FR, FC at indexes 0, 1, 2. After the swap, delivered channel 0 is
        // routed[2], from slave channel 1, channel 1 is routed[0], from slave channel 3, and
        // channel 2 is routed[1], from slave channel 2.
        const int16_t expected[] = {routed[2], routed[0], routed[1]}; /* FC, FL, FR */
        for (unsigned d = 0; d < 3; ++d)
            ASSERT_EQ(frames[f * 3 + d], expected[d]) << "frame " << f << " channel " << d;
    }
}

} // namespace
