// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <syslog.h>
#include <vector>

#include "alsa_config.h"
#include "plugin_bindings.h"
#include "syslog_capture.h"

namespace {

// Checks how a "bindings" block of configuration text becomes a list of bindings with connections,
// and how that list is then counted and verified. A case hands text to load(), which parses it and
// passes the block, the gain table and the address of the list to the module. Results are read
// back from the list, flattened to conn values for comparison, and from the captured syslog lines,
// which are compared as exact texts. The list, the table and the log outlive a single load, so a
// case that loads more than once calls reset() in between. The verification cases first load a
// list and then call verify(), which discards the log lines of the load.
struct conn {
    int32_t src, dst, gain;
    bool operator==(const conn &) const = default;
};
// googletest finds this through the argument's namespace, so it has to stay beside conn; with it,
// a failed comparison prints the fields of each connection instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const conn &c) {
    return os << "{src " << c.src << ", dst " << c.dst << ", gain " << c.gain << "}";
}

// Copies the connections into plain values so that a whole binding can be compared with ==, order
// included. The binding needs a connection list: an empty one gives an empty vector, but a null
// one would be dereferenced.
std::vector<conn> connections_of(const binding *b) {
    std::vector<conn> out;
    for (connection_list c = b->connections; *c != nullptr; ++c)
        out.push_back({(*c)->src_channel, (*c)->dst_channel, (*c)->gain_tenthdB});
    return out;
}

/* Loads a "bindings" block against a -12..6 dB table, as the open would. */
class BindingsLoad : public ::testing::Test {
  protected:
    // The log is cleared last, so that a case sees no line logged while the table and the list
    // were made.
    void SetUp() override {
        table = plugin_gain_new_gain_table(-12, 6);
        bindings = plugin_bindings_new_binding_list();
        clear_log();
    }
    // Frees whatever list the last load left in the member, complete or partial. The pointers are
    // not nulled, so nothing may use them until SetUp has run again.
    void TearDown() override {
        plugin_bindings_free_binding_list(bindings);
        plugin_gain_free_gain_table(table);
    }
    // Gives the next load an empty list and an empty log within one test. The parsed configuration
    // stays until load() replaces it.
    void reset() {
        TearDown();
        SetUp();
    }
    // Returns the module's result, 1 for success and 0 for failure. The parsed tree is kept in a
    // member, so it lives until the next load or the end of the test. The parse check is an EXPECT
    // because googletest's ASSERT macros need a function returning void.
    int load(const std::string &block) {
        config = parse_config("bindings " + block);
        EXPECT_TRUE(config) << block;
        // The list goes in by address because loading may replace the pointer, as it must when the
        // list starts out null.
        return plugin_bindings_load(child(config.get(), "bindings"), table, &bindings);
    }
    std::vector<std::string> errors() const { return log_at(LOG_ERR); }
    uint32_t count() const { return plugin_utils_n_elements(bindings); }

    gain_table *table = nullptr;
    binding_list bindings = nullptr;
    config_ptr config;
};

// Covers the defaults too: in binding 1, destination 0 has no gain and gets 0, and destination 1
// has neither field and gets source -1, which stands for silence. Gains are held in tenths of a
// dB, so -6.0 becomes -60.
TEST_F(BindingsLoad, ReadsBindingsAndConnectionsInConfigurationOrder) {
    ASSERT_EQ(load("{ 0 { 0 { channel 0 gain 0.0 } 1 { channel 1 gain -6.0 } }"
                   "  1 { 0 { channel 1 } 1 { } } }"),
              1);
    ASSERT_EQ(count(), 2u);
    EXPECT_EQ(bindings[0]->id, 0);
    EXPECT_EQ(connections_of(bindings[0]), (std::vector<conn>{{0, 0, 0}, {1, 1, -60}}));
    EXPECT_EQ(bindings[1]->id, 1);
    EXPECT_EQ(connections_of(bindings[1]), (std::vector<conn>{{1, 0, 0}, {-1, 1, 0}}));
    EXPECT_TRUE(errors().empty());
    // Compares the complete debug output, so an added, missing or reordered line fails. The
    // padding before the gain and the newline ending each "Connection:" line are part of the
    // expected text.
    EXPECT_EQ(log_at(LOG_DEBUG),
              (std::vector<std::string>{
                  "Mux: Got binding id 0", "Mux: Got connection with dest channel 0",
                  "Connection: output ch 0, source ch 0, gain        0.0\n",
                  "Mux: Got connection with dest channel 1",
                  "Connection: output ch 1, source ch 1, gain       -6.0\n",
                  "Mux: Got binding id 1", "Mux: Got connection with dest channel 0",
                  "Connection: output ch 0, source ch 1, gain        0.0\n",
                  "Mux: Got connection with dest channel 1",
                  "Connection: output ch 1, source ch -1, gain        0.0\n"}));
}

// Leading zeros do not mean octal (007 is 7), a sign is allowed, and a value beyond 32 bits is
// clamped to the nearest limit rather than refused. Hexadecimal, trailing letters and an empty id
// fail.
TEST_F(BindingsLoad, NodeIdsAreWholeBase10Integers) {
    struct {
        const char *id;
        bool accepted;
        int32_t value;
    } cases[] = {{"\"+2\"", true, 2},
                 {"007", true, 7},
                 {"\"-1\"", true, -1},
                 {"99999999999", true, INT32_MAX},
                 {"\"-99999999999\"", true, INT32_MIN},
                 {"0x1", false, 0},
                 {"1a", false, 0},
                 {"\"\"", false, 0},
                 {"1x", false, 0}};
    for (const auto &c : cases) {
        reset();
        const int result = load(std::string("{ ") + c.id + " { 0 { channel 0 } } }");
        EXPECT_EQ(result, c.accepted ? 1 : 0) << c.id;
        if (c.accepted) {
            ASSERT_EQ(count(), 1u);
            EXPECT_EQ(bindings[0]->id, c.value) << c.id;
        } else {
            std::string text = c.id;
            // The quotes belong to the configuration syntax and not to the id, so the expected
            // message leaves them out.
            if (text.front() == '"')
                text = text.substr(1, text.size() - 2);
            EXPECT_EQ(errors(),
                      std::vector<std::string>{"Unable to convert string " + text + " to int"});
            EXPECT_EQ(count(), 0u);
        }
    }
    reset();
}

// Destinations keep their written order and need not be contiguous when loaded: 7 comes before 2
// here. A negative number converts without trouble and is then refused with its own message,
// whereas a negative source channel is accepted as silence.
TEST_F(BindingsLoad, DestinationIdsAreConvertedAndMustNotBeNegative) {
    ASSERT_EQ(load("{ 0 { 007 { channel 0 } \"+2\" { channel 1 } } }"), 1);
    EXPECT_EQ(connections_of(bindings[0]), (std::vector<conn>{{0, 7, 0}, {1, 2, 0}}));

    reset();
    EXPECT_EQ(load("{ 0 { 1a { channel 0 } } }"), 0);
    EXPECT_EQ(errors(), std::vector<std::string>{"Unable to convert string 1a to int"});

    reset();
    EXPECT_EQ(load("{ 0 { \"-1\" { channel 0 } } }"), 0);
    EXPECT_EQ(errors(), std::vector<std::string>{"Destination channel -1 may not be negative"});
    EXPECT_EQ(count(), 0u);
}

// The result equals floor(10 * gain + 0.5): 2.25 gives 22.5 and so 23, -2.25 gives -22.5 and so
// -22, and -0.151 gives -1.51 and so -2. 1.15 must count as a half although the nearest double
// lies slightly below it; scaling in double arithmetic yields 11.5 and so 12. The gains stay
// within -12..6, both ends included, so the range check does not interfere.
TEST_F(BindingsLoad, GainsRoundToTheNearestTenthWithHalvesUpwards) {
    const struct {
        const char *gain;
        int32_t tenths;
    } cases[] = {{"-6.0", -60},   {"-3.14", -31},        {"-3.16", -32},    {"-2.25", -22},
                 {"2.25", 23},    {"0.04", 0},           {"-0.05", 0},      {"-0.06", -1},
                 {"-12.0", -120}, {"6.0", 60},           {"1e0", 10},       {"1.15", 12},
                 {"-1.15", -11},  {"0.15", 2},           {"-0.15", -1},     {"-0.151", -2},
                 {"5.95", 60},    {"-11.95", -119},      {"-11.951", -120}, {"0.0500001", 1},
                 {"-0.0", 0},     {"-2.2500000001", -23}};
    for (const auto &c : cases) {
        reset();
        ASSERT_EQ(load(std::string("{ 0 { 0 { channel 0 gain ") + c.gain + " } } }"), 1) << c.gain;
        EXPECT_EQ(bindings[0]->connections[0]->gain_tenthdB, c.tenths) << c.gain;
    }
    reset();
}

/* The error lines are the fixed texts, one for the field and one for the destination; what
 * the module can tell beyond them is one explanation at LOG_NOTICE. */
TEST_F(BindingsLoad, SourceErrorsGiveTheirLineAndThenTheDestination) {
    // An integer gain is refused even when its value is in range, and one out of range is told
    // both problems at once. A suggested limit is rounded outwards to a whole dB: -12.01 needs
    // min_dB -13, and 6.01 needs max_dB 7. Beyond 90 or -90 no setting would help, so the text
    // says that instead. A NaN compares false with both limits, so it needs a text of its own. A
    // near miss such as "gian" gets a suggestion, while "volume" only gets the list of keys.
    const struct {
        const char *source;
        const char *line; /* before the destination's line */
        const char *explanation;
    } cases[] = {
        {"{ channel 0 gain -6 }", "Unable to parse gain: Invalid argument",
         "gain -6 is an integer, and a gain must be a real number of dB: write -6.0 "
         "(min_dB -12 .. max_dB 6)"},
        {"{ channel 0 gain -20 }", "Unable to parse gain: Invalid argument",
         "gain -20 is an integer, and a gain must be a real number of dB: write -20.0, which is "
         "outside min_dB..max_dB as well: gain -20 dB is below min_dB -12: set min_dB to -20 or "
         "less (-90..0)"},
        {"{ channel 0 gain 7 }", "Unable to parse gain: Invalid argument",
         "gain 7 is an integer, and a gain must be a real number of dB: write 7.0, which is "
         "outside min_dB..max_dB as well: gain 7 dB is above max_dB 6: set max_dB to 7 or more "
         "(0..90)"},
        {"{ channel 1.0 }", "Unable to parse source channel: Invalid argument",
         "channel must be an integer, the slave channel's number (0 is the first), written "
         "without quotes or a decimal point"},
        {"{ gain -12.01 }", "Binding gain outside accepted range",
         "gain -12.01 dB is below min_dB -12: set min_dB to -13 or less (-90..0)"},
        {"{ gain 6.01 }", "Binding gain outside accepted range",
         "gain 6.01 dB is above max_dB 6: set max_dB to 7 or more (0..90)"},
        {"{ gain 90.5 }", "Binding gain outside accepted range",
         "gain 90.5 dB is above max_dB 6, and max_dB cannot exceed 90"},
        {"{ gain -1e3 }", "Binding gain outside accepted range",
         "gain -1000 dB is below min_dB -12, and min_dB cannot go below -90"},
        {"{ gain -nan }", "Binding gain outside accepted range",
         "gain -nan is not a number of dB: write a real number such as -6.0 "
         "(min_dB -12 .. max_dB 6)"},
        {"{ gain \"loud\" }", "Unable to parse gain: Invalid argument",
         "gain \"loud\" is not a number: write the gain in dB as a real number such as -6.0 "
         "(min_dB -12 .. max_dB 6)"},
        {"{ gain { db 1.0 } }", "Unable to parse gain: Invalid argument",
         "gain must be a real number of dB such as -6.0, not a compound "
         "(min_dB -12 .. max_dB 6)"},
        {"{ channel 0 volume 1.0 }", "Unknown field in source specification: volume",
         "A connection has no key \"volume\": its keys are channel, gain and invert, or mix"},
        {"{ chanel 0 }", "Unknown field in source specification: chanel",
         "A connection has no key \"chanel\": did you mean \"channel\"? (a connection has "
         "channel, gain and invert, or mix)"},
        {"{ channel 0 gian -1.0 }", "Unknown field in source specification: gian",
         "A connection has no key \"gian\": did you mean \"gain\"? (a connection has channel, "
         "gain and invert, or mix)"},
        {"5", "Source specifications are compounds",
         "A connection is a compound: { channel C gain G }, { channel C }, { mix [ terms ] }, or "
         "{ } for silence"},
    };
    for (const auto &c : cases) {
        reset();
        // Each specification is placed under destination 3, which is why the second error line
        // names channel 3.
        EXPECT_EQ(load(std::string("{ 0 { 3 ") + c.source + " } }"), 0) << c.source;
        EXPECT_EQ(errors(), (std::vector<std::string>{
                                c.line, "Unable to parse source spec for destination channel 3"}))
            << c.source;
        EXPECT_EQ(log_at(LOG_NOTICE), std::vector<std::string>{c.explanation}) << c.source;
        EXPECT_EQ(count(), 0u);
    }
    reset();
}

/* libasound reads a word as a number only when it starts with a digit or "-": "+12.0" is a
 * string, as is anything quoted, and the message says what to write instead. */
TEST_F(BindingsLoad, GainsThatTheParserReadsAsTextSayHowToWriteThem) {
    // The first three texts are the gain as configured, the gain as the message quotes it, and the
    // replacement it proposes. A replacement has to load as a real number: "+3" becomes 3.0
    // because a plain 3 would be an integer, and ".5" becomes 0.5 because a word must start with a
    // digit or "-". Entries that give no fourth text keep the default ending.
    const struct {
        const char *written;
        const char *shown;
        const char *write;
        const char *after = " (min_dB -12 .. max_dB 6)"; /* what a value in the range gets */
    } cases[] = {
        {"+12.0", "+12.0", "12.0",
         ", which is outside min_dB..max_dB as well: gain 12 dB is above max_dB 6: set max_dB to "
         "12 or more (0..90)"},
        {"+3", "+3", "3.0"},
        {"\".5\"", ".5", "0.5"},
        {"\"-6.0\"", "-6.0", "-6.0"},
        {"\"-.5\"", "-.5", "-0.5"},
        {"\"1e0\"", "1e0", "1e0"},
    };
    for (const auto &c : cases) {
        reset();
        EXPECT_EQ(load(std::string("{ 0 { 3 { gain ") + c.written + " } } }"), 0) << c.written;
        EXPECT_EQ(errors(), (std::vector<std::string>{
                                "Unable to parse gain: Invalid argument",
                                "Unable to parse source spec for destination channel 3"}))
            << c.written;
        EXPECT_EQ(log_at(LOG_NOTICE),
                  std::vector<std::string>{
                      std::string("gain \"") + c.shown +
                      "\" is read by ALSA as text (a number in quotes, or one starting with "
                      "\"+\", is a string): write " +
                      c.write + c.after})
            << c.written;
    }
    /* What the message says to write is read as a gain (12.0 is then beyond max_dB). */
    for (const auto &c : cases) {
        reset();
        load(std::string("{ 0 { 3 { gain ") + c.write + " } } }");
        // errors()[0] is read only when the list is not empty, as || stops at the first true
        // operand.
        EXPECT_TRUE(errors().empty() || errors()[0] == "Binding gain outside accepted range")
            << c.write;
    }
    reset();
}

TEST_F(BindingsLoad, ShapeErrors) {
    // Calls the module directly, since load() supplies a block every time and cannot produce a
    // missing one.
    EXPECT_EQ(plugin_bindings_load(nullptr, table, &bindings), 0);
    EXPECT_EQ(errors(),
              std::vector<std::string>{"Binding specification missing from configuration"});

    reset();
    EXPECT_EQ(load("5"), 0);
    EXPECT_EQ(errors(), std::vector<std::string>{"Binding specifications are compounds"});

    reset();
    EXPECT_EQ(load("{ 0 \"stereo\" }"), 0);
    EXPECT_EQ(errors(), std::vector<std::string>{"Connection specifications are compounds"});
}

// Loading does not ask for coverage; that is left to plugin_bindings_get_n_and_verify_channels,
// which refuses a binding without connections when a destination is expected. Here such a binding
// still has a connection list, only an empty one.
TEST_F(BindingsLoad, EmptyPartsAreAcceptedHere) {
    EXPECT_EQ(load("{ }"), 1);
    EXPECT_EQ(count(), 0u);

    reset();
    EXPECT_EQ(load("{ 4 { } }"), 1);
    ASSERT_EQ(count(), 1u);
    EXPECT_EQ(bindings[0]->id, 4);
    EXPECT_TRUE(connections_of(bindings[0]).empty());

    reset();
    EXPECT_EQ(load("{ 0 { 0 { } } }"), 1);
    EXPECT_EQ(connections_of(bindings[0]), (std::vector<conn>{{-1, 0, 0}}));
}

// In binding 1 the first connection is valid and the second asks for 9.0 dB, above the limit of 6.
// The whole binding is dropped, its valid connection included, while binding 0 stays. A result of
// 0 can therefore come with a non-empty list, which the caller still has to free.
TEST_F(BindingsLoad, FailureKeepsCompletedBindingsAndDropsTheFailingOne) {
    EXPECT_EQ(load("{ 0 { 0 { channel 0 } } 1 { 0 { channel 1 } 1 { channel 2 gain 9.0 } } }"), 0);
    ASSERT_EQ(count(), 1u);
    EXPECT_EQ(connections_of(bindings[0]), (std::vector<conn>{{0, 0, 0}}));

    reset();
    EXPECT_EQ(load("{ 0 { 0 { channel 0 } } 1x { 0 { channel 1 } } }"), 0);
    EXPECT_EQ(count(), 1u);
}

TEST_F(BindingsLoad, DuplicatesAndRepeatedFieldsPass) {
    // The later value of a repeated field wins: channel 2 and -2.0 dB, stored as -20.
    ASSERT_EQ(load("{ 0 { 0 { channel 1 channel 2 gain -1.0 gain -2.0 } } }"), 1);
    EXPECT_EQ(connections_of(bindings[0]), (std::vector<conn>{{2, 0, -20}}));

    /* ALSA merges nodes of equal id, so two bindings numbered alike are written with ids that
     * convert to the same number. */
    reset();
    ASSERT_EQ(load("{ 1 { 0 { channel 0 } } 01 { 0 { channel 1 } } }"), 1);
    ASSERT_EQ(count(), 2u);
    EXPECT_EQ(bindings[0]->id, 1);
    EXPECT_EQ(bindings[1]->id, 1);
    EXPECT_EQ(bindings[1]->connections[0]->src_channel, 1);
}

/* libasound types a positive number beyond 32 bits as a 64-bit integer, which is not a
 * channel; a negative one stays a long, which must give silence, not wrap to a channel. */
TEST_F(BindingsLoad, ChannelsBeyond32BitsAreRefusedOrSilentNeverWrapped) {
    if (sizeof(long) < 8)
        GTEST_SKIP() << "with a 32-bit long, libasound itself stores such values wrapped";
    EXPECT_EQ(load("{ 0 { 0 { channel 3000000000 } } }"), 0);
    // An ASSERT, because front() on an empty vector is undefined.
    ASSERT_FALSE(errors().empty());
    EXPECT_EQ(errors().front(), "Unable to parse source channel: Invalid argument");
    // Cut down to 32 bits, these would become channels 1, 0 and 2147483647, so a plain narrowing
    // conversion would turn silence into a valid-looking channel.
    for (const char *channel : {"-4294967295", "-4294967296", "-2147483649"}) {
        reset();
        ASSERT_EQ(load(std::string("{ 0 { 0 { channel ") + channel + " } } }"), 1) << channel;
        EXPECT_LT(bindings[0]->connections[0]->src_channel, 0) << channel;
    }
    reset();
}

TEST_F(BindingsLoad, AppendsToANullList) {
    // The list made by SetUp is freed first, as clearing the pointer alone would leak it. TearDown
    // then frees the one that the load creates.
    plugin_bindings_free_binding_list(bindings);
    bindings = nullptr;
    ASSERT_EQ(load("{ 0 { 0 { channel 0 } } }"), 1);
    EXPECT_EQ(count(), 1u);
}

TEST(BindingLists, NewListsAreEmptyAndFreeingNullDoesNothing) {
    connection_list connections = plugin_bindings_new_connection_list();
    binding_list bindings = plugin_bindings_new_binding_list();
    EXPECT_EQ(plugin_utils_n_elements(connections), 0u);
    EXPECT_EQ(plugin_utils_n_elements(bindings), 0u);
    plugin_bindings_free_connection_list(connections);
    plugin_bindings_free_binding_list(bindings);
    plugin_bindings_free_connection_list(nullptr);
    plugin_bindings_free_binding_list(nullptr);
}

/* Channel counts and coverage, on lists loaded from configuration text. */
class ChannelVerification : public BindingsLoad {
  protected:
    // Clears the log first, so that errors() and the last debug line come from the verification
    // and not from the load before it.
    int verify() {
        clear_log();
        return plugin_bindings_get_n_and_verify_channels(bindings, &n_dst, &n_src);
    }
    // 999 is a count that no case here produces, so finding it afterwards shows that the function
    // returned without writing. reset() does not restore it.
    uint32_t n_dst = 999, n_src = 999;
};

// Builds a binding that sets destinations 0 to n - 1 from sources counting down from 31; for n = 2
// it is "{ 0 { channel 31 } 1 { channel 30 } }". Above 32 the source channel would turn negative.
std::string all_destinations(int n) {
    std::string text = "{ ";
    for (int d = 0; d < n; ++d)
        text += std::to_string(d) + " { channel " + std::to_string(31 - d) + " } ";
    return text + "}";
}

// The counts are taken over all bindings together and never fall below 1, even for an empty block.
// Silent sources add nothing: channel -1 and { } on destinations 0 and 1 give 2 destinations but 1
// source. With sources 5 and 1 in different bindings the source count is 6.
TEST_F(ChannelVerification, CountsAreOneAboveTheHighestChannels) {
    const struct {
        const char *block;
        uint32_t n_dst, n_src;
    } cases[] = {
        {"{ }", 1, 1},
        {"{ 0 { 0 { channel 0 } } }", 1, 1},
        {"{ 0 { 0 { channel -1 } 1 { } } }", 2, 1},
        {"{ 0 { 0 { channel 5 } } 1 { 0 { channel 0 } 0 { channel 1 } } }", 1, 6},
        {"{ 0 { 0 { channel 0 } 0 { channel 2 } 1 { channel 1 } } }", 2, 3},
    };
    for (const auto &c : cases) {
        reset();
        ASSERT_EQ(load(c.block), 1);
        EXPECT_EQ(verify(), 1) << c.block;
        EXPECT_EQ(n_dst, c.n_dst) << c.block;
        EXPECT_EQ(n_src, c.n_src) << c.block;
        EXPECT_TRUE(errors().empty());
    }
    reset();
}

// The upper bound of the coverage check: one bit per destination fills a 32-bit pattern
// completely. Shifting a 32-bit 1 left by 32 is undefined in C++, so a change to how the full
// pattern is built has to keep this case working.
TEST_F(ChannelVerification, ThirtyTwoDestinationsPass) {
    ASSERT_EQ(load("{ 0 " + all_destinations(32) + " 1 " + all_destinations(32) + " }"), 1);
    EXPECT_EQ(verify(), 1);
    EXPECT_EQ(n_dst, 32u);
    EXPECT_EQ(n_src, 32u);
}

// Every binding must set every destination used by any of them. Binding 0 raises the count to 2,
// so the full pattern is 3 (bits 0 and 1), but binding 5 sets only bit 0 and has pattern 1.
TEST_F(ChannelVerification, ABindingMissingADestinationFailsWithItsPattern) {
    ASSERT_EQ(load("{ 0 { 0 { channel 0 } 1 { channel 3 } } 5 { 0 { channel 1 } } }"), 1);
    EXPECT_EQ(verify(), 0);
    // Both counts are written even though the verification fails.
    EXPECT_EQ(n_dst, 2u);
    EXPECT_EQ(n_src, 4u);
    EXPECT_EQ(errors(), std::vector<std::string>{"Binding id 5: not all destination channels set"});
    EXPECT_EQ(log_at(LOG_DEBUG).back(), "dst_channels 1, n_dst_channels 2, match to 3");
}

TEST_F(ChannelVerification, AnEmptyBindingMissesEveryDestination) {
    ASSERT_EQ(load("{ 0 { 0 { channel 0 } } 1 { } }"), 1);
    EXPECT_EQ(verify(), 0);
    EXPECT_EQ(errors(), std::vector<std::string>{"Binding id 1: not all destination channels set"});
    EXPECT_EQ(log_at(LOG_DEBUG).back(), "dst_channels 0, n_dst_channels 1, match to 1");
}

TEST_F(ChannelVerification, DestinationsAbove31AreOutOfRange) {
    // Position 2 is just after the opening "{ ", so destination 32 comes first in the binding,
    // ahead of the complete set 0 to 31.
    ASSERT_EQ(load("{ 0 " + all_destinations(32).insert(2, "32 { channel 0 } ") + " }"), 1);
    EXPECT_EQ(verify(), 0);
    EXPECT_EQ(n_dst, 33u);
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "Binding id 0: negative connection destination channel: 32"});

    /* An earlier binding that misses a destination fails first. */
    reset();
    // Binding 0 stops at destination 30 while binding 1 raises the count to 33. Bindings are
    // checked in list order, so the error is about binding 0's coverage and destination 32 is not
    // reported.
    ASSERT_EQ(load("{ 0 " + all_destinations(31) + " 1 { 32 { channel 0 } } }"), 1);
    EXPECT_EQ(verify(), 0);
    EXPECT_EQ(errors(), std::vector<std::string>{"Binding id 0: not all destination channels set"});
}

TEST_F(ChannelVerification, NullListAndMissingConnectionListFailWithoutCounts) {
    EXPECT_EQ(plugin_bindings_get_n_and_verify_channels(nullptr, &n_dst, &n_src), 0);
    EXPECT_EQ(n_dst, 999u);
    EXPECT_TRUE(captured_log().empty());

    // calloc leaves the connections pointer null, which is the state wanted here; loading an empty
    // binding gives an empty list instead.
    auto *bare = static_cast<binding *>(calloc(1, sizeof(binding)));
    bare->id = 7;
    // Makes room for one binding and the closing null. The result goes back into the member, so
    // TearDown frees the enlarged list.
    bindings = static_cast<binding_list>(realloc(bindings, 2 * sizeof(binding *)));
    bindings[0] = bare;
    bindings[1] = nullptr;
    EXPECT_EQ(verify(), 0);
    EXPECT_EQ(n_dst, 999u);
    EXPECT_EQ(errors(), std::vector<std::string>{"Binding id 7 has no connections specified"});
}

// The list is null in both calls, which otherwise just returns 0, so the two references must be
// asserted before the list is looked at. The assertions exist only in a build without NDEBUG.
TEST(ChannelVerificationDeathTest, CountReferencesAreRequired) {
    uint32_t n = 0;
    EXPECT_DEATH(plugin_bindings_get_n_and_verify_channels(nullptr, nullptr, &n),
                 "src/plugin_bindings.cpp.*Assertion `n_dst_channels' failed");
    EXPECT_DEATH(plugin_bindings_get_n_and_verify_channels(nullptr, &n, nullptr),
                 "Assertion `n_src_channels' failed");
}

} // namespace
