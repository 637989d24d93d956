// SPDX-License-Identifier: LGPL-2.1-or-later
/* A control interface for the demo, which has no sound card: a selector element and, when
 * asked for, a trim element, whose values live in a small state file, so that every process
 * that opens it (the recording application's mux PCM and amixer) sees the same elements, as
 * they would on a card. Loaded like any control plugin, through ctl_type.mux_demo_card; the
 * demo points "hw" controls at it:
 *
 *     ctl.!hw { @args [ CARD ] @args.CARD { type string default "0" }
 *               type mux_demo_card state "/tmp/x/state" name "Demo Select" max 1
 *               items [ "Tone 100 Hz" "Tone 400 Hz" ]      # an enumerated selector
 *               trim "Demo Capture Volume" trim_count 1 trim_min -120 trim_max 60 }
 *
 * The selector is an integer element 0..max, or an enumerated one of the given items; the trim
 * element has trim_count integer members trim_min..trim_max in tenths of a dB, with the dB
 * scale that the module gives the trim elements it creates. The card itself (element creation,
 * locks, events) is tested on the kernel bench. */
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr snd_ctl_ext_key_t selector_key = 0, trim_key = 1;

struct demo_card {
    snd_ctl_ext_t ext;
    std::string name;
    long max;
    std::vector<std::string> items; /* an enumerated selector when not empty */
    std::string trim_name;          /* no trim element when empty */
    unsigned trim_count = 1;
    long trim_min = -120, trim_max = 60;
    int state_fd;
};

demo_card *of(snd_ctl_ext_t *ext) {
    return static_cast<demo_card *>(ext->private_data);
}

/* The state file holds the selector's value, then the trims, as decimal text on one line; an
 * empty file reads all 0. */
std::vector<long> read_state(demo_card *card) {
    std::vector<long> values(1 + card->trim_count, 0);
    char text[1024] = {};
    if (pread(card->state_fd, text, sizeof(text) - 1, 0) < 0)
        return values;
    std::istringstream in(text);
    for (long &value : values)
        if (!(in >> value))
            break;
    return values;
}

int write_state(demo_card *card, const std::vector<long> &values) {
    std::string text;
    for (long value : values)
        text += std::to_string(value) + " ";
    text += "\n";
    if (ftruncate(card->state_fd, 0) < 0 || pwrite(card->state_fd, text.data(), text.size(), 0) < 0)
        return -errno;
    return 0;
}

void card_close(snd_ctl_ext_t *ext) {
    close(ext->poll_fd);
    close(of(ext)->state_fd);
    delete of(ext);
}

int card_elem_count(snd_ctl_ext_t *ext) {
    return of(ext)->trim_name.empty() ? 1 : 2;
}

const std::string &name_of(demo_card *card, snd_ctl_ext_key_t key) {
    return key == trim_key ? card->trim_name : card->name;
}

int card_elem_list(snd_ctl_ext_t *ext, unsigned int offset, snd_ctl_elem_id_t *id) {
    if (offset >= static_cast<unsigned>(card_elem_count(ext)))
        return -EINVAL;
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, name_of(of(ext), offset).c_str());
    return 0;
}

snd_ctl_ext_key_t card_find_elem(snd_ctl_ext_t *ext, const snd_ctl_elem_id_t *id) {
    const unsigned numid = snd_ctl_elem_id_get_numid(id);
    if (numid >= 1 && numid <= static_cast<unsigned>(card_elem_count(ext)))
        return numid - 1;
    if (snd_ctl_elem_id_get_interface(id) != SND_CTL_ELEM_IFACE_MIXER ||
        snd_ctl_elem_id_get_index(id) != 0)
        return SND_CTL_EXT_KEY_NOT_FOUND;
    for (snd_ctl_ext_key_t key = 0; key < static_cast<unsigned>(card_elem_count(ext)); ++key)
        if (name_of(of(ext), key) == snd_ctl_elem_id_get_name(id))
            return key;
    return SND_CTL_EXT_KEY_NOT_FOUND;
}

int card_get_attribute(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, int *type, unsigned int *acc,
                       unsigned int *count) {
    demo_card *card = of(ext);
    *acc = SND_CTL_EXT_ACCESS_READWRITE;
    if (key == trim_key) {
        *type = SND_CTL_ELEM_TYPE_INTEGER;
        *acc |= SND_CTL_EXT_ACCESS_TLV_READ | SND_CTL_EXT_ACCESS_TLV_CALLBACK;
        *count = card->trim_count;
        return 0;
    }
    *type = card->items.empty() ? SND_CTL_ELEM_TYPE_INTEGER : SND_CTL_ELEM_TYPE_ENUMERATED;
    *count = 1;
    return 0;
}

int card_get_integer_info(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *imin, long *imax,
                          long *istep) {
    *imin = key == trim_key ? of(ext)->trim_min : 0;
    *imax = key == trim_key ? of(ext)->trim_max : of(ext)->max;
    *istep = 1;
    return 0;
}

int card_get_enumerated_info(snd_ctl_ext_t *ext, snd_ctl_ext_key_t, unsigned int *items) {
    *items = static_cast<unsigned>(of(ext)->items.size());
    return 0;
}

int card_get_enumerated_name(snd_ctl_ext_t *ext, snd_ctl_ext_key_t, unsigned int item, char *name,
                             size_t name_max_len) {
    if (item >= of(ext)->items.size())
        return -EINVAL;
    snprintf(name, name_max_len, "%s", of(ext)->items[item].c_str());
    return 0;
}

int card_read_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value) {
    const std::vector<long> state = read_state(of(ext));
    if (key == trim_key)
        std::copy(state.begin() + 1, state.end(), value);
    else
        *value = state[0];
    return 0;
}

int card_read_enumerated(snd_ctl_ext_t *ext, snd_ctl_ext_key_t, unsigned int *items) {
    *items = static_cast<unsigned>(read_state(of(ext))[0]);
    return 0;
}

/* 1 when a value changed, as a driver's put callback says. */
int card_write_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value) {
    demo_card *card = of(ext);
    std::vector<long> state = read_state(card);
    const std::vector<long> old = state;
    if (key == trim_key) {
        for (unsigned m = 0; m < card->trim_count; ++m) {
            if (value[m] < card->trim_min || value[m] > card->trim_max)
                return -EINVAL;
            state[1 + m] = value[m];
        }
    } else {
        if (*value < 0 || *value > card->max)
            return -EINVAL;
        state[0] = *value;
    }
    const int err = write_state(card, state);
    return err < 0 ? err : state != old ? 1 : 0;
}

int card_write_enumerated(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, unsigned int *items) {
    if (*items >= of(ext)->items.size())
        return -EINVAL;
    long value = static_cast<long>(*items);
    return card_write_integer(ext, key, &value);
}

/* The trim's dB scale: from trim_min in steps of 0.1 dB, in hundredths of a dB, no mute. */
int card_tlv(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, int op_flag, unsigned int,
             unsigned int *tlv, unsigned int tlv_size) {
    if (key != trim_key || op_flag != 0)
        return -ENXIO;
    const unsigned int scale[4] = {SND_CTL_TLVT_DB_SCALE, 2 * sizeof(unsigned int),
                                   static_cast<unsigned int>(of(ext)->trim_min * 10), 10};
    if (tlv_size < sizeof(scale))
        return -ENOMEM;
    memcpy(tlv, scale, sizeof(scale));
    return 0;
}

int card_read_event(snd_ctl_ext_t *, snd_ctl_elem_id_t *, unsigned int *) {
    return -EAGAIN;
}

void card_subscribe_events(snd_ctl_ext_t *, int) {}

const snd_ctl_ext_callback_t card_callback = {
    .close = card_close,
    .elem_count = card_elem_count,
    .elem_list = card_elem_list,
    .find_elem = card_find_elem,
    .free_key = nullptr,
    .get_attribute = card_get_attribute,
    .get_integer_info = card_get_integer_info,
    .get_integer64_info = nullptr,
    .get_enumerated_info = card_get_enumerated_info,
    .get_enumerated_name = card_get_enumerated_name,
    .read_integer = card_read_integer,
    .read_integer64 = nullptr,
    .read_enumerated = card_read_enumerated,
    .read_bytes = nullptr,
    .read_iec958 = nullptr,
    .write_integer = card_write_integer,
    .write_integer64 = nullptr,
    .write_enumerated = card_write_enumerated,
    .write_bytes = nullptr,
    .write_iec958 = nullptr,
    .subscribe_events = card_subscribe_events,
    .read_event = card_read_event,
    .poll_descriptors_count = nullptr,
    .poll_descriptors = nullptr,
    .poll_revents = nullptr,
};

int read_items(snd_config_t *node, std::vector<std::string> &items) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, node) {
        const char *item;
        if (snd_config_get_string(snd_config_iterator_entry(i), &item) < 0)
            return -EINVAL;
        items.emplace_back(item);
    }
    return items.empty() ? -EINVAL : 0;
}

int read_field(snd_config_t *n, const char *id, demo_card *card, const char **state) {
    const char *text = nullptr;
    long number = 0;
    int err = -EINVAL;
    if (!strcmp(id, "state")) {
        err = snd_config_get_string(n, state);
    } else if (!strcmp(id, "name") || !strcmp(id, "trim")) {
        if ((err = snd_config_get_string(n, &text)) >= 0)
            (id[0] == 'n' ? card->name : card->trim_name) = text;
    } else if (!strcmp(id, "items")) {
        err = read_items(n, card->items);
    } else if (!strcmp(id, "max") || !strcmp(id, "trim_count") || !strcmp(id, "trim_min") ||
               !strcmp(id, "trim_max")) {
        if ((err = snd_config_get_integer(n, &number)) >= 0) {
            if (!strcmp(id, "max"))
                card->max = number;
            else if (!strcmp(id, "trim_count"))
                card->trim_count = number >= 1 && number <= 32 ? static_cast<unsigned>(number) : 1;
            else if (!strcmp(id, "trim_min"))
                card->trim_min = number;
            else
                card->trim_max = number;
        }
    }
    return err;
}

} // namespace

extern "C" {
#pragma GCC visibility push(default)
SND_CTL_PLUGIN_DEFINE_FUNC(mux_demo_card) {
    (void)root;
    auto *card = new demo_card{};
    card->name = "Demo Select";
    card->max = 1;
    const char *state = nullptr;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0 || !strcmp(id, "type") || !strcmp(id, "comment") ||
            !strcmp(id, "card"))
            continue;
        if (read_field(n, id, card, &state) < 0) {
            SNDERR("bad field %s", id);
            delete card;
            return -EINVAL;
        }
    }
    if (!card->items.empty())
        card->max = static_cast<long>(card->items.size()) - 1;
    if (state == nullptr) {
        SNDERR("state must name the file that holds the values");
        delete card;
        return -EINVAL;
    }
    card->state_fd = open(state, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (card->state_fd < 0) {
        const int err = -errno;
        SNDERR("cannot open %s", state);
        delete card;
        return err;
    }
    card->ext.version = SND_CTL_EXT_VERSION;
    card->ext.card_idx = 0;
    strcpy(card->ext.id, "Demo");
    strcpy(card->ext.driver, "mux demo");
    strcpy(card->ext.name, "Demo card");
    strcpy(card->ext.longname, "A control for the mux demo, without a sound card");
    strcpy(card->ext.mixername, "Demo");
    card->ext.poll_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); /* no events, ever */
    card->ext.callback = &card_callback;
    card->ext.private_data = card;
    card->ext.tlv.c = card_tlv;
    const int err = snd_ctl_ext_create(&card->ext, name, mode);
    if (err < 0) {
        close(card->ext.poll_fd);
        close(card->state_fd);
        delete card;
        return err;
    }
    *handlep = card->ext.handle;
    return 0;
}
SND_CTL_PLUGIN_SYMBOL(mux_demo_card);
#pragma GCC visibility pop
}
