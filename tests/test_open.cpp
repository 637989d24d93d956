// SPDX-License-Identifier: LGPL-2.1-or-later
/* Opening and closing mux PCMs through libasound, over ALSA's null PCM or the test source. */
#include <gtest/gtest.h>

#include <syslog.h>

#include "lib_error_capture.h"
#include "pcm_fixture.h"
#include "plugin_control.h"
#include "syslog_capture.h"

namespace {

// The fragments end in a newline so that tests can join them in either order with further keys.
// The null PCM needs no hardware and belongs to no card, and the rows that expect "No card defined
// for pcm stream" depend on that.
const std::string null_slave = "slave { pcm { type null } }\n";
// One binding, id 0, passes slave channels 0 and 1 straight to outputs 0 and 1. A case that
// appends one bad key to null_slave + stereo therefore fails because of that key, not because of
// its bindings.
const std::string stereo = "bindings { 0 { 0 { channel 0 } 1 { channel 1 } } }\n";

// Puts the plugin's type line in front, so a body holds just the keys that follow it. This also
// means that each body opened through the fixture carries a "type" key, which the plugin has to
// accept among its own.
std::string mux(const std::string &body) {
    return "type mux_alsa_plugin\n" + body;
}

// Fixture for the tests that open a PCM. A test passes configuration text to open(), which empties
// the captured log, adds the type line and opens through the pcm member; errors(), log_at() and
// log_has() then describe that latest open. A test that needs the log of an open must read it
// before calling open() again.
class Open : public ::testing::Test {
  protected:
    // The log is read and cleared through free functions, not through a fixture member, so it has
    // to be emptied here to keep lines of an earlier test out of this one.
    void SetUp() override { clear_log(); }
    // Clears the log on each call, which lets a loop over many configurations judge every open by
    // its own lines. Capture is the default stream because the plugin refuses playback. The result
    // is 0 on success or a negative code.
    int open(const std::string &body, snd_pcm_stream_t stream = SND_PCM_STREAM_CAPTURE) {
        clear_log();
        return pcm.open(mux(body), stream);
    }
    // Returns the LOG_ERR lines alone, in order. Comparing the whole vector makes an additional or
    // reordered error line fail a test, while debug and notice lines have to be checked
    // separately.
    std::vector<std::string> errors() const { return log_at(LOG_ERR); }
    test_pcm pcm;
};

TEST_F(Open, OpensAndClosesOverNull) {
    // ASSERT rather than EXPECT: after a failed open the remaining checks would describe a PCM
    // that does not exist.
    ASSERT_EQ(open(null_slave + stereo), 0);
    EXPECT_NE(pcm.pcm, nullptr);
    EXPECT_TRUE(errors().empty());
    EXPECT_TRUE(log_has(LOG_DEBUG, "Tovren ALSA mux plugin test entry\n"));
    EXPECT_TRUE(log_has(LOG_DEBUG, "Created gain_table"));
    // Both counts are 2 because stereo connects outputs 0 and 1 to slave channels 0 and 1.
    EXPECT_TRUE(
        log_has(LOG_DEBUG, "Tovren ALSA mux plugin test: #dst channels: 2, #src_channels 2"));
    pcm.close();
}

// The body holds an unknown key, which a capture open answers with an "Unknown field" error. The
// log is compared as a whole, so the absence of that line shows that the stream direction is
// checked before the keys are parsed.
TEST_F(Open, PlaybackIsRefusedBeforeTheConfigurationIsRead) {
    // Has to exist before the open, so that it is in place when libasound's error handler is
    // called.
    lib_error_capture handler;
    // The expected code is a plain -1 here, unlike the -EINVAL that faulty configurations give.
    EXPECT_EQ(open("nonsense 1\n", SND_PCM_STREAM_PLAYBACK), -1);
    EXPECT_EQ(pcm.pcm, nullptr);
    // Compares levels, texts and order together: the entry trace, then the terse error, then the
    // explanation for the user.
    EXPECT_EQ(
        captured_log(),
        (std::vector<log_line>{
            {LOG_DEBUG, "Tovren ALSA mux plugin test entry\n"},
            {LOG_ERR, "Tovren ALSA mux plugin test: Not a capture stream"},
            {LOG_NOTICE,
             "test is a capture PCM (type mux_alsa_plugin): it cannot be opened for playback"}}));
    // The handler receives the explanation and not the terser LOG_ERR line, so a program that
    // prints libasound errors shows the more helpful text, once.
    EXPECT_EQ(
        handler.messages(),
        std::vector<std::string>{
            "test is a capture PCM (type mux_alsa_plugin): it cannot be opened for playback"});
}

/* Every refusal of the open that a configuration can cause without a card: the error lines
 * are exactly the documented ones, in order, and nothing else is logged at LOG_ERR; the
 * explanation (if any) is one LOG_NOTICE line; libasound's error handler gets one report from
 * the open itself, the explanation or else the first error line (arecord shows it), after the
 * control parser's own report where the entry has a fault. */
/* "1, 2, 3" or "1 { } 2 { } 3 { }": the numbers first..last, each followed by `after`. */
std::string numbers(unsigned first, unsigned last, const char *separator, const char *after) {
    std::string text;
    // The separator goes in front of each number but the first, so none is left at the end. A
    // first above last gives an empty string.
    for (unsigned n = first; n <= last; ++n)
        text += (n > first ? separator : "") + std::to_string(n) + after;
    return text;
}

/* The connections of a binding that reads slave channel 0 into outputs 0..n-1. */
std::string all_outputs(unsigned n) {
    std::string text;
    // Each entry keeps a trailing space, so the caller can append the closing braces directly. In
    // the last row of the table below, all_outputs(37) makes binding 1 reach output 36; binding 0
    // sets just 0 and 36, so outputs 1..35 are reported as unconnected.
    for (unsigned d = 0; d < n; ++d)
        text += std::to_string(d) + " { channel 0 } ";
    return text;
}

TEST_F(Open, EveryRefusalLogsItsLinesAndReachesTheErrorHandlerOnce) {
    /* What libasound says about a card that does not exist differs between hosts. */
    const int no_card = [] {
        // Asks libasound for the code on the running host and uses it twice: as the expected
        // result of the "card 99" row and, through snd_strerror, inside its expected error line. A
        // handle that does open is closed again, so the probe leaves nothing behind.
        snd_ctl_t *ctl = nullptr;
        const int err = snd_ctl_open(&ctl, "hw:99", SND_CTL_NONBLOCK);
        if (err >= 0)
            snd_ctl_close(ctl);
        return err;
    }();
    // Faults in a controls or trim entry share this one error line. What tells them apart is the
    // explanation and, for most of them, the parser's own report.
    const std::string unparsed_control =
        "Unable to parse mixer control for alsa plugin Tovren ALSA mux plugin: Invalid argument";
    // One row per refusal. Numbers in the texts follow from the body: slave channel 40 needs 41
    // channels, hence "(41)"; a gain of 1.5 over the default maximum of 1 leads to "set max_dB to
    // 2"; and the halves 2.5, 20.5 and 64.5 are answered with the next integer up, 3, 21 and 65.
    const struct {
        std::string body;
        // -EINVAL except in two rows: a slave PCM that does not exist passes on -ENOENT, and a
        // card that does not exist passes on no_card.
        int result;
        // In logging order, from the detail outwards. A bad gain, for instance, logs the gain
        // fault, then the destination channel whose source failed, then "Couldn't load bindings".
        // Each row needs at least one entry, because the loop below reads errors[0] when there is
        // no explanation.
        std::vector<std::string> errors;
        std::string explanation; /* "": none, the handler gets the first error line */
        // What plugin_control_parse_control_id itself reports. The default lets rows without such
        // a report omit the field; the "iface NOPE" row omits it too, so for that fault no report
        // from the function is expected.
        std::string parser_report = "";
    } cases[] = {
        /* The top level */
        {null_slave + stereo + "min_dB \"low\"\n",
         -EINVAL,
         {"Unable to parse min_dB: Invalid argument"},
         "min_dB \"low\" must be an integer number of dB (-90..0), without quotes or a decimal "
         "point"},
        {null_slave + stereo + "max_dB 2.5\n",
         -EINVAL,
         {"Unable to parse max_dB: Invalid argument"},
         "max_dB 2.5 must be an integer number of dB (0..90), without quotes or a decimal point: "
         "write 3"},
        {null_slave + stereo + "min_dB 1\n", -EINVAL, {"min_dB 1 outside -90..0 range"}, ""},
        {null_slave + stereo + "min_dB -91\n", -EINVAL, {"min_dB -91 outside -90..0 range"}, ""},
        {null_slave + stereo + "max_dB 91\n", -EINVAL, {"max_dB 91 outside 0..90 range"}, ""},
        {null_slave + stereo + "max_dB -1\n", -EINVAL, {"max_dB -1 outside 0..90 range"}, ""},
        {null_slave + stereo + "volume 3\n",
         -EINVAL,
         {"Unknown field volume"},
         "test: a mux_alsa_plugin PCM has no key \"volume\" (its keys: slave, bindings, min_dB, "
         "max_dB, controls, trim, binding_names, chmap, crossfade_ms, crossfade_curve, rates, "
         "max_channels, hint, comment, type)"},
        {"volume 3\n" + stereo,
         -EINVAL,
         {"Unknown field volume"},
         "test: a mux_alsa_plugin PCM has no key \"volume\" (its keys: slave, bindings, min_dB, "
         "max_dB, controls, trim, binding_names, chmap, crossfade_ms, crossfade_curve, rates, "
         "max_channels, hint, comment, type)"},
        {null_slave + stereo + "bindngs { }\n",
         -EINVAL,
         {"Unknown field bindngs"},
         "test: a mux_alsa_plugin PCM has no key \"bindngs\": did you mean \"bindings\"?"},
        {null_slave + stereo + "max_db 6\n",
         -EINVAL,
         {"Unknown field max_db"},
         "test: a mux_alsa_plugin PCM has no key \"max_db\": did you mean \"max_dB\"?"},
        {stereo,
         -EINVAL,
         {"No slave defined for Tovren ALSA mux plugin"},
         "test has no slave: give the capture device it reads, such as slave.pcm \"hw:1\""},
        {"slave { pcm \"no_such_pcm\" }\n" + stereo,
         -ENOENT,
         {"Unable to create external alsa plugin test: No such file or directory"},
         "test: its slave cannot be opened for capture (No such file or directory): slave.pcm "
         "must name a capture device that exists and that no other program holds"},
        /* The bindings block */
        {null_slave,
         -EINVAL,
         {"Binding specification missing from configuration", "Couldn't load bindings"},
         "The PCM has no bindings: give at least one, such as bindings { 0 { 0 { channel 0 } 1 { "
         "channel 1 } } } for slave channels 0 and 1 as a pair"},
        {null_slave + "bindings 0\n",
         -EINVAL,
         {"Binding specifications are compounds", "Couldn't load bindings"},
         "bindings is a compound of bindings, each a compound of connections: bindings { 0 { 0 { "
         "channel 0 } } }"},
        {null_slave + "bindings { 1x { 0 { } } }\n",
         -EINVAL,
         {"Unable to convert string 1x to int", "Couldn't load bindings"},
         "A binding's id is a decimal integer such as 0 or 1: \"1x\" is none"},
        {null_slave + "bindings { 0 5 }\n",
         -EINVAL,
         {"Connection specifications are compounds", "Couldn't load bindings"},
         "A binding is a compound of connections, one per output channel: 0 { 0 { channel 0 } 1 "
         "{ } }"},
        {null_slave + "bindings { 0 { 0x1 { } } }\n",
         -EINVAL,
         {"Unable to convert string 0x1 to int", "Couldn't load bindings"},
         "The connections of a binding are named by their output channel, a decimal integer such "
         "as 0 or 1: \"0x1\" is none"},
        {null_slave + "bindings { 0 { \"-1\" { } } }\n",
         -EINVAL,
         {"Destination channel -1 may not be negative", "Couldn't load bindings"},
         ""},
        {null_slave + "bindings { 0 { 0 5 } }\n",
         -EINVAL,
         {"Source specifications are compounds",
          "Unable to parse source spec for destination channel 0", "Couldn't load bindings"},
         "A connection is a compound: { channel C gain G }, { channel C }, { mix [ terms ] }, or "
         "{ } for silence"},
        {null_slave + "bindings { 0 { 0 { channel 1.0 } } }\n",
         -EINVAL,
         {"Unable to parse source channel: Invalid argument",
          "Unable to parse source spec for destination channel 0", "Couldn't load bindings"},
         "channel must be an integer, the slave channel's number (0 is the first), written "
         "without quotes or a decimal point"},
        {null_slave + "bindings { 0 { 0 { channel 0 gain 1.5 } } }\n",
         -EINVAL,
         {"Binding gain outside accepted range",
          "Unable to parse source spec for destination channel 0", "Couldn't load bindings"},
         "gain 1.5 dB is above max_dB 1: set max_dB to 2 or more (0..90)"},
        {null_slave + "max_dB 12\nbindings { 0 { 0 { channel 0 gain +12.0 } } }\n",
         -EINVAL,
         {"Unable to parse gain: Invalid argument",
          "Unable to parse source spec for destination channel 0", "Couldn't load bindings"},
         "gain \"+12.0\" is read by ALSA as text (a number in quotes, or one starting with "
         "\"+\", is a string): write 12.0 (min_dB 0 .. max_dB 12)"},
        {null_slave + "min_dB -12\nbindings { 0 { 0 { channel 0 gain -6 } } }\n",
         -EINVAL,
         {"Unable to parse gain: Invalid argument",
          "Unable to parse source spec for destination channel 0", "Couldn't load bindings"},
         "gain -6 is an integer, and a gain must be a real number of dB: write -6.0 "
         "(min_dB -12 .. max_dB 1)"},
        {null_slave + "bindings { 0 { 0 { chanel 0 } } }\n",
         -EINVAL,
         {"Unknown field in source specification: chanel",
          "Unable to parse source spec for destination channel 0", "Couldn't load bindings"},
         "A connection has no key \"chanel\": did you mean \"channel\"? (a connection has "
         "channel, gain and invert, or mix)"},
        /* The channel counts */
        {null_slave + "bindings { 0 { 1 { channel 0 } } }\n",
         -EINVAL,
         {"Binding id 0: not all destination channels set", "Configuration error"},
         "Binding id 0 has no connection for output channel 0 (every binding connects outputs "
         "0..1, up to the highest output of any binding): connect it, or write 0 { } for "
         "silence"},
        {null_slave + "bindings { 0 { 0 { } 1 { } 2 { } } 1 { 1 { channel 0 } } }\n",
         -EINVAL,
         {"Binding id 1: not all destination channels set", "Configuration error"},
         "Binding id 1 has no connection for output channels 0, 2 (every binding connects "
         "outputs 0..2, up to the highest output of any binding): connect them, or write 0 { } "
         "2 { } for silence"},
        {null_slave + "bindings { 0 { 32 { channel 0 } } }\n",
         -EINVAL,
         {"Binding id 0: negative connection destination channel: 32", "Configuration error"},
         "Binding id 0 names output channel 32: output channels are 0..31"},
        {null_slave + "bindings { }\n",
         -EINVAL,
         {"The bindings of test define no binding: at least one is needed"},
         ""},
        /* The control entries, refused before a card is needed or because there is none */
        {null_slave + stereo + "controls 5\n",
         -EINVAL,
         {"The controls of test must be a compound of control definitions"},
         "controls 5: write controls { sel { name \"Mux Capture Select\" } }, one entry per "
         "selector"},
        {null_slave + stereo + "controls { sel { name \"A Select\" count 3 } }\n",
         -EINVAL,
         {unparsed_control},
         "The controls entry sel: Invalid count 3",
         "Invalid count 3"},
        {null_slave + stereo + "controls { sel { name \"A Select\" cardd 1 } }\n",
         -EINVAL,
         {unparsed_control},
         "The controls entry sel has no key \"cardd\": did you mean \"card\"?",
         "Unknown field cardd"},
        {null_slave + stereo + "controls { sel { card 0 } }\n",
         -EINVAL,
         {unparsed_control},
         "The controls entry sel: Missing control name",
         "Missing control name"},
        {null_slave + stereo + "controls { sel { name \"A Select\" iface NOPE } }\n",
         -EINVAL,
         {unparsed_control},
         "The controls entry sel: iface is not a control interface (MIXER, CARD, PCM, RAWMIDI, "
         "TIMER, SEQUENCER, HWDEP)"},
        {null_slave + stereo + "controls { sel { name \"A Select\" } }\n",
         -EINVAL,
         {"No card defined for pcm stream"},
         "The selector \"A Select\" lives on a card's control interface, and the slave has no "
         "card (such as null, a mux_reconnect source, or a plugin over none): give the card in the "
         "controls entry, such "
         "as card 1 or card \"PCH\""},
        {null_slave + stereo + "controls { sel { name \"A Select\" card 99 } }\n",
         no_card,
         {"Cannot open plugin control for hw:99: " + std::string(snd_strerror(no_card))},
         ""},
        {null_slave + stereo + "trim { name \"Mux Capture Volume\" }\n",
         -EINVAL,
         {"No card defined for pcm stream"},
         "The trim element \"Mux Capture Volume\" lives on a card's control interface, and the "
         "slave has no card (such as null, a mux_reconnect source, or a plugin over none): give "
         "the card in the trim "
         "entry, such as card 1 or card \"PCH\""},
        {null_slave + stereo + "trim { name \"Mux Capture Volume\" count 2 }\n",
         -EINVAL,
         {unparsed_control},
         "The trim entry trim has no key \"count\" (its keys: name, card, iface, interface, "
         "index, device, subdevice, comment)",
         "Unknown field count"},
        {null_slave + stereo + "trim { nmae \"Mux Capture Volume\" }\n",
         -EINVAL,
         {unparsed_control},
         "The trim entry trim has no key \"nmae\": did you mean \"name\"?",
         "Unknown field nmae"},
        /* Keys of the module's own */
        {null_slave + stereo + "crossfade_ms 20.5\n",
         -EINVAL,
         {"Unable to parse crossfade_ms: Invalid argument"},
         "crossfade_ms 20.5 must be an integer number of milliseconds (0..1000), without quotes "
         "or a decimal point: write 21"},
        {null_slave + stereo + "crossfade_ms \"20\"\n",
         -EINVAL,
         {"Unable to parse crossfade_ms: Invalid argument"},
         "crossfade_ms \"20\" must be an integer number of milliseconds (0..1000), without "
         "quotes or a decimal point: write 20"},
        {null_slave + stereo + "crossfade_ms 1001\n",
         -EINVAL,
         {"crossfade_ms 1001 outside 0..1000 range"},
         ""},
        {null_slave + stereo + "crossfade_curve \"equal-power\"\n",
         -EINVAL,
         {"crossfade_curve must be \"linear\" or \"equal_power\""},
         "crossfade_curve \"equal-power\": did you mean \"equal_power\"?"},
        {null_slave + stereo + "rates [ 48000 \"96000\" ]\n",
         -EINVAL,
         {"Unable to parse rates: Invalid argument"},
         "rates entry 1, \"96000\" must be an integer number of Hz (8000..384000), without quotes "
         "or a decimal point: write 96000"},
        {null_slave + stereo + "rates [ 48000 96000 4000 ]\n",
         -EINVAL,
         {"rates 4000 outside 8000..384000 range"},
         "rates entry 2, 4000 Hz, is outside 8000..384000 Hz"},
        /* Wide devices: max_channels, and what it bounds. */
        {null_slave + stereo + "max_channels 64.5\n",
         -EINVAL,
         {"Unable to parse max_channels: Invalid argument"},
         "max_channels 64.5 must be an integer number of channels (1..256), without quotes or a "
         "decimal point: write 65"},
        {null_slave + stereo + "max_channels 300\n",
         -EINVAL,
         {"max_channels 300 outside 1..256 range"},
         ""},
        {null_slave + "bindings { 0 { 0 { channel 0 } } 3 { 0 { channel 40 } } }\n",
         -EINVAL,
         {"Unable to set HW channels (41) for slave: Invalid argument"},
         "Binding 3 reads slave channel 40, but max_channels is 32: the slave runs with at most "
         "max_channels channels (raise it up to 256)"},
        {null_slave + "bindings { 0 { 0 { mix [ { channel 0 } { channel 40 gain -6.0 } ] } } }\n"
                      "min_dB -6\n",
         -EINVAL,
         {"Unable to set HW channels (41) for slave: Invalid argument"},
         "Binding 0 reads slave channel 40, but max_channels is 32: the slave runs with at most "
         "max_channels channels (raise it up to 256)"},
        {null_slave + "max_channels 64\nbindings { 0 { 0 { channel 0 } 64 { channel 1 } } }\n",
         -EINVAL,
         {"Binding id 0: negative connection destination channel: 64", "Configuration error"},
         "Binding id 0 names output channel 64: output channels are 0..63 (max_channels 64)"},
        {null_slave + "max_channels 64\nbindings { 0 { 0 { channel 0 } 36 { channel 1 } } 1 { " +
             all_outputs(37) + "} }\n",
         -EINVAL,
         {"Binding id 0: not all destination channels set", "Configuration error"},
         "Binding id 0 has no connection for output channels " + numbers(1, 35, ", ", "") +
             " (every binding connects outputs 0..36, up to the highest output of any binding): "
             "connect them, or write " +
             numbers(1, 35, " ", " { }") + " for silence"},
    };
    // The checks are EXPECTs that print the body, so one failing row is identified and the rows
    // after it still run.
    for (const auto &c : cases) {
        // A new capture for each row keeps the reports of one open out of the next. The object is
        // not used by name; its lifetime is what matters, and the reports are read through
        // lib_errors() below.
        lib_error_capture handler;
        EXPECT_EQ(open(c.body), c.result) << c.body;
        EXPECT_EQ(pcm.pcm, nullptr) << c.body;
        EXPECT_EQ(errors(), c.errors) << c.body;
        // An explanation is one notice or none. A row with an empty explanation therefore also
        // asserts that no notice is logged.
        const auto notices = log_at(LOG_NOTICE);
        EXPECT_EQ(notices, c.explanation.empty() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{c.explanation})
            << c.body;
        // One open can produce reports from several functions, libasound's own among them. They
        // are sorted by the reporting function, and those from any function other than these two
        // are left out of the comparison.
        std::vector<std::string> from_open, from_parser;
        for (const auto &e : lib_errors()) {
            // The names are matched as exact strings, so renaming either function means changing
            // them here as well.
            if (e.function == "_snd_pcm_mux_alsa_plugin_open")
                from_open.push_back(e.message);
            if (e.function == "plugin_control_parse_control_id")
                from_parser.push_back(e.message);
        }
        // Exactly one report is expected from the open. With an explanation it is that text;
        // without one it is the first error line. For output "-1" that is "Destination channel -1
        // may not be negative", not the "Couldn't load bindings" that follows it.
        EXPECT_EQ(from_open,
                  std::vector<std::string>{c.explanation.empty() ? c.errors[0] : c.explanation})
            << c.body;
        EXPECT_EQ(from_parser, c.parser_report.empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{c.parser_report})
            << c.body;
    }
}

// Without limits the accepted gains run from 0 to 1 dB, so 1.0 passes while 1.05 and -0.1 are
// refused. The other rows move one end of the range, and gains equal to a limit are accepted.
TEST_F(Open, GainRangeDefaultsToZeroToOneDecibel) {
    const struct {
        // When a key is given twice the later value counts: after "min_dB -6 min_dB -3" a gain of
        // -4.0 is too low, and after "max_dB 3 max_dB 6" a gain of 6.0 is accepted.
        std::string limits;
        // Kept as text so that it reaches the configuration exactly as written. The decimal point
        // matters, since the plugin refuses an integer such as -6 as a gain whatever the range is.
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
        // Runs after refused rows too, so test_pcm::close has to cope with there being no open
        // PCM.
        pcm.close();
    }
}

TEST_F(Open, CommentTypeAndHintAreIgnored) {
    // Neither key may end in the "Unknown field" refusal. The type key is covered as well, because
    // mux() puts it in each body.
    EXPECT_EQ(open(null_slave + stereo + "comment \"two mics\"\nhint { description \"x\" }\n"), 0);
}

TEST_F(Open, ClientSideHasExactlyTheDestinationsAndTheSlaveAtLeastTheSources) {
    // Two outputs read slave channels 3 and 0. The client side thus has 2 channels, while the
    // slave must run with at least 4, the highest channel read plus one.
    ASSERT_EQ(open(null_slave + "bindings { 0 { 0 { channel 3 } 1 { channel 0 } } }\n"), 0);
    snd_pcm_hw_params_t *hw;
    // Allocated on the stack and released when the function returns, so there is no matching free.
    snd_pcm_hw_params_alloca(&hw);
    // Fills hw with everything the PCM can do. The minimum and maximum read next are then the
    // limits of the PCM itself, not of a choice made here.
    ASSERT_EQ(snd_pcm_hw_params_any(pcm.pcm, hw), 0);
    unsigned min = 0, max = 0;
    snd_pcm_hw_params_get_channels_min(hw, &min);
    snd_pcm_hw_params_get_channels_max(hw, &max);
    // Equal minimum and maximum mean that a client can choose no other channel count than the
    // number of outputs.
    EXPECT_EQ(min, 2u);
    EXPECT_EQ(max, 2u);

    /* The slave side accepts 4..32 channels: a source offering only fewer, or only more,
     * cannot be used. */
    const struct {
        unsigned source_min, source_max;
        // True where the source's range overlaps 4..32: 1..3 ends below it, 4..4 and 32..64 each
        // share one count with it, and 33..64 starts above it.
        bool usable;
    } sources[] = {{1, 3, false}, {4, 4, true}, {32, 64, true}, {33, 64, false}};
    for (const auto &s : sources) {
        const std::string slave = "slave { pcm { type mux_test_source channels_min " +
                                  std::to_string(s.source_min) + " channels_max " +
                                  std::to_string(s.source_max) + " } }\n";
        // The open succeeds even for a source that cannot be used. The mismatch comes to light
        // when the parameters are set, so that is where the expectation lies.
        ASSERT_EQ(open(slave + "bindings { 0 { 0 { channel 3 } 1 { channel 0 } } }\n"), 0);
        // Left at its defaults, which have to suit a PCM with two outputs; tests with another
        // number of outputs set channels themselves.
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
    // Most rows use the channel equal to the limit, the first one refused since channels count
    // from 0. Channel 40 adds a case further above it, and the empty keys rows show the default
    // limit of 32.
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
        // Binding 0 is valid and the offending one has id 5 although it comes second, so the
        // message is correct only if it gives the id from the configuration and not a position.
        const std::string body = c.keys +
                                 "slave { pcm { type mux_test_source } }\n"
                                 "bindings { 0 { 0 { channel 0 } } 5 { 0 { channel " +
                                 channel + " } } }\n";
        lib_error_capture reports;
        EXPECT_EQ(open(body), -EINVAL) << body;
        EXPECT_EQ(pcm.pcm, nullptr);
        // The error line gives the width the slave would need, the channel number plus one:
        // reading channel 32 takes 33 channels.
        EXPECT_EQ(errors(), std::vector<std::string>{"Unable to set HW channels (" +
                                                     std::to_string(c.channel + 1) +
                                                     ") for slave: Invalid argument"})
            << body;
        const std::string why = "Binding 5 reads slave channel " + channel +
                                ", but max_channels is " + std::to_string(c.limit) +
                                ": the slave runs with at most max_channels channels (raise it "
                                "up to 256)";
        EXPECT_EQ(log_at(LOG_NOTICE), std::vector<std::string>{why}) << body;
        // All captured messages are compared here, without sorting them by function, so the
        // explanation must be the single report of the whole open.
        EXPECT_EQ(reports.messages(), std::vector<std::string>{why}) << body;
    }
    /* At the limit less one the slave runs with that many channels. */
    ASSERT_EQ(open("max_channels 64\nslave { pcm { type mux_test_source channels_max 64 } }\n"
                   "bindings { 0 { 0 { channel 63 } } }\n"),
              0);
    capture_params p;
    // The binding has just output 0, so the client side takes one channel even though the slave
    // runs with 64.
    p.channels = 1;
    EXPECT_EQ(set_params(pcm.pcm, p), 0);
}

/* max_channels: the range, the outputs below it, and trims for at most 128 outputs. */
TEST_F(Open, WideConfigurationErrorsGiveTheirMessageAndCode) {
    // Builds a complete bindings block with outputs 0..n-1. They all read slave channel 0, so a
    // wide block tests the number of outputs without asking for a wide slave.
    auto outputs = [](unsigned n) {
        std::string block = "bindings { 0 { ";
        for (unsigned d = 0; d < n; ++d)
            block += std::to_string(d) + " { channel 0 } ";
        return block + "} }\n";
    };
    // Held in a constant because it serves both as the expected error of the trim row and as the
    // mark by which the loop recognises that row.
    const std::string trim_refused = "trim takes at most 128 output channels (an ALSA integer "
                                     "element holds 128 values); this PCM has 129";
    // These rows check the code and the error lines, not the notices. Output 8 with max_channels 8
    // is out of range, whereas output 33 with max_channels 64 is within it and fails because
    // outputs 1..32 are not connected.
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
        // Just the trim refusal has its handler report compared here. In the other rows an
        // explanation may be reported in place of the error line, and this table does not hold
        // those texts.
        if (c.errors.front() == trim_refused) {
            EXPECT_EQ(reports.messages(), std::vector<std::string>{trim_refused});
        }
    }
    /* A mix of a wide slave's last channel and its first sets the slave's width. */
    ASSERT_EQ(open("max_channels 64\nslave { pcm { type mux_test_source channels_max 64 } }\n"
                   "bindings { 0 { 0 { mix [ { channel 63 } { channel 0 } ] } } }\n"),
              0);
    capture_params mixed;
    // The mix feeds a single output, so the client asks for one channel, while channel 63 inside
    // the mix requires a slave of 64.
    mixed.channels = 1;
    EXPECT_EQ(set_params(pcm.pcm, mixed), 0);
    /* Within the limits the PCM opens, and has exactly its outputs. */
    for (unsigned n : {33u, 128u, 256u}) {
        // 33 is the first count above the default limit and 256 is the highest that max_channels
        // allows. Without a trim key the bound of 128 outputs does not apply, so 256 opens.
        ASSERT_EQ(open(null_slave + "max_channels 256\n" + outputs(n)), 0) << n;
        capture_params p;
        // Must equal the number of outputs, since the PCM offers its clients no other channel
        // count.
        p.channels = n;
        EXPECT_EQ(set_params(pcm.pcm, p), 0) << n;
    }
}

/* The open carries every "controls" child to the control loader; over the null slave there is
 * no card, so the first entry fails there, which shows that the copies arrived. */
TEST_F(Open, ControlEntriesReachTheLoader) {
    // An empty controls block asks for no element and so needs no card. This shows that the
    // refusal below comes from the entry and not from the presence of the key.
    EXPECT_EQ(open(null_slave + stereo + "controls { }\n"), 0);
    pcm.close();
    EXPECT_EQ(open(null_slave + stereo + "controls { a { name \"Mux Select\" } }\n"), -EINVAL);
    EXPECT_EQ(errors(), std::vector<std::string>{"No card defined for pcm stream"});
}

// Works on parsed configuration trees alone, without opening a PCM, and so does not use the
// fixture.
TEST(ConfigList, CollectsDeepCopiesInOrder) {
    auto config = parse_config("controls { a { name \"A Select\" } b { name \"B Select\" } }\n"
                               "more { c { name \"C Select\" index 2 } }\n");
    config_list list = plugin_control_new_config_list();
    EXPECT_EQ(plugin_utils_n_elements(list), 0u);
    // Entries of two separate compounds go into one list, which shows that adding continues after
    // the existing elements instead of starting again.
    for (const char *key : {"controls", "more"}) {
        snd_config_iterator_t i, next;
        snd_config_for_each(i, next, child(config.get(), key)) {
            // The list must be replaced by the returned value on each call; going on with the
            // earlier pointer would ignore what the call returned.
            list = plugin_control_add_config(list, snd_config_iterator_entry(i));
        }
    }
    config.reset(); /* the copies do not depend on the tree they came from */
    // ASSERT, because the code below indexes the list up to element 2 and must not run on a
    // shorter one.
    ASSERT_EQ(plugin_utils_n_elements(list), 3u);
    const char *expected[] = {"A Select", "B Select", "C Select"};
    for (unsigned k = 0; k < 3; ++k) {
        // libasound hands out a pointer into the configuration node, not a copy, so the comparison
        // has to come before the list is freed. Starting from null makes a failed lookup show up
        // as a mismatch.
        const char *name = nullptr;
        snd_config_get_string(child(list[k], "name"), &name);
        EXPECT_STREQ(name, expected[k]);
    }
    // An integer beside the name, read from the last copy, shows that the whole entry was copied
    // and that its value kept its type.
    long index = 0;
    snd_config_get_integer(child(list[2], "index"), &index);
    EXPECT_EQ(index, 2);
    plugin_control_free_config_list(list);
    // Freeing a null list has to be accepted, so that cleanup code need not check whether a list
    // was ever created.
    plugin_control_free_config_list(nullptr);
}

// The reverse of the test above: there the tree goes first and the copies must survive, here the
// copies go first and the tree must survive. Together they show that neither side owns nodes of
// the other.
TEST(ConfigList, ReleasingTheCopiesLeavesTheTreeIntact) {
    auto config = parse_config("controls { a { name \"A Select\" } }\n");
    config_list list = plugin_control_new_config_list();
    list = plugin_control_add_config(list, child(config.get(), "controls.a"));
    plugin_control_free_config_list(list);
    const char *name = nullptr;
    // If the list had held the tree's own node instead of a copy, freeing the list would have
    // deleted "controls.a" and this lookup would not find the name.
    ASSERT_EQ(snd_config_get_string(child(config.get(), "controls.a.name"), &name), 0);
    EXPECT_STREQ(name, "A Select");
}

} // namespace
