// SPDX-License-Identifier: LGPL-2.1-or-later
/* Selector controls on a real kernel's cards (snd-dummy as card 0, snd-aloop as card 1); run
 * by the kernel bench inside its guest, with amixer as the other client of the card. */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "lib_error_capture.h"
#include "pcm_fixture.h"
#include "plugin_gain.h"
#include "routing_model.h"
#include "source_pattern.h"
#include "syslog_capture.h"

namespace {

constexpr int dummy_card = 0, loopback_card = 1;

/* The other open of a race to create an element, made to come first on purpose: see
 * snd_ctl_add_integer_elem_set below. */
struct rival_open {
    std::string name; /* the element it creates; empty when there is no race to lose */
    long value = 0;   /* what it writes to member 0 */
};
rival_open rival;

using add_integer_elem_set = int (*)(snd_ctl_t *, snd_ctl_elem_info_t *, unsigned int, unsigned int,
                                     long, long, long);

add_integer_elem_set real_add_integer_elem_set() {
    static const auto real =
        reinterpret_cast<add_integer_elem_set>(dlsym(RTLD_NEXT, "snd_ctl_add_integer_elem_set"));
    return real;
}

/* The rival's creation, as another process makes it: on its own handle of the card, with the
 * same shape, its value written and the creator's lock released. */
int create_as_rival(snd_ctl_t *ctl, const snd_ctl_elem_info_t *info, unsigned int element_count,
                    unsigned int member_count, long min, long max, long step) {
    snd_ctl_card_info_t *card_info;
    snd_ctl_card_info_alloca(&card_info);
    int err = snd_ctl_card_info(ctl, card_info);
    if (err < 0)
        return err;
    snd_ctl_t *other = nullptr;
    const std::string device = "hw:" + std::to_string(snd_ctl_card_info_get_card(card_info));
    if ((err = snd_ctl_open(&other, device.c_str(), 0)) < 0)
        return err;
    snd_ctl_elem_info_t *own_info;
    snd_ctl_elem_value_t *value;
    snd_ctl_elem_id_t *id;
    snd_ctl_elem_info_alloca(&own_info);
    snd_ctl_elem_value_alloca(&value);
    snd_ctl_elem_id_alloca(&id);
    snd_ctl_elem_info_copy(own_info, info);
    snd_ctl_elem_info_get_id(info, id);
    err = real_add_integer_elem_set()(other, own_info, element_count, member_count, min, max, step);
    if (err >= 0) {
        snd_ctl_elem_value_set_id(value, id);
        snd_ctl_elem_value_set_integer(value, 0, rival.value);
        err = snd_ctl_elem_write(other, value);
    }
    if (err >= 0)
        err = snd_ctl_elem_unlock(other, id);
    snd_ctl_close(other);
    return err;
}

} // namespace

/* Takes the place of libasound's for the module loaded into this executable (which exports
 * it). When `rival` names the element being created, the rival creates it first, between the
 * module's look-up and its add, so that the module's add meets the element and gets the
 * kernel's own EBUSY: the race is lost every time, not by chance. Every other creation, the
 * tests' own included, goes straight through. */
extern "C" __attribute__((visibility("default"))) int
snd_ctl_add_integer_elem_set(snd_ctl_t *ctl, snd_ctl_elem_info_t *info, unsigned int element_count,
                             unsigned int member_count, long min, long max, long step) {
    if (!rival.name.empty() && rival.name == snd_ctl_elem_info_get_name(info)) {
        rival.name.clear();
        const int err = create_as_rival(ctl, info, element_count, member_count, min, max, step);
        if (err < 0)
            return err;
    }
    return real_add_integer_elem_set()(ctl, info, element_count, member_count, min, max, step);
}

namespace {

/* Members, items and values of an element as another client of the card sees them. */
struct element {
    int err = 0;
    snd_ctl_elem_type_t type{};
    unsigned count = 0;
    long min = 0, max = 0;
    bool locked = false;
    std::vector<std::string> items;
    std::vector<long> values;
    long value0() const { return values.empty() ? -1 : values[0]; }
};

snd_ctl_t *open_ctl(int card) {
    snd_ctl_t *ctl = nullptr;
    snd_ctl_open(&ctl, ("hw:" + std::to_string(card)).c_str(), 0);
    return ctl;
}

void set_mixer_id(snd_ctl_elem_id_t *id, const std::string &name) {
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, name.c_str());
}

element inspect(int card, const std::string &name) {
    element e;
    snd_ctl_t *ctl = open_ctl(card);
    snd_ctl_elem_info_t *info;
    snd_ctl_elem_value_t *value;
    snd_ctl_elem_id_t *id;
    snd_ctl_elem_info_alloca(&info);
    snd_ctl_elem_value_alloca(&value);
    snd_ctl_elem_id_alloca(&id);
    set_mixer_id(id, name);
    snd_ctl_elem_info_set_id(info, id);
    e.err = snd_ctl_elem_info(ctl, info);
    if (e.err == 0) {
        e.type = snd_ctl_elem_info_get_type(info);
        e.count = snd_ctl_elem_info_get_count(info);
        e.locked = snd_ctl_elem_info_is_locked(info);
        const bool enumerated = e.type == SND_CTL_ELEM_TYPE_ENUMERATED;
        if (enumerated) {
            for (unsigned k = 0; k < snd_ctl_elem_info_get_items(info); ++k) {
                snd_ctl_elem_info_set_item(info, k);
                snd_ctl_elem_info(ctl, info);
                e.items.push_back(snd_ctl_elem_info_get_item_name(info));
            }
        } else {
            e.min = snd_ctl_elem_info_get_min(info);
            e.max = snd_ctl_elem_info_get_max(info);
        }
        snd_ctl_elem_value_set_id(value, id);
        snd_ctl_elem_read(ctl, value);
        for (unsigned m = 0; m < e.count; ++m)
            e.values.push_back(enumerated ? snd_ctl_elem_value_get_enumerated(value, m)
                                          : snd_ctl_elem_value_get_integer(value, m));
    }
    snd_ctl_close(ctl);
    return e;
}

/* Another process changes the element, as a user would. */
int amixer_set(int card, const std::string &name, const std::string &values) {
    std::string command = "amixer -q -c ";
    command += std::to_string(card) + " cset name='" + name + "' " + values + " >/dev/null 2>&1";
    return std::system(command.c_str());
}

int remove_element(int card, const std::string &name) {
    snd_ctl_t *ctl = open_ctl(card);
    snd_ctl_elem_id_t *id;
    snd_ctl_elem_id_alloca(&id);
    set_mixer_id(id, name);
    const int err = snd_ctl_elem_remove(ctl, id);
    snd_ctl_close(ctl);
    return err;
}

/* An element as another program would make it, unlocked: two members unless said otherwise;
 * enumerated ones have the items A, B, C (the first `max` + 1 of them when `max` is below 2),
 * integers the range 0..9 unless said otherwise. */
int make_element(int card, const std::string &name, snd_ctl_elem_type_t type, unsigned members = 2,
                 long min = 0, long max = 9) {
    snd_ctl_t *ctl = open_ctl(card);
    snd_ctl_elem_info_t *info;
    snd_ctl_elem_id_t *id;
    snd_ctl_elem_info_alloca(&info);
    snd_ctl_elem_id_alloca(&id);
    set_mixer_id(id, name);
    snd_ctl_elem_info_set_id(info, id);
    static const char *const items[] = {"A", "B", "C"};
    int err;
    switch (type) {
    case SND_CTL_ELEM_TYPE_ENUMERATED:
        err = snd_ctl_add_enumerated_elem_set(ctl, info, 1, members,
                                              max < 2 ? static_cast<unsigned>(max + 1) : 3, items);
        break;
    case SND_CTL_ELEM_TYPE_BOOLEAN:
        err = snd_ctl_add_boolean_elem_set(ctl, info, 1, members);
        break;
    case SND_CTL_ELEM_TYPE_INTEGER64:
        err = snd_ctl_add_integer64_elem_set(ctl, info, 1, members, min, max, 1);
        break;
    case SND_CTL_ELEM_TYPE_BYTES:
        err = snd_ctl_add_bytes_elem_set(ctl, info, 1, members);
        break;
    default:
        err = snd_ctl_add_integer_elem_set(ctl, info, 1, members, min, max, 1);
    }
    if (err == 0)
        err = snd_ctl_elem_unlock(ctl, id);
    snd_ctl_close(ctl);
    return err;
}

size_t elements_named(int card, const std::string &name) {
    snd_ctl_t *ctl = open_ctl(card);
    snd_ctl_elem_list_t *list;
    snd_ctl_elem_list_alloca(&list);
    snd_ctl_elem_list(ctl, list);
    snd_ctl_elem_list_alloc_space(list, snd_ctl_elem_list_get_count(list));
    snd_ctl_elem_list(ctl, list);
    size_t n = 0;
    for (unsigned k = 0; k < snd_ctl_elem_list_get_used(list); ++k)
        n += name == snd_ctl_elem_list_get_name(list, k);
    snd_ctl_elem_list_free_space(list);
    snd_ctl_close(ctl);
    return n;
}

/* Binding b routes slave channel b to the single output channel; binding 2 is silent. */
const std::string three_bindings = "bindings { 0 { 0 { channel 0 } } 1 { 0 { channel 1 } } "
                                   "2 { 0 { } } }\n";
const std::string source_slave = "slave { pcm { type mux_test_source seed 21 channels_min 2 "
                                 "channels_max 2 } }\n";

std::string mux_with(const std::string &controls, const std::string &slave = source_slave) {
    return "type mux_alsa_plugin\n" + slave + three_bindings + "controls { " + controls + " }\n";
}

/* Which binding produced each frame: 0 or 1 (its source channel), 2 (silence), -1 (neither). */
std::vector<int> bindings_of(const std::vector<int16_t> &frames, size_t first_frame = 0) {
    std::vector<int> out;
    for (size_t f = 0; f < frames.size(); ++f) {
        const uint64_t frame = first_frame + f;
        int which = -1;
        if (frames[f] == pattern_sample<int16_t>(21, frame, 0))
            which = 0;
        else if (frames[f] == pattern_sample<int16_t>(21, frame, 1))
            which = 1;
        else if (frames[f] == 0)
            which = 2;
        out.push_back(which);
    }
    return out;
}

class Card : public ::testing::Test {
  protected:
    void SetUp() override { clear_log(); }
    int open(const std::string &definition) {
        clear_log();
        const int err = pcm.open(definition);
        if (err == 0) {
            EXPECT_EQ(set_params(pcm.pcm, params), 0);
        }
        return err;
    }
    /* The binding in force for the next block read. */
    int binding_now(size_t frames = 512) {
        std::vector<int16_t> out;
        EXPECT_EQ(read_frames(pcm.pcm, params, frames, out, 256), 0);
        const auto which = bindings_of(out, position);
        position += frames;
        return which.back();
    }
    size_t creations() const {
        size_t n = 0;
        for (const auto &line : log_at(LOG_DEBUG))
            n += line.rfind("Creating new control ", 0) == 0;
        return n;
    }
    test_pcm pcm;
    capture_params params = [] {
        capture_params p;
        p.channels = 1;
        return p;
    }();
    size_t position = 0;
};

TEST_F(Card, ANameOnlyEntryCreatesAnUnlockedTwoMemberSelectorOnThePcmsCard) {
    ASSERT_EQ(open(mux_with("sel { name \"Fresh Select\" }",
                            "slave { pcm { type hw card 1 device 1 subdevice 0 } }\n")),
              0);
    EXPECT_TRUE(log_has(LOG_DEBUG, "Creating new control Fresh Select"));
    element e = inspect(loopback_card, "Fresh Select");
    ASSERT_EQ(e.err, 0);
    EXPECT_EQ(e.type, SND_CTL_ELEM_TYPE_INTEGER);
    EXPECT_EQ(e.count, 2u);
    EXPECT_EQ(e.min, 0);
    EXPECT_EQ(e.max, 2);
    EXPECT_EQ(e.values, (std::vector<long>{0, 0}));
    EXPECT_FALSE(e.locked);
    EXPECT_EQ(amixer_set(loopback_card, "Fresh Select", "2,1"), 0);
    pcm.close();
    e = inspect(loopback_card, "Fresh Select");
    EXPECT_EQ(e.err, 0) << "the element stays after the PCM is closed";
    EXPECT_EQ(e.value0(), 2);
    EXPECT_EQ(inspect(dummy_card, "Fresh Select").err, -ENOENT);
}

TEST_F(Card, ASecondOpenFindsTheElementAndKeepsTheUsersValue) {
    ASSERT_EQ(open(mux_with("sel { name \"Kept Select\" card 1 }")), 0);
    EXPECT_EQ(creations(), 1u);
    EXPECT_EQ(binding_now(), 0);
    pcm.close();
    ASSERT_EQ(amixer_set(loopback_card, "Kept Select", "1"), 0);
    position = 0;
    ASSERT_EQ(open(mux_with("sel { name \"Kept Select\" card 1 }")), 0);
    EXPECT_EQ(creations(), 0u);
    EXPECT_EQ(binding_now(), 1);
    EXPECT_EQ(inspect(loopback_card, "Kept Select").value0(), 1);
}

TEST_F(Card, AmixerSwitchesTheBindingFromTheNextBlockOn) {
    ASSERT_EQ(open(mux_with("sel { name \"Live Select\" card \"Loopback\" }")), 0);
    std::vector<int16_t> before, after;
    ASSERT_EQ(read_frames(pcm.pcm, params, 2048, before, 256), 0);
    ASSERT_EQ(amixer_set(loopback_card, "Live Select", "1"), 0);
    ASSERT_EQ(read_frames(pcm.pcm, params, 4096, after, 256), 0);
    before.insert(before.end(), after.begin(), after.end());
    const auto which = bindings_of(before);
    size_t first_new = 0;
    while (first_new < which.size() && which[first_new] == 0)
        ++first_new;
    EXPECT_GE(first_new, 2048u);
    EXPECT_LE(first_new, 2048u + 4 * 256) << "at most one buffer was routed before the switch";
    for (size_t f = first_new; f < which.size(); ++f)
        ASSERT_EQ(which[f], 1) << "frame " << f;
    ASSERT_EQ(amixer_set(loopback_card, "Live Select", "2"), 0);
    position = 6144;
    binding_now(2048);
    EXPECT_EQ(binding_now(), 2);
}

TEST_F(Card, NamesWhoseLastWordIsNotSelectCreateNothing) {
    const struct {
        const char *name, *suggested;
    } cases[] = {{"Mux select", "Mux Select"},
                 {"MuxSelect", "Mux Select"},
                 {"Mux Select ", "Mux Select"},
                 {"Select Mux", "Select Mux Select"},
                 {"Pair B", "Pair B Select"}};
    for (const auto &c : cases) {
        const std::string name = c.name;
        EXPECT_EQ(open(mux_with("sel { name \"" + name + "\" card 1 }")), -ENOENT) << name;
        /* The documented line alone at LOG_ERR, then what to write instead. */
        EXPECT_EQ(log_at(LOG_ERR), std::vector<std::string>{"Unknown control " + name +
                                                            " for plugin Tovren ALSA mux plugin"});
        EXPECT_TRUE(
            log_has(LOG_NOTICE, "control name \"" + name +
                                    "\": a selector's name must end in the word \"Select\", "
                                    "after a space and with that case: write name \"" +
                                    c.suggested + "\" in its controls entry"))
            << name;
        EXPECT_EQ(inspect(loopback_card, c.name).err, -ENOENT) << name;
    }
    EXPECT_EQ(open(mux_with("sel { name \"Select\" card 1 }")), 0);
}

/* A binding that reads a slave channel the slave may not have is refused before the open makes
 * anything: neither its selector nor its trim element appears on the card. */
TEST_F(Card, ASlaveChannelBeyondTheLimitIsRefusedBeforeAnyElementIsMade) {
    const struct {
        const char *keys;
        int channel;
    } cases[] = {{"", 32}, {"max_channels 64\n", 64}};
    for (const auto &c : cases) {
        const std::string definition =
            std::string("type mux_alsa_plugin\n") + c.keys + source_slave +
            "bindings { 0 { 0 { channel 0 } } 1 { 0 { channel " + std::to_string(c.channel) +
            " } } }\ncontrols { sel { name \"Beyond Select\" card 1 } }\n"
            "trim { name \"Beyond Capture Volume\" card 1 }\n";
        EXPECT_EQ(open(definition), -EINVAL) << definition;
        EXPECT_EQ(log_at(LOG_ERR), std::vector<std::string>{"Unable to set HW channels (" +
                                                            std::to_string(c.channel + 1) +
                                                            ") for slave: Invalid argument"});
        EXPECT_EQ(inspect(loopback_card, "Beyond Select").err, -ENOENT) << definition;
        EXPECT_EQ(inspect(loopback_card, "Beyond Capture Volume").err, -ENOENT) << definition;
    }
}

TEST_F(Card, CardsByNumberAndByName) {
    ASSERT_EQ(open(mux_with("sel { name \"Numbered Select\" card 0 }")), 0);
    EXPECT_EQ(inspect(dummy_card, "Numbered Select").err, 0);
    ASSERT_EQ(open(mux_with("sel { name \"Named Select\" card \"Dummy\" }")), 0);
    EXPECT_EQ(inspect(dummy_card, "Named Select").err, 0);
    {
        lib_error_capture handler;
        EXPECT_EQ(open(mux_with("sel { name \"Lost Select\" card \"NoSuchCard\" }")), -ENODEV);
        /* The parser's report, then the open's own with the entry named. */
        EXPECT_EQ(handler.messages(),
                  (std::vector<std::string>{"Cannot get index for NoSuchCard",
                                            "The controls entry sel: Cannot get index for "
                                            "NoSuchCard"}));
    }
    EXPECT_EQ(open(mux_with("sel { name \"Lost Select\" card 7 }")), -ENOENT);
    EXPECT_TRUE(log_has(LOG_ERR, "Cannot open plugin control for hw:7: No such file or directory"));
}

TEST_F(Card, CountOneCreatesOneMember) {
    ASSERT_EQ(open(mux_with("sel { name \"Single Select\" card 1 count 1 }")), 0);
    const element e = inspect(loopback_card, "Single Select");
    EXPECT_EQ(e.count, 1u);
    EXPECT_EQ(e.max, 2);
}

TEST_F(Card, OnlyMemberZeroSelects) {
    ASSERT_EQ(open(mux_with("sel { name \"Pair Select\" card 1 }")), 0);
    ASSERT_EQ(amixer_set(loopback_card, "Pair Select", "0,1"), 0);
    EXPECT_EQ(binding_now(), 0);
    ASSERT_EQ(amixer_set(loopback_card, "Pair Select", "1,0"), 0);
    EXPECT_EQ(binding_now(), 1);
}

/* An element made beforehand with a wider range is used as it is; a value with no binding
 * behind it leaves the binding in force unchanged. */
TEST_F(Card, AnExistingElementWithAnotherRangeIsUsedUnchanged) {
    ASSERT_EQ(make_element(loopback_card, "Wide Select", SND_CTL_ELEM_TYPE_INTEGER, 1, 0, 9), 0);
    ASSERT_EQ(amixer_set(loopback_card, "Wide Select", "1"), 0);

    ASSERT_EQ(open(mux_with("sel { name \"Wide Select\" card 1 }")), 0);
    EXPECT_EQ(creations(), 0u);
    element e = inspect(loopback_card, "Wide Select");
    EXPECT_EQ(e.count, 1u);
    EXPECT_EQ(e.max, 9);
    EXPECT_EQ(binding_now(), 1);
    ASSERT_EQ(amixer_set(loopback_card, "Wide Select", "7"), 0);
    EXPECT_EQ(binding_now(), 1);
    EXPECT_EQ(binding_now(), 1);
    EXPECT_EQ(log_at(LOG_ERR), std::vector<std::string>{
                                   "Selector value 7 names no binding (3 configured): binding 1 "
                                   "stays in force"});
    ASSERT_EQ(amixer_set(loopback_card, "Wide Select", "2"), 0);
    EXPECT_EQ(binding_now(), 2);
}

TEST_F(Card, TwoEntriesForOneElementEachHaveTheirOwnHandle) {
    ASSERT_EQ(open(mux_with("a { name \"Twin Select\" card 1 } b { name \"Twin Select\" card 1 }")),
              0);
    EXPECT_EQ(creations(), 1u);
    ASSERT_EQ(amixer_set(loopback_card, "Twin Select", "1"), 0);
    EXPECT_EQ(binding_now(), 1);
}

TEST_F(Card, WithTwoSelectorsTheLaterDecides) {
    ASSERT_EQ(
        open(mux_with("a { name \"First Select\" card 1 } b { name \"Second Select\" card 0 }")),
        0);
    EXPECT_EQ(creations(), 2u);
    ASSERT_EQ(amixer_set(loopback_card, "First Select", "2"), 0);
    ASSERT_EQ(amixer_set(dummy_card, "Second Select", "1"), 0);
    EXPECT_EQ(binding_now(), 1);
    ASSERT_EQ(amixer_set(loopback_card, "First Select", "1"), 0);
    ASSERT_EQ(amixer_set(dummy_card, "Second Select", "0"), 0);
    EXPECT_EQ(binding_now(), 0);
}

/* A selector that goes away never stops the audio: the binding in force stays, one line says
 * so, and an element of that name made again by anyone is followed. */
TEST_F(Card, ARemovedElementKeepsTheBindingAndIsFollowedOnceItIsBack) {
    ASSERT_EQ(open(mux_with("sel { name \"Gone Select\" card 1 }")), 0);
    ASSERT_EQ(amixer_set(loopback_card, "Gone Select", "1"), 0);
    EXPECT_EQ(binding_now(), 1);
    ASSERT_EQ(remove_element(loopback_card, "Gone Select"), 0);
    for (int block = 0; block < 4; ++block)
        EXPECT_EQ(binding_now(), 1) << "block " << block;
    EXPECT_EQ(log_at(LOG_ERR),
              std::vector<std::string>{
                  "Unable to read value for Gone Select: No such file or directory"});
    ASSERT_EQ(make_element(loopback_card, "Gone Select", SND_CTL_ELEM_TYPE_INTEGER), 0);
    ASSERT_EQ(amixer_set(loopback_card, "Gone Select", "2"), 0);
    EXPECT_EQ(binding_now(), 2);
    EXPECT_TRUE(log_has(LOG_NOTICE, "The value of Gone Select can be read again"));
    ASSERT_EQ(amixer_set(loopback_card, "Gone Select", "0"), 0);
    EXPECT_EQ(binding_now(), 0);
    EXPECT_EQ(log_at(LOG_ERR).size(), 1u);
}

/* A selector removed and made again by another program (or an alsactl restore of an older
 * state) as an element of another kind or size: one that can select is followed, read as its
 * own type, also when that happens before the first block; one that cannot keeps the binding in
 * force, as does a value that names no binding. Every return after an outage says so. */
TEST_F(Card, ASelectorReplacedByAnotherKindIsFollowedWhenItCanSelect) {
    /* Made by another program, so that the open writes nothing to it: the first replacement
     * comes before the module has read it at all. */
    ASSERT_EQ(make_element(loopback_card, "Swap Select", SND_CTL_ELEM_TYPE_INTEGER), 0);
    ASSERT_EQ(open(mux_with("sel { name \"Swap Select\" card 1 }")), 0);
    const struct {
        snd_ctl_elem_type_t type;
        unsigned members;
        long max;
        const char *value; /* as amixer writes it; nullptr: not written */
        int binding;       /* in force afterwards */
    } replacements[] = {
        {SND_CTL_ELEM_TYPE_ENUMERATED, 2, 1, "B,B", 1}, /* two items for three bindings */
        {SND_CTL_ELEM_TYPE_BOOLEAN, 1, 0, "off", 0},
        {SND_CTL_ELEM_TYPE_BYTES, 2, 0, nullptr, 0},
        {SND_CTL_ELEM_TYPE_INTEGER, 1, 9, "2", 2},
        {SND_CTL_ELEM_TYPE_ENUMERATED, 1, 9, "B", 1},
        {SND_CTL_ELEM_TYPE_INTEGER, 4, 9, "7,0,0,0", 1}, /* names no binding */
        {SND_CTL_ELEM_TYPE_INTEGER64, 2, 9, "0,0", 0},
    };
    size_t k = 0;
    for (const auto &r : replacements) {
        ASSERT_EQ(remove_element(loopback_card, "Swap Select"), 0) << k;
        ASSERT_EQ(make_element(loopback_card, "Swap Select", r.type, r.members, 0, r.max), 0) << k;
        if (r.value != nullptr) {
            ASSERT_EQ(amixer_set(loopback_card, "Swap Select", r.value), 0) << k;
        }
        binding_now(2048); /* the outage and the look-up are in here */
        EXPECT_EQ(binding_now(), r.binding) << "replacement " << k;
        ++k;
    }
    /* Each outage is reported once; the bytes element's lasts until the next replacement. */
    const std::string lost = "Unable to read value for Swap Select: No such file or directory";
    EXPECT_EQ(
        log_at(LOG_ERR),
        (std::vector<std::string>{
            lost, lost, lost, lost, lost,
            "Selector value 7 names no binding (3 configured): binding 1 stays in force", lost}));
    size_t returns = 0;
    for (const auto &line : log_at(LOG_NOTICE))
        returns += line == "The value of Swap Select can be read again";
    EXPECT_EQ(returns, 6u);
}

/* Elements that a user or another program made: member 0 is read as the element's type holds
 * it (an enumerated value is not a 64-bit integer); a type that holds no number is refused. */
TEST_F(Card, ExistingElementsOfEveryNumberTypeSelect) {
    const struct {
        const char *name;
        snd_ctl_elem_type_t type;
        const char *value; /* as amixer writes it */
    } cases[] = {
        {"Enum Select", SND_CTL_ELEM_TYPE_ENUMERATED, "1,1"},
        {"Bool Select", SND_CTL_ELEM_TYPE_BOOLEAN, "on,on"},
        {"Wide64 Select", SND_CTL_ELEM_TYPE_INTEGER64, "1,1"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(make_element(loopback_card, c.name, c.type), 0) << c.name;
        ASSERT_EQ(amixer_set(loopback_card, c.name, c.value), 0) << c.name;
        position = 0;
        ASSERT_EQ(open(mux_with(std::string("sel { name \"") + c.name + "\" card 1 }")), 0)
            << c.name;
        EXPECT_EQ(binding_now(), 1) << c.name;
        EXPECT_TRUE(log_at(LOG_ERR).empty()) << c.name << ": " << log_at(LOG_ERR)[0];
    }
    ASSERT_EQ(make_element(loopback_card, "Bytes Select", SND_CTL_ELEM_TYPE_BYTES), 0);
    EXPECT_EQ(open(mux_with("sel { name \"Bytes Select\" card 1 }")), -EINVAL);
    EXPECT_EQ(log_at(LOG_ERR), std::vector<std::string>{
                                   "Control Bytes Select is a BYTES element: a selector must be an "
                                   "integer, enumerated or boolean element"});
}

/* On the first use after boot two recorders (or a sound server and an application) open
 * together and both find the element missing: the one whose creation loses the race uses the
 * element the other made. */
TEST_F(Card, OpensRacingToCreateTheElementAllSucceed) {
    constexpr int processes = 8, rounds = 6;
    for (int round = 0; round < rounds; ++round) {
        const std::string name = "Race" + std::to_string(round) + " Select";
        int barrier[2];
        ASSERT_EQ(pipe(barrier), 0);
        std::vector<pid_t> children;
        for (int k = 0; k < processes; ++k) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(barrier[1]);
                char released;
                (void)!read(barrier[0], &released, 1); /* returns at the parent's close */
                test_pcm racer;
                _exit(racer.open(mux_with("sel { name \"" + name + "\" card 1 }")) == 0 ? 0 : 1);
            }
            children.push_back(child);
        }
        close(barrier[0]);
        close(barrier[1]);
        int failed = 0;
        for (pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
            failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        }
        EXPECT_EQ(failed, 0) << name;
        EXPECT_EQ(elements_named(loopback_card, name), 1u) << name;
        const element e = inspect(loopback_card, name);
        EXPECT_FALSE(e.locked) << name;
        EXPECT_EQ(e.min, 0) << name;
        EXPECT_EQ(e.max, 2) << name;
    }
}

/* The open that loses the race (made certain here: the rival creates the element between
 * this open's look-up and its add) uses the element as the rival left it, and follows it. */
TEST_F(Card, AnOpenThatLosesTheRaceToCreateTheElementFollowsIt) {
    rival = {"Lost Race Select", 1};
    ASSERT_EQ(open(mux_with("sel { name \"Lost Race Select\" card 1 }")), 0);
    EXPECT_TRUE(rival.name.empty()) << "the module made no element";
    EXPECT_TRUE(
        log_has(LOG_DEBUG, "Control Lost Race Select was created meanwhile by another client"));
    EXPECT_TRUE(log_at(LOG_ERR).empty());
    EXPECT_EQ(elements_named(loopback_card, "Lost Race Select"), 1u);
    const element e = inspect(loopback_card, "Lost Race Select");
    EXPECT_FALSE(e.locked);
    EXPECT_EQ(e.value0(), 1) << "the rival's value stays";
    EXPECT_EQ(binding_now(), 1);
    ASSERT_EQ(amixer_set(loopback_card, "Lost Race Select", "2"), 0);
    EXPECT_EQ(binding_now(), 2);
    ASSERT_EQ(amixer_set(loopback_card, "Lost Race Select", "0"), 0);
    EXPECT_EQ(binding_now(), 0);
}

TEST_F(Card, OneBindingGivesASelectorWhoseOnlyValueIsZero) {
    ASSERT_EQ(pcm.open("type mux_alsa_plugin\n" + source_slave +
                       "bindings { 0 { 0 { channel 0 } } } controls { s { name \"Lone Select\" "
                       "card 1 } }"),
              0);
    const element e = inspect(loopback_card, "Lone Select");
    EXPECT_EQ(e.min, 0);
    EXPECT_EQ(e.max, 0);
    snd_ctl_t *ctl = open_ctl(loopback_card);
    snd_ctl_elem_value_t *value;
    snd_ctl_elem_value_alloca(&value);
    snd_ctl_elem_id_t *id;
    snd_ctl_elem_id_alloca(&id);
    set_mixer_id(id, "Lone Select");
    snd_ctl_elem_value_set_id(value, id);
    snd_ctl_elem_value_set_integer(value, 0, 1);
    EXPECT_EQ(snd_ctl_elem_write(ctl, value), -EINVAL) << "the kernel refuses 1";
    snd_ctl_close(ctl);
}

} // namespace

namespace {

/* Plays frames whose two channels are related (right = 3 * left + 7, left counting up) into
 * the loopback's playback side until stopped, so that any captured frame shows whether it was
 * routed exactly and which way round. */
class loopback_player {
  public:
    loopback_player() {
        if (snd_pcm_open(&pcm, "hw:Loopback,0,0", SND_PCM_STREAM_PLAYBACK, 0) < 0) {
            pcm = nullptr;
            return;
        }
        capture_params p;
        p.period = 1024;
        p.periods = 16; /* 341 ms: a guest held off for a while still plays on */
        if (set_params(pcm, p) < 0)
            return;
        thread = std::thread([this] { play(); });
    }
    ~loopback_player() {
        stop = true;
        if (thread.joinable())
            thread.join();
        if (pcm != nullptr)
            snd_pcm_close(pcm);
    }
    bool running() const { return thread.joinable(); }
    /* Times the player fell behind its buffer: the card then plays silence and the frames
     * go on from where the player is, so the captured sequence has a gap. */
    unsigned underruns() const { return underrun_count; }
    static int16_t right_of(int16_t left) { return static_cast<int16_t>(3 * left + 7); }

  private:
    void play() {
        std::vector<int16_t> frames(2 * 512);
        uint16_t n = 1;
        while (!stop) {
            for (size_t f = 0; f < 512; ++f, ++n) {
                frames[2 * f] = static_cast<int16_t>(n == 0 ? ++n : n);
                frames[2 * f + 1] = right_of(frames[2 * f]);
            }
            if (snd_pcm_writei(pcm, frames.data(), 512) < 0) {
                ++underrun_count;
                snd_pcm_prepare(pcm);
            }
        }
    }
    snd_pcm_t *pcm = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<unsigned> underrun_count{0};
};

/* Counts the frames (after the leading silence) that are the player's frames with the channels
 * swapped, and those that are anything else. */
std::pair<size_t, size_t> swapped_frames(const std::vector<int16_t> &frames) {
    size_t exact = 0, wrong = 0;
    bool started = false;
    for (size_t f = 0; f + 1 < frames.size(); f += 2) {
        started |= frames[f] != 0 || frames[f + 1] != 0;
        if (!started)
            continue;
        (frames[f] == loopback_player::right_of(frames[f + 1]) ? exact : wrong)++;
    }
    return {exact, wrong};
}

const std::string swapping_mux = "type mux_alsa_plugin\n"
                                 "slave { pcm { type hw card 1 device 1 subdevice 0 } }\n"
                                 "bindings { 0 { 0 { channel 0 } 1 { channel 1 } } "
                                 "1 { 0 { channel 1 } 1 { channel 0 } } }\n"
                                 "controls { sel { name \"Stall Select\" card 1 } }\n";

} // namespace

/* An application that stalls past its buffer, recovers and reads on gets the same binding's
 * exact routing after the gap: the re-prepare does not reset the selection. */
TEST_F(Card, AfterAnOverrunAndRecoverTheBindingInForceRoutesExactly) {
    loopback_player player;
    ASSERT_TRUE(player.running());
    capture_params p;
    p.period = 1024;
    ASSERT_EQ(pcm.open(swapping_mux), 0);
    ASSERT_EQ(set_params(pcm.pcm, p), 0);
    ASSERT_EQ(amixer_set(loopback_card, "Stall Select", "1"), 0);
    std::vector<int16_t> before, after;
    ASSERT_EQ(read_frames(pcm.pcm, p, 8192, before, 1024), 0);
    usleep(300 * 1000); /* the buffer holds 85 ms */
    std::vector<int16_t> chunk(2 * 1024);
    snd_pcm_sframes_t got = snd_pcm_readi(pcm.pcm, chunk.data(), 1024);
    ASSERT_EQ(got, -EPIPE) << "the stall did not overrun";
    ASSERT_EQ(snd_pcm_recover(pcm.pcm, static_cast<int>(got), 1), 0);
    ASSERT_EQ(read_frames(pcm.pcm, p, 8192, after, 1024), 0);
    const auto [exact_before, wrong_before] = swapped_frames(before);
    const auto [exact_after, wrong_after] = swapped_frames(after);
    EXPECT_GT(exact_before, 2048u);
    EXPECT_EQ(wrong_before, 0u);
    EXPECT_EQ(exact_after, 8192u);
    EXPECT_EQ(wrong_after, 0u);
}

/* With crossfade_ms 20, switches made by amixer while recording: every frame is exactly one
 * binding's routing of the player's frame, or, during a fade of at most 960 frames, lies
 * between the two bindings' values on every channel (the property of a linear blend). The
 * player's left channel counts, so each captured frame's slave frame is known. */
TEST_F(Card, SwitchesWithACrossfadeBlendBetweenTheBindings) {
    loopback_player player;
    ASSERT_TRUE(player.running());
    const std::string fading_mux = "type mux_alsa_plugin crossfade_ms 20\n"
                                   "slave { pcm { type hw card 1 device 1 subdevice 0 } }\n"
                                   "bindings { 0 { 0 { channel 0 } 1 { channel 1 } } "
                                   "1 { 0 { channel 1 } 1 { channel 0 } } }\n"
                                   "controls { sel { name \"Fade Select\" card 1 } }\n";
    capture_params p;
    p.period = 1024;
    p.periods = 8;
    ASSERT_EQ(pcm.open(fading_mux), 0);
    ASSERT_EQ(set_params(pcm.pcm, p), 0);
    /* Four switches, each after another 250 ms of audio has been read (however slow the
     * machine), and 250 ms more after the last. */
    constexpr size_t apart = 12000;
    constexpr int switches = 4;
    std::atomic<size_t> frames_read{0};
    std::atomic<bool> switched{false};
    std::thread switcher([&] {
        for (int k = 1; k <= switches; ++k) {
            while (frames_read < k * apart)
                usleep(10 * 1000);
            amixer_set(loopback_card, "Fade Select", std::to_string(k % 2));
        }
        switched = true;
    });
    std::vector<int16_t> frames, chunk(2 * 1024);
    int err = 0;
    while (err == 0 && !(switched && frames_read >= (switches + 1) * apart) &&
           frames_read < 40 * apart) {
        const snd_pcm_sframes_t got = snd_pcm_readi(pcm.pcm, chunk.data(), 1024);
        if (got < 0) {
            err = static_cast<int>(got);
            break;
        }
        frames.insert(frames.end(), chunk.begin(), chunk.begin() + 2 * got);
        frames_read += static_cast<size_t>(got);
    }
    frames_read = 40 * apart; /* releases a switcher still waiting */
    switcher.join();
    ASSERT_EQ(err, 0) << snd_strerror(err);
    ASSERT_TRUE(switched.load());

    auto right_of = loopback_player::right_of;
    size_t n = frames.size() / 2;
    /* The next frame at or after `from` that is one binding's routing of some player frame. */
    auto next_exact = [&](size_t from) {
        while (from < n && frames[2 * from + 1] != right_of(frames[2 * from]) &&
               frames[2 * from] != right_of(frames[2 * from + 1]))
            ++from;
        return from;
    };
    auto left_of = [&](size_t at) {
        return static_cast<uint16_t>(
            frames[2 * at + 1] == right_of(frames[2 * at]) ? frames[2 * at] : frames[2 * at + 1]);
    };
    size_t f = next_exact(0); /* past the leading silence, and the frames before the first */
    ASSERT_LT(f, n);
    uint16_t left = left_of(f);
    size_t fades = 0, run = 0, longest = 0, exact = 0, gaps = 0;
    const bool player_fell_behind = player.underruns() > 0;
    for (; f < n; ++f, left = static_cast<uint16_t>(left % 65535 + 1)) {
        const int16_t l = static_cast<int16_t>(left), r = right_of(l);
        const int16_t a = frames[2 * f], b = frames[2 * f + 1];
        if ((a == l && b == r) || (a == r && b == l)) {
            ++exact;
            run = 0;
            continue;
        }
        const bool blend = std::min(l, r) <= a && a <= std::max(l, r) && std::min(l, r) <= b &&
                           b <= std::max(l, r);
        if (!blend && player_fell_behind && run == 0 && gaps < 4) {
            f = next_exact(f);
            if (f == n)
                break;
            left = left_of(f);
            ++exact;
            ++gaps;
            continue;
        }
        ASSERT_TRUE(blend) << "frame " << f << " (" << a << ", " << b << ") is no blend of (" << l
                           << ", " << r << ")"
                           << (player_fell_behind ? " (the player fell behind)" : "");
        fades += run == 0;
        longest = std::max(longest, ++run);
    }
    EXPECT_GE(fades, static_cast<size_t>(switches)) << "a switch made no fade";
    EXPECT_LE(longest, 960u);
    EXPECT_GT(longest, 900u) << "a fade is 960 frames, a few of which may equal one binding";
    EXPECT_GT(exact, 48000u);
}

namespace {

/* An arecord of its own through a mux PCM defined in a file of the system's configuration plus
 * `definition` (as pcm.NAME), writing raw frames to `path`. */
pid_t start_arecord(const std::string &name, const std::string &definition, unsigned channels,
                    size_t frames, const std::string &path) {
    const std::string config = "/tmp/" + name + ".conf";
    const std::string system_config = "/usr/share/alsa/alsa.conf";
    FILE *in = fopen(system_config.c_str(), "r"), *out = fopen(config.c_str(), "w");
    if (in == nullptr || out == nullptr)
        return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), in)) > 0)
        fwrite(buffer, 1, n, out);
    fclose(in);
    fprintf(out, "pcm_type.mux_alsa_plugin { lib \"%s\" }\npcm.%s {\n%s}\n", MUX_MODULE_PATH,
            name.c_str(), definition.c_str());
    fclose(out);
    unlink(path.c_str());
    const pid_t child = fork();
    if (child == 0) {
        setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
        const std::string c = std::to_string(channels), s = std::to_string(frames);
        execlp("arecord", "arecord", "-q", "-D", name.c_str(), "-f", "S16_LE", "-c", c.c_str(),
               "-r", "48000", "-t", "raw", "--period-size=1024", "--buffer-size=8192", "-s",
               s.c_str(), path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return child;
}

/* Waits until the file holds `bytes` bytes (however slow the machine, within a minute). */
bool grown_to(const std::string &path, off_t bytes) {
    for (int waited = 0; waited < 600; ++waited) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && st.st_size >= bytes)
            return true;
        usleep(100 * 1000);
    }
    return false;
}

} // namespace

/* The selector replaced by elements of other kinds and sizes while arecord records from the
 * loopback: the recording never stops, every frame is one binding's routing of the played
 * frame, and the bindings follow each other as the elements that can select say. */
TEST_F(Card, ASelectorReplacedWhileArecordRunsIsFollowedAndTheAudioGoesOn) {
    loopback_player player;
    ASSERT_TRUE(player.running());
    const std::string definition =
        "type mux_alsa_plugin\nslave { pcm { type hw card 1 device 1 subdevice 0 } }\n"
        "bindings { 0 { 0 { channel 0 } 1 { channel 1 } } 1 { 0 { channel 1 } 1 { channel 0 } } "
        "2 { 0 { channel 0 } 1 { channel 0 } } }\n"
        "controls { sel { name \"Arecord Select\" card 1 } }\n";
    const std::string path = "/tmp/mux-replaced.raw";
    constexpr size_t half_second = 24000, frames = 18 * half_second;
    const pid_t recorder = start_arecord("mux_replaced", definition, 2, frames, path);
    ASSERT_GT(recorder, 0);
    /* A new element holds its lowest value until amixer writes; the steps are such that this
     * value is the binding already in force or the one written. */
    const struct {
        snd_ctl_elem_type_t type; /* SND_CTL_ELEM_TYPE_NONE: the value alone is written */
        unsigned members;
        long min, max;
        const char *value;
    } steps[] = {
        {SND_CTL_ELEM_TYPE_NONE, 0, 0, 0, "1"},
        {SND_CTL_ELEM_TYPE_ENUMERATED, 1, 0, 1, "A"}, /* two items for three bindings */
        {SND_CTL_ELEM_TYPE_BOOLEAN, 1, 0, 0, "on"},
        {SND_CTL_ELEM_TYPE_BYTES, 2, 0, 0, nullptr}, /* holds no number: binding 1 stays */
        {SND_CTL_ELEM_TYPE_INTEGER, 2, 2, 9, "2,2"},
        {SND_CTL_ELEM_TYPE_NONE, 0, 0, 0, "7,7"}, /* names no binding: 2 stays */
        {SND_CTL_ELEM_TYPE_INTEGER64, 1, 0, 9, "0"},
    };
    const std::vector<int> expected = {0, 1, 0, 1, 2, 0};
    off_t bytes = 4 * half_second;
    for (const auto &step : steps) {
        ASSERT_TRUE(grown_to(path, bytes += 4 * 2 * half_second)) << "the recording stopped";
        if (step.type != SND_CTL_ELEM_TYPE_NONE) {
            ASSERT_EQ(remove_element(loopback_card, "Arecord Select"), 0);
            ASSERT_EQ(make_element(loopback_card, "Arecord Select", step.type, step.members,
                                   step.min, step.max),
                      0);
        }
        if (step.value != nullptr) {
            ASSERT_EQ(amixer_set(loopback_card, "Arecord Select", step.value), 0) << step.value;
        }
    }
    int status = -1;
    ASSERT_EQ(waitpid(recorder, &status, 0), recorder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "arecord: " << status;
    std::vector<int16_t> out(2 * frames);
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fread(out.data(), sizeof(int16_t), out.size(), f), out.size()) << "frames missing";
    fclose(f);
    /* Silence (before the player's first frame, or where the emulated guest's player fell
     * behind) says nothing; every other frame is one binding's. */
    std::vector<int> seen;
    size_t other = 0;
    auto right_of = loopback_player::right_of;
    for (size_t k = 0; k < frames; ++k) {
        const int16_t a = out[2 * k], b = out[2 * k + 1];
        if (a == 0 && b == 0)
            continue;
        const int which = b == right_of(a) ? 0 : a == right_of(b) ? 1 : a == b ? 2 : -1;
        if (which < 0) {
            ++other;
            continue;
        }
        if (seen.empty() || seen.back() != which)
            seen.push_back(which);
    }
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(seen, expected);
    unlink(path.c_str());
}

namespace {

/* What a program prints, as a string. */
std::string output_of(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), p) != nullptr)
        out += buffer;
    pclose(p);
    return out;
}

uint32_t multiplier_of(int tenths) {
    static gain_table *table = plugin_gain_new_gain_table(-90, 90);
    return plugin_gain_tenthdB_to_multiplier(table, tenths);
}

/* Three outputs over the test source's two channels: +3 dB, -3 dB and a 0 dB copy; trims within
 * -12..+6 dB. */
const std::string trimmed_mux = "type mux_alsa_plugin min_dB -12 max_dB 6\n" + source_slave +
                                "bindings { 0 { 0 { channel 0 gain 3.0 } 1 { channel 1 gain "
                                "-3.0 } 2 { channel 0 } } }\n";
const int trimmed_gains[3] = {30, -30, 0};
const unsigned trimmed_sources[3] = {0, 1, 0};

/* The output sample of channel d for a slave frame with those trims. */
int16_t trimmed_sample(uint64_t frame, unsigned d, const std::array<int, 3> &trims) {
    const int gain = std::clamp(trimmed_gains[d] + trims[d], -120, 60);
    const int16_t x = pattern_sample<int16_t>(21, frame, trimmed_sources[d]);
    return gain == 0 ? x : model_scale<int16_t>(x, multiplier_of(gain));
}

class Controls : public Card {
  protected:
    capture_params three = [] {
        capture_params p;
        p.channels = 3;
        return p;
    }();
    /* Reads `frames` frames and counts those that are not exactly routed with the trims. */
    size_t frames_off(size_t frames, const std::array<int, 3> &trims) {
        std::vector<int16_t> out;
        EXPECT_EQ(read_frames(pcm.pcm, three, frames, out, 256), 0);
        size_t off = 0;
        for (size_t f = 0; f < frames; ++f, ++position)
            for (unsigned d = 0; d < 3; ++d)
                if (out[3 * f + d] != trimmed_sample(position, d, trims)) {
                    ++off;
                    break;
                }
        return off;
    }
};

TEST_F(Controls, AnEnumeratedSelectorHasTheBindingNamesAndSwitchesByNameWhileRecording) {
    ASSERT_EQ(open(mux_with("sel { name \"Named Select\" card 1 type \"enumerated\" }") +
                   "binding_names [ \"Left mic\" \"Right mic\" \"Muted\" ]\n"),
              0);
    element e = inspect(loopback_card, "Named Select");
    ASSERT_EQ(e.err, 0);
    EXPECT_EQ(e.type, SND_CTL_ELEM_TYPE_ENUMERATED);
    EXPECT_EQ(e.count, 2u);
    EXPECT_EQ(e.items, (std::vector<std::string>{"Left mic", "Right mic", "Muted"}));
    EXPECT_EQ(e.values, (std::vector<long>{0, 0}));
    EXPECT_FALSE(e.locked);
    EXPECT_EQ(binding_now(), 0);
    const std::pair<const char *, int> takes[] = {
        {"Right mic", 1}, {"Muted", 2}, {"Left mic", 0}, {"Right mic", 1}};
    for (const auto &[item, binding] : takes) {
        ASSERT_EQ(amixer_set(loopback_card, "Named Select", std::string("'") + item + "'"), 0);
        std::vector<int16_t> out;
        ASSERT_EQ(read_frames(pcm.pcm, params, 1024, out, 256), 0); /* the switch is in here */
        position += 1024;
        ASSERT_EQ(read_frames(pcm.pcm, params, 4096, out, 256), 0);
        const auto which = bindings_of(out, position);
        position += 4096;
        for (size_t f = 0; f < which.size(); ++f)
            ASSERT_EQ(which[f], binding) << item << ": frame " << f;
    }
    EXPECT_NE(output_of("amixer -c 1 cget name='Named Select'").find("Item #1 'Right mic'"),
              std::string::npos);
}

TEST_F(Controls, WithoutBindingNamesTheItemsAreNumbered) {
    ASSERT_EQ(open(mux_with("sel { name \"Numbered Enum Select\" card 1 type \"enumerated\" "
                            "count 1 }")),
              0);
    const element e = inspect(loopback_card, "Numbered Enum Select");
    EXPECT_EQ(e.type, SND_CTL_ELEM_TYPE_ENUMERATED);
    EXPECT_EQ(e.count, 1u);
    EXPECT_EQ(e.items, (std::vector<std::string>{"Binding 0", "Binding 1", "Binding 2"}));
    ASSERT_EQ(amixer_set(loopback_card, "Numbered Enum Select", "'Binding 2'"), 0);
    binding_now(2048);
    EXPECT_EQ(binding_now(), 2);
}

TEST_F(Controls, ATrimElementHasAMemberPerOutputTheRangeOfTheGainsAndADbScale) {
    ASSERT_EQ(pcm.open(trimmed_mux + "trim { name \"Mux Capture Volume\" card 1 }"), 0);
    const element e = inspect(loopback_card, "Mux Capture Volume");
    ASSERT_EQ(e.err, 0);
    EXPECT_EQ(e.type, SND_CTL_ELEM_TYPE_INTEGER);
    EXPECT_EQ(e.count, 3u);
    EXPECT_EQ(e.min, -120);
    EXPECT_EQ(e.max, 60);
    EXPECT_EQ(e.values, (std::vector<long>{0, 0, 0}));
    EXPECT_FALSE(e.locked);
    const std::string shown = output_of("amixer -c 1 cget name='Mux Capture Volume'");
    EXPECT_NE(shown.find("dBscale-min=-12.00dB,step=0.10dB,mute=0"), std::string::npos) << shown;
    EXPECT_NE(shown.find("values=3,min=-120,max=60,step=1"), std::string::npos) << shown;
    /* amixer's simple mixer (as alsamixer) sees the capture volume of "Mux" in dB and sets it so.
     */
    const std::string simple = output_of("amixer -c 1 sget Mux");
    EXPECT_NE(simple.find("Capabilities: cvolume"), std::string::npos) << simple;
    EXPECT_NE(simple.find("[0.00dB]"), std::string::npos) << simple;
    ASSERT_EQ(std::system("amixer -q -c 1 sset Mux 3dB,-2.5dB,0dB >/dev/null 2>&1"), 0);
    EXPECT_EQ(inspect(loopback_card, "Mux Capture Volume").values, (std::vector<long>{30, -25, 0}))
        << output_of("amixer -c 1 sget Mux");
}

TEST_F(Controls, TrimsSetWhileRecordingChangeEachOutputsGainExactly) {
    ASSERT_EQ(pcm.open(trimmed_mux + "trim { name \"Live Capture Volume\" card 1 }"), 0);
    ASSERT_EQ(set_params(pcm.pcm, three), 0);
    EXPECT_EQ(frames_off(4096, {0, 0, 0}), 0u);
    /* Positive and negative, clamped at +6 and -12 dB, a trimmed copy and back to the copy. */
    const std::pair<const char *, std::array<int, 3>> settings[] = {
        {"25,-40,30", {25, -40, 30}},
        {"60,-120,-1", {60, -120, -1}},
        {"1,60,-120", {1, 60, -120}},
        {"0,0,0", {0, 0, 0}},
    };
    for (const auto &[values, trims] : settings) {
        ASSERT_EQ(amixer_set(loopback_card, "Live Capture Volume", values), 0) << values;
        frames_off(1024, trims); /* the change is in here */
        EXPECT_EQ(frames_off(4096, trims), 0u) << values;
    }
}

/* With crossfade_ms 20 a trim change blends the old gains into the new over exactly 960
 * frames, as a linear fade from the frame where it starts, and is exact after. */
TEST_F(Controls, ATrimChangeWithACrossfadeBlendsBetweenTheTwoGainSets) {
    ASSERT_EQ(
        pcm.open(trimmed_mux + "crossfade_ms 20 trim { name \"Fade Capture Volume\" card 1 }"), 0);
    ASSERT_EQ(set_params(pcm.pcm, three), 0);
    EXPECT_EQ(frames_off(2048, {0, 0, 0}), 0u);
    const std::array<int, 3> before = {0, 0, 0}, after = {30, -60, 20};
    ASSERT_EQ(amixer_set(loopback_card, "Fade Capture Volume", "30,-60,20"), 0);
    std::vector<int16_t> out;
    ASSERT_EQ(read_frames(pcm.pcm, three, 8192, out, 256), 0);
    const size_t first = position;
    auto exact = [&](size_t f, const std::array<int, 3> &trims) {
        for (unsigned d = 0; d < 3; ++d)
            if (out[3 * f + d] != trimmed_sample(first + f, d, trims))
                return false;
        return true;
    };
    size_t changed = 0;
    while (changed < 8192 && exact(changed, before))
        ++changed;
    ASSERT_LT(changed, 4096u) << "the trims made no change";
    /* The fade starts at a block's first frame at most 960 frames before the first frame
     * that differs; from there each frame is the linear blend of the two routings. */
    auto blended_from = [&](size_t start) {
        if (start + 960 > 8192)
            return false;
        for (size_t k = 0; k < 960; ++k)
            for (unsigned d = 0; d < 3; ++d) {
                const int64_t w = (static_cast<int64_t>(k + 1) * 65536) / 961;
                const int64_t sum = trimmed_sample(first + start + k, d, before) * (65536 - w) +
                                    trimmed_sample(first + start + k, d, after) * w;
                const int64_t y = sum >= 0 ? sum / 65536 : -((-sum + 65535) / 65536);
                if (out[3 * (start + k) + d] != std::clamp<int64_t>(y, INT16_MIN, INT16_MAX))
                    return false;
            }
        return true;
    };
    size_t start = changed + 1;
    bool found = false;
    while (start-- > 0 && start + 960 >= changed)
        if ((found = blended_from(start)))
            break;
    ASSERT_TRUE(found) << "no linear fade of 960 frames before frame " << changed;
    for (size_t f = start + 960; f < 8192; ++f)
        ASSERT_TRUE(exact(f, after)) << "frame " << f << " after the fade";
}

TEST_F(Controls, TrimNamesMustEndInVolumeAndExistingElementsMustFit) {
    for (const char *name : {"Mux volume", "MuxVolume", "Volume Mux", "Mux Select"}) {
        EXPECT_EQ(pcm.open(trimmed_mux + "trim { name \"" + name + "\" card 1 }"), -ENOENT) << name;
        EXPECT_TRUE(log_has(LOG_ERR, std::string("Unknown control ") + name +
                                         " for plugin Tovren ALSA mux plugin"));
        EXPECT_EQ(inspect(loopback_card, name).err, -ENOENT) << name;
        clear_log();
    }
    ASSERT_EQ(make_element(loopback_card, "Short Volume", SND_CTL_ELEM_TYPE_INTEGER), 0);
    ASSERT_EQ(make_element(loopback_card, "Switch Volume", SND_CTL_ELEM_TYPE_BOOLEAN), 0);
    EXPECT_EQ(pcm.open(trimmed_mux + "trim { name \"Short Volume\" card 1 }"), -EINVAL);
    EXPECT_EQ(log_at(LOG_ERR),
              std::vector<std::string>{"Control Short Volume is a INTEGER element of 2 members: a "
                                       "trim must be an integer element of at least 3 members, one "
                                       "per output channel"});
    clear_log();
    EXPECT_EQ(pcm.open(trimmed_mux + "trim { name \"Switch Volume\" card 1 }"), -EINVAL);
    EXPECT_EQ(log_at(LOG_ERR),
              std::vector<std::string>{"Control Switch Volume is a BOOLEAN element of 2 members: a "
                                       "trim must be an integer element of at least 3 members, one "
                                       "per output channel"});
    /* A wider element of another range is used as it is; its trims are clamped. */
    ASSERT_EQ(make_element(loopback_card, "Wide Capture Volume", SND_CTL_ELEM_TYPE_INTEGER, 4,
                           -1000, 1000),
              0);
    ASSERT_EQ(amixer_set(loopback_card, "Wide Capture Volume", "500,-500,0,9"), 0);
    clear_log();
    ASSERT_EQ(pcm.open(trimmed_mux + "trim { name \"Wide Capture Volume\" card 1 }"), 0);
    EXPECT_TRUE(log_at(LOG_ERR).empty());
    ASSERT_EQ(set_params(pcm.pcm, three), 0);
    position = 0;
    EXPECT_EQ(frames_off(2048, {500, -500, 0}), 0u);
}

/* A trim element that goes away keeps the trims in force; one made again by anyone (here with
 * other trims) is followed from the next block on. */
TEST_F(Controls, ARemovedTrimElementKeepsTheTrimsAndIsFollowedOnceItIsBack) {
    ASSERT_EQ(pcm.open(trimmed_mux + "trim { name \"Gone Capture Volume\" card 1 }"), 0);
    ASSERT_EQ(set_params(pcm.pcm, three), 0);
    ASSERT_EQ(amixer_set(loopback_card, "Gone Capture Volume", "20,-20,10"), 0);
    frames_off(1024, {20, -20, 10});
    EXPECT_EQ(frames_off(2048, {20, -20, 10}), 0u);
    ASSERT_EQ(remove_element(loopback_card, "Gone Capture Volume"), 0);
    EXPECT_EQ(frames_off(4096, {20, -20, 10}), 0u);
    EXPECT_EQ(log_at(LOG_ERR),
              std::vector<std::string>{
                  "Unable to read value for Gone Capture Volume: No such file or directory"});
    ASSERT_EQ(
        make_element(loopback_card, "Gone Capture Volume", SND_CTL_ELEM_TYPE_INTEGER, 3, -120, 60),
        0);
    ASSERT_EQ(amixer_set(loopback_card, "Gone Capture Volume", "5,5,5"), 0);
    frames_off(1024, {5, 5, 5});
    EXPECT_EQ(frames_off(2048, {5, 5, 5}), 0u);
    EXPECT_TRUE(log_has(LOG_NOTICE, "The value of Gone Capture Volume can be read again"));
}

/* A trim element made again with other members: too few for every output keeps the trims in
 * force (never a member read that the element lacks); more, of another range, is followed with
 * its trims clamped to the gains' range. */
TEST_F(Controls, ATrimReplacedByOneOfOtherMembersIsFollowedWhenItHoldsEveryOutput) {
    ASSERT_EQ(pcm.open(trimmed_mux + "trim { name \"Swap Capture Volume\" card 1 }"), 0);
    ASSERT_EQ(set_params(pcm.pcm, three), 0);
    ASSERT_EQ(amixer_set(loopback_card, "Swap Capture Volume", "20,-20,10"), 0);
    frames_off(1024, {20, -20, 10});
    EXPECT_EQ(frames_off(2048, {20, -20, 10}), 0u);
    const struct {
        unsigned members;
        long min, max;
        const char *values;
        std::array<int, 3> trims; /* in force afterwards */
    } replacements[] = {
        {2, -120, 60, "30,30", {20, -20, 10}},
        {4, -1000, 1000, "500,-500,-30,9", {500, -500, -30}},
        {1, -120, 60, "0", {500, -500, -30}},
        {3, -120, 60, "5,6,7", {5, 6, 7}},
    };
    for (const auto &r : replacements) {
        ASSERT_EQ(remove_element(loopback_card, "Swap Capture Volume"), 0) << r.values;
        ASSERT_EQ(make_element(loopback_card, "Swap Capture Volume", SND_CTL_ELEM_TYPE_INTEGER,
                               r.members, r.min, r.max),
                  0)
            << r.values;
        ASSERT_EQ(amixer_set(loopback_card, "Swap Capture Volume", r.values), 0) << r.values;
        frames_off(1024, r.trims);
        EXPECT_EQ(frames_off(2048, r.trims), 0u) << r.values;
    }
    size_t returns = 0;
    for (const auto &line : log_at(LOG_NOTICE))
        returns += line == "The value of Swap Capture Volume can be read again";
    EXPECT_EQ(returns, 2u);
}

bool write_sysfs(const std::string &path, const char *text) {
    FILE *f = fopen(path.c_str(), "w");
    const bool ok = f != nullptr && fputs(text, f) >= 0;
    return f != nullptr && fclose(f) == 0 && ok;
}

/* The loopback card as after a boot: its driver unbound and bound again, which takes every
 * user element away (no handle on the card may be open). */
bool reload_loopback() {
    const std::string driver = "/sys/bus/platform/drivers/snd_aloop/";
    return write_sysfs(driver + "unbind", "snd_aloop.0") &&
           write_sysfs(driver + "bind", "snd_aloop.0");
}

/* From a boot to the next: the first open creates both elements, alsactl store at shutdown and
 * alsactl restore at boot (as Debian runs them) bring them back with their names, ranges, dB
 * scale and values, and the module then uses them as they are. (alsactl takes a card whose
 * element numbers have gaps, as the other tests leave them, for a changed card and restores
 * nothing: each boot here starts from a freshly bound card.) */
TEST_F(Controls, AlsactlStoreAndRestoreBringBothElementsBack) {
    ASSERT_TRUE(reload_loopback());
    const std::string definition =
        trimmed_mux +
        "controls { sel { name \"Kept Enum Select\" card 1 type \"enumerated\" } }\n" +
        "binding_names [ \"Mics\" ]\ntrim { name \"Kept Capture Volume\" card 1 }\n";
    ASSERT_EQ(pcm.open(definition), 0);
    ASSERT_EQ(amixer_set(loopback_card, "Kept Capture Volume", "25,-40,5"), 0);
    const std::string file = "/tmp/mux-controls.state";
    unlink(file.c_str());
    ASSERT_EQ(std::system(("alsactl -f " + file + " store 1").c_str()), 0);
    pcm.close();
    ASSERT_TRUE(reload_loopback());
    ASSERT_EQ(inspect(loopback_card, "Kept Enum Select").err, -ENOENT);
    ASSERT_EQ(inspect(loopback_card, "Kept Capture Volume").err, -ENOENT);
    const std::string restored = output_of("alsactl -f " + file + " restore 1 >" + file +
                                           ".log 2>&1; echo status=$?; cat " + file + ".log");
    ASSERT_NE(restored.find("status=0"), std::string::npos) << restored;

    const element selector = inspect(loopback_card, "Kept Enum Select");
    ASSERT_EQ(selector.err, 0);
    EXPECT_EQ(selector.type, SND_CTL_ELEM_TYPE_ENUMERATED);
    EXPECT_EQ(selector.items, std::vector<std::string>{"Mics"});
    EXPECT_EQ(selector.count, 2u);
    EXPECT_FALSE(selector.locked);
    const element trim = inspect(loopback_card, "Kept Capture Volume");
    ASSERT_EQ(trim.err, 0);
    EXPECT_EQ(trim.type, SND_CTL_ELEM_TYPE_INTEGER);
    EXPECT_EQ(trim.min, -120);
    EXPECT_EQ(trim.max, 60);
    EXPECT_EQ(trim.values, (std::vector<long>{25, -40, 5}));
    EXPECT_FALSE(trim.locked);
    EXPECT_NE(output_of("amixer -c 1 cget name='Kept Capture Volume'")
                  .find("dBscale-min=-12.00dB,step=0.10dB,mute=0"),
              std::string::npos);

    clear_log();
    ASSERT_EQ(pcm.open(definition), 0);
    EXPECT_EQ(creations(), 0u);
    ASSERT_EQ(set_params(pcm.pcm, three), 0);
    position = 0;
    EXPECT_EQ(frames_off(2048, {25, -40, 5}), 0u);
    unlink(file.c_str());
    unlink((file + ".log").c_str());
}

} // namespace

/* The card goes away while recording (its driver unbound, as on a USB unplug): the application
 * gets an error within seconds, never a crash or a hang. Defined last, so that it runs last:
 * it takes the loopback card down and brings it back. */
TEST_F(Card, ACardThatGoesAwayGivesTheApplicationAnError) {
    const char *device = "snd_aloop.0";
    const std::string driver = "/sys/bus/platform/drivers/snd_aloop/";
    ASSERT_EQ(access((driver + device).c_str(), F_OK), 0) << "no " << driver << device;
    ASSERT_EQ(pcm.open(swapping_mux), 0);
    capture_params p;
    p.period = 1024;
    ASSERT_EQ(set_params(pcm.pcm, p), 0);
    std::atomic<int> failure{0};
    std::thread reader([&] {
        std::vector<int16_t> chunk(2 * 1024);
        for (int k = 0; k < 2000 && failure == 0; ++k) {
            const snd_pcm_sframes_t got = snd_pcm_readi(pcm.pcm, chunk.data(), 1024);
            if (got < 0 && snd_pcm_recover(pcm.pcm, static_cast<int>(got), 1) < 0)
                failure = static_cast<int>(got);
        }
    });
    usleep(200 * 1000);
    auto write_sysfs = [](const std::string &path, const char *text) {
        FILE *f = fopen(path.c_str(), "w");
        const bool ok = f != nullptr && fputs(text, f) >= 0;
        return f != nullptr && fclose(f) == 0 && ok;
    };
    /* The driver's removal waits until every handle on the card is closed: it runs in a
     * thread of its own (a forked child would hold copies of the handles), and this one
     * closes the PCM once it has seen the error. */
    std::atomic<bool> unbound{false};
    std::thread unbinder([&] { unbound = write_sysfs(driver + "unbind", device); });
    for (int waited = 0; waited < 50 && failure == 0; ++waited)
        usleep(100 * 1000);
    const int seen = failure;
    failure = failure == 0 ? -1 : failure.load(); /* stops a reader that saw nothing */
    reader.join();
    pcm.close();
    unbinder.join();
    EXPECT_TRUE(unbound) << "unbind failed";
    EXPECT_TRUE(write_sysfs(driver + "bind", device));
    EXPECT_LT(seen, 0) << "no error within 5 s of the card going away";
}
