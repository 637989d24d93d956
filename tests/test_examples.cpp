// SPDX-License-Identifier: LGPL-2.1-or-later
/* Every mux PCM of the configurations in examples/ opens, over ALSA's null PCM and without its
 * controls and trim element (there is no card here), so that none of them rots; every
 * reconnecting source opens and runs with its card away. */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "pcm_fixture.h"

namespace {

// Opens the mux PCMs of the example configurations with their hardware parts swapped out. Each
// file is parsed behind the plugin type definitions, its mux entries are edited in the parsed
// tree, and the PCM is then opened by name from that same tree, so the edits must come before the
// open.
std::vector<std::filesystem::path> examples() {
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(MUX_EXAMPLES_DIR))
        if (entry.path().extension() == ".conf")
            files.push_back(entry.path());
    return files;
}

TEST(Examples, EveryPcmOpensOverNullWithoutItsControls) {
    const auto files = examples();
    // Guards against a wrong or empty directory, where the loop would check nothing and still
    // pass.
    ASSERT_GE(files.size(), 3u);
    for (const auto &file : files) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        auto config = parse_config(plugin_types() + text.str());
        ASSERT_TRUE(config) << file;
        snd_config_t *pcms = child(config.get(), "pcm");
        ASSERT_NE(pcms, nullptr) << file;
        snd_config_iterator_t i, next;
        snd_config_for_each(i, next, pcms) {
            snd_config_t *pcm_node = snd_config_iterator_entry(i);
            const char *name, *type = "";
            snd_config_get_id(pcm_node, &name);
            if (snd_config_t *type_node = child(pcm_node, "type"))
                snd_config_get_string(type_node, &type);
            if (std::string(type) != "mux_alsa_plugin") /* a dsnoop they share, say */
                continue;
            // Only children of the entry are deleted, not the entry itself, so the iteration over
            // the PCMs stays valid.
            for (const char *key : {"slave", "controls", "trim"})
                if (snd_config_t *node = child(pcm_node, key))
                    snd_config_delete(node);
            auto null_slave = parse_config("slave { pcm { type null } }");
            snd_config_t *slave = child(null_slave.get(), "slave");
            // A node has to be detached from its parent before it can be added elsewhere. From
            // then on the example's tree owns it, and null_slave frees just what is left of its
            // own.
            snd_config_remove(slave);
            ASSERT_EQ(snd_config_add(pcm_node, slave), 0);
            snd_pcm_t *pcm = nullptr;
            EXPECT_EQ(snd_pcm_open_lconf(&pcm, name, SND_PCM_STREAM_CAPTURE, 0, config.get()), 0)
                << file << ": " << name;
            if (pcm != nullptr)
                snd_pcm_close(pcm);
        }
    }
}

/* The card an example names is not on this machine: the source opens, is set up and delivers
 * silence, as it does before the card is plugged in. */
TEST(Examples, EveryReconnectingSourceRunsWithItsCardAway) {
    unsigned sources = 0;
    for (const auto &file : examples()) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        auto config = parse_config(plugin_types() + "pcm_type.mux_reconnect { lib \"" +
                                   MUX_RECONNECT_PATH + "\" }\n" + text.str());
        ASSERT_TRUE(config) << file;
        snd_config_iterator_t i, next;
        snd_config_for_each(i, next, child(config.get(), "pcm")) {
            snd_config_t *pcm_node = snd_config_iterator_entry(i);
            const char *name, *type = "";
            snd_config_get_id(pcm_node, &name);
            if (snd_config_t *type_node = child(pcm_node, "type"))
                snd_config_get_string(type_node, &type);
            if (std::string(type) != "mux_reconnect")
                continue;
            ++sources;
            snd_pcm_t *pcm = nullptr;
            ASSERT_EQ(snd_pcm_open_lconf(&pcm, name, SND_PCM_STREAM_CAPTURE, 0, config.get()), 0)
                << file << ": " << name;
            snd_pcm_hw_params_t *hw;
            snd_pcm_hw_params_alloca(&hw);
            unsigned channels = 0;
            snd_pcm_uframes_t period = 256;
            EXPECT_GE(snd_pcm_hw_params_any(pcm, hw), 0);
            EXPECT_GE(snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
            EXPECT_GE(snd_pcm_hw_params_get_channels(hw, &channels), 0);
            EXPECT_GE(snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr), 0);
            EXPECT_GE(snd_pcm_hw_params(pcm, hw), 0) << file << ": " << name;
            std::vector<char> buffer(64 * 256 * 4);
            EXPECT_EQ(snd_pcm_readi(pcm, buffer.data(), 256), 256) << file << ": " << name;
            snd_pcm_close(pcm);
        }
    }
    EXPECT_GE(sources, 1u);
}

std::string file_text(const std::filesystem::path &file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/* The names of the PCMs a text defines ("pcm.NAME {" or "pcm.!NAME {"), with their "!". */
std::vector<std::string> defined_pcms(const std::string &text) {
    static const std::regex definition(R"(pcm\.(!?[A-Za-z0-9_]+)\s*\{)");
    std::vector<std::string> names;
    for (auto m = std::sregex_iterator(text.begin(), text.end(), definition);
         m != std::sregex_iterator(); ++m)
        names.push_back((*m)[1]);
    return names;
}

/* A user copies an example into ~/.asoundrc beside the installed snippet: a name the snippet
 * defines would then replace its PCM (with "!") or be merged with it, which libasound refuses
 * for every application when the slaves differ in kind. */
TEST(Examples, NoneRedefinesAPcmOfTheInstalledSnippet) {
    std::set<std::string> snippet;
    for (const auto &name : defined_pcms(file_text(MUX_SNIPPET)))
        snippet.insert(name);
    ASSERT_TRUE(snippet.count("mux_stereo"));
    std::vector<std::filesystem::path> texts = examples();
    texts.push_back(MUX_README);
    texts.push_back(MUX_MANUAL);
    for (const auto &file : texts)
        for (std::string name : defined_pcms(file_text(file))) {
            EXPECT_NE(name[0], '!') << file << ": pcm." << name;
            if (name[0] == '!')
                name.erase(0, 1);
            EXPECT_FALSE(snippet.count(name)) << file << ": pcm." << name;
        }
}

} // namespace
