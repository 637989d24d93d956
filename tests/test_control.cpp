// SPDX-License-Identifier: LGPL-2.1-or-later
/* The control loader without a card: the parser's errors and everything refused before a
 * card is opened. The card itself is tested on the kernel bench (test_card). */
#include <gtest/gtest.h>

#include <syslog.h>

#include "lib_error_capture.h"
#include "pcm_fixture.h"
#include "plugin_control.h"
#include "syslog_capture.h"

namespace {

// Runs the control loader on the text of a "controls" block, over a null PCM that belongs to no
// card. load() parses the block, collects its entries in a config list and hands that list to the
// loader. The resulting controls and the selector value stay in the fixture, so a test can check
// after load() returns what a refused or empty block left behind.
class ControlLoad : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(null_pcm.open("type null"), 0); }
    // Frees whatever list the pointer holds at the end, since the loader is given its address and
    // may have changed it.
    void TearDown() override { plugin_control_free_user_control_list(user_controls); }
    /* Loads the children of a "controls" block over a PCM that has no card. */
    int load(const std::string &block) {
        // config stays in scope until load() returns, so the entries taken from it below remain
        // valid while the loader works on the list.
        auto config = parse_config("controls " + block);
        EXPECT_TRUE(config) << block;
        config_list list = plugin_control_new_config_list();
        snd_config_iterator_t i, next;
        snd_config_for_each(i, next, child(config.get(), "controls")) {
            // The call returns the list to go on with, so the result must be assigned back.
            list = plugin_control_add_config(list, snd_config_iterator_entry(i));
        }
        // Cleared just before the loader runs, so that the log checks see its messages alone.
        clear_log();
        const int result = plugin_control_load_user_controls(list, null_pcm.pcm, &user_controls,
                                                             &value, 3, nullptr);
        plugin_control_free_config_list(list);
        return result;
    }
    test_pcm null_pcm;
    user_control_list user_controls = plugin_control_new_user_control_list();
    long value = 42;
};

TEST_F(ControlLoad, AnEmptyListOpensNothing) {
    // The pointer itself is compared: an empty block must leave the same list in place, and the
    // value at its initial 42.
    user_control_list before = user_controls;
    EXPECT_EQ(load("{ }"), 0);
    EXPECT_EQ(user_controls, before);
    EXPECT_TRUE(captured_log().empty());
    EXPECT_EQ(value, 42);
}

TEST_F(ControlLoad, ParserErrorsGoToTheErrorHandlerThenTheLoaderLogsOnce) {
    struct parser_case {
        const char *entry;
        const char *message; /* nullptr: the parser has no message of its own */
        int result;
    };
    std::vector<parser_case> cases = {
        {"{ name \"A Select\" card 1.5 }", "Invalid field card", -EINVAL},
        {"{ name \"A Select\" card \"NoSuchCard\" }", "Cannot get index for NoSuchCard", -ENODEV},
        {"{ name \"A Select\" iface \"NOPE\" }", nullptr, -EINVAL},
        {"{ name 5 }", "field name is not a string", -EINVAL},
        {"{ name \"A Select\" index \"x\" }", "field index is not an integer", -EINVAL},
        {"{ name \"A Select\" device 1.0 }", "field device is not an integer", -EINVAL},
        {"{ name \"A Select\" subdevice \"x\" }", "field subdevice is not an integer", -EINVAL},
        {"{ name \"A Select\" count \"two\" }", "field count is not an integer", -EINVAL},
        {"{ name \"A Select\" count 0 }", "Invalid count 0", -EINVAL},
        {"{ name \"A Select\" count 3 }", "Invalid count 3", -EINVAL},
        {"{ name \"A Select\" type boolean }",
         "Invalid type boolean: a selector is \"integer\" or \"enumerated\"", -EINVAL},
        {"{ name \"A Select\" type 1 }",
         "Invalid type (not a string): a selector is \"integer\" or \"enumerated\"", -EINVAL},
        {"{ name \"A Select\" typo integer }", "Unknown field typo", -EINVAL},
        {"{ card 0 }", "Missing control name", -EINVAL},
        {"\"A Select\"", "Control specification a is not a compound", -EINVAL},
        {"{ name \"A Select\" index -1 }", "Invalid index -1", -EINVAL},
    };
    /* Where long has 64 bits, libasound keeps these as they are written: none may wrap to a
     * real element (index 1, device 0). */
    if (sizeof(long) == 8) {
        // Cut to 32 bits this would be -4294967295 + 4294967296 = 1, a valid index. It arrives as
        // an integer and fails the range check, hence "Invalid index".
        cases.push_back(
            {"{ name \"A Select\" index -4294967295 }", "Invalid index -4294967295", -EINVAL});
        // This one would wrap to 1 as well, but is refused earlier, as a field that is not an
        // integer.
        cases.push_back(
            {"{ name \"A Select\" index 4294967297 }", "field index is not an integer", -EINVAL});
        // Both numbers would wrap to 0. The device is accepted, being negative like the -3 in the
        // next test, so the one error comes from the subdevice.
        cases.push_back({"{ name \"A Select\" device -4294967296 subdevice 4294967296 }",
                         "field subdevice is not an integer", -EINVAL});
    }
    for (const auto &c : cases) {
        // One handler per row, in place before load() runs, because each row expects only its own
        // message.
        lib_error_capture handler;
        // The entry's key is a, the name that appears in "Control specification a is not a
        // compound".
        const std::string block = std::string("{ a ") + c.entry + " }";
        EXPECT_EQ(load(block), c.result) << block;
        if (c.message != nullptr) {
            // An ASSERT, because the checks below read element 0 of the errors.
            ASSERT_EQ(handler.messages(), std::vector<std::string>{c.message}) << block;
            EXPECT_EQ(lib_errors()[0].file, "src/plugin_control.cpp");
            EXPECT_EQ(lib_errors()[0].function, "plugin_control_parse_control_id");
            EXPECT_EQ(lib_errors()[0].err, 0);
        } else {
            for (const auto &e : lib_errors()) /* libasound may report the value itself */
                EXPECT_NE(e.file, "src/plugin_control.cpp") << e.message;
        }
        // The loader adds a single log line whatever the parser reported, ending in the text of
        // the returned error: "Invalid argument" for -EINVAL.
        EXPECT_EQ(log_at(LOG_ERR),
                  std::vector<std::string>{"Unable to parse mixer control for alsa plugin "
                                           "Tovren ALSA mux plugin: " +
                                           std::string(snd_strerror(c.result))})
            << block;
        // A refused entry must not leave a half-built control in the list.
        EXPECT_EQ(plugin_utils_n_elements(user_controls), 0u);
    }
}

TEST_F(ControlLoad, APcmWithoutCardIsRefusedAfterAValidEntry) {
    lib_error_capture handler;
    EXPECT_EQ(
        load("{ a { comment \"x\" name \"A Select\" iface MIXER index 1 device -3 subdevice -1 "
             "count 1 } }"),
        -EINVAL);
    // No parser error means that the entry was accepted, negative device and subdevice included,
    // and that the refusal comes from the PCM having no card.
    EXPECT_TRUE(handler.messages().empty());
    EXPECT_EQ(log_at(LOG_ERR), std::vector<std::string>{"No card defined for pcm stream"});
}

TEST_F(ControlLoad, ACardNumberWithoutCardFailsAtTheOpen) {
    // Each pair is the card value and the device the loader then tries to open; an empty name
    // means it is refused before any open. Card 9 must not exist on the machine running the test.
    std::vector<std::pair<std::string, std::string>> cases = {{"9", "hw:9"}};
    // Cut to 32 bits, -4294967296 would be 0.
    if (sizeof(long) == 8) /* still negative, the PCM's own card: no wrap to card 0 */
        cases.push_back({"-4294967296", ""});
    for (const auto &[card, opened] : cases) {
        clear_log();
        EXPECT_EQ(load("{ a { name \"A Select\" card " + card + " } }"),
                  opened.empty() ? -EINVAL : -ENOENT)
            << card;
        EXPECT_EQ(log_at(LOG_ERR),
                  std::vector<std::string>{opened.empty()
                                               ? "No card defined for pcm stream"
                                               : "Cannot open plugin control for " + opened +
                                                     ": No such file or directory"})
            << card;
    }
}

TEST(ControlPoll, AnEmptyListReadsNothing) {
    user_control_list list = plugin_control_new_user_control_list();
    EXPECT_EQ(plugin_control_read_user_control_values(list), 0);
    plugin_control_free_user_control_list(list);
    // Freeing a null list must be accepted too.
    plugin_control_free_user_control_list(nullptr);
}

// EXPECT_DEATH runs its statement in a child process, so the parent goes on after each abort and
// still owns the list it frees at the end. The messages come from assert, so the plugin must be
// built without NDEBUG.
TEST(ControlDeathTest, PreconditionsStopTheProcess) {
    long value = 0;
    config_list list = plugin_control_new_config_list();
    EXPECT_DEATH(plugin_control_read_user_control_values(nullptr),
                 "src/plugin_control.cpp.*plugin_control_read_user_control_values: Assertion "
                 "`user_controls' failed");
    // The configs and the PCM are both null here, and the message names control_configs: that
    // check comes first. The next call passes a real list to get as far as the check of pcm.
    EXPECT_DEATH(plugin_control_load_user_controls(nullptr, nullptr, nullptr, &value, 1, nullptr),
                 "Assertion `control_configs' failed");
    EXPECT_DEATH(plugin_control_load_user_controls(list, nullptr, nullptr, &value, 1, nullptr),
                 "Assertion `pcm' failed");
    plugin_control_free_config_list(list);
}

} // namespace
