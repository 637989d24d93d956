// SPDX-License-Identifier: LGPL-2.1-or-later
/* A control interface for the demo, which has no sound card: one integer element, 0..max, whose
 * value lives in a small state file, so that every process that opens it (the recording
 * application's mux PCM and amixer) sees the same element, as they would on a card. Loaded
 * like any control plugin, through ctl_type.mux_demo_card; the demo points "hw" controls at it:
 *
 *     ctl.!hw { @args [ CARD ] @args.CARD { type string default "0" }
 *               type mux_demo_card state "/tmp/x/selector" name "Demo Select" max 1 }
 *
 * The card itself (element creation, locks, events) is tested on the kernel bench. */
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Implements an ALSA external control with one integer mixer element whose value is kept as text
// in a file. The entry point at the end reads the configuration, opens the file, fills a demo_card
// and registers it with snd_ctl_ext_create. From then on libasound calls in through card_callback
// to find the element, describe it, and read or write it. The value is not cached in memory: a
// read goes to the file, and so sees what another process wrote last. card_close releases the
// descriptors and the object.
struct demo_card {
    snd_ctl_ext_t ext;
    std::string name;
    long max;
    int state_fd;
};

demo_card *of(snd_ctl_ext_t *ext) {
    return static_cast<demo_card *>(ext->private_data);
}

// The key that card_find_elem hands out; with a single element the other callbacks need not look
// at it.
constexpr snd_ctl_ext_key_t the_element = 0;

void card_close(snd_ctl_ext_t *ext) {
    close(ext->poll_fd);
    close(of(ext)->state_fd);
    delete of(ext);
}

int card_elem_count(snd_ctl_ext_t *) {
    return 1;
}

int card_elem_list(snd_ctl_ext_t *ext, unsigned int offset, snd_ctl_elem_id_t *id) {
    if (offset != 0)
        return -EINVAL;
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, of(ext)->name.c_str());
    return 0;
}

snd_ctl_ext_key_t card_find_elem(snd_ctl_ext_t *ext, const snd_ctl_elem_id_t *id) {
    const bool ours = snd_ctl_elem_id_get_interface(id) == SND_CTL_ELEM_IFACE_MIXER &&
                      of(ext)->name == snd_ctl_elem_id_get_name(id) &&
                      snd_ctl_elem_id_get_index(id) == 0;
    // The || binds tighter than the ?:, so either a full match of interface, name and index 0, or
    // numid 1 alone, selects the element.
    return ours || snd_ctl_elem_id_get_numid(id) == 1 ? the_element : SND_CTL_EXT_KEY_NOT_FOUND;
}

int card_get_attribute(snd_ctl_ext_t *, snd_ctl_ext_key_t, int *type, unsigned int *acc,
                       unsigned int *count) {
    *type = SND_CTL_ELEM_TYPE_INTEGER;
    *acc = SND_CTL_EXT_ACCESS_READWRITE;
    *count = 1;
    return 0;
}

int card_get_integer_info(snd_ctl_ext_t *ext, snd_ctl_ext_key_t, long *imin, long *imax,
                          long *istep) {
    *imin = 0;
    *imax = of(ext)->max;
    *istep = 1;
    return 0;
}

/* The value as decimal text at the start of the state file; an empty file reads 0. */
int card_read_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t, long *value) {
    // Zeroed and read one byte short of its size, so the text is terminated for strtol whatever
    // the file holds.
    char text[32] = {};
    if (pread(of(ext)->state_fd, text, sizeof(text) - 1, 0) < 0)
        return -errno;
    *value = strtol(text, nullptr, 10);
    return 0;
}

int card_write_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value) {
    long old = 0;
    // A failed read is not reported here: old then stays 0 and only affects the changed/unchanged
    // result.
    card_read_integer(ext, key, &old);
    // Checked before the file is touched, so a refused value leaves the stored one as it was: with
    // max 1, writing 2 gives -EINVAL.
    if (*value < 0 || *value > of(ext)->max)
        return -EINVAL;
    char text[32];
    const int length = snprintf(text, sizeof(text), "%ld\n", *value);
    // Truncating first leaves no tail of a longer number: 5 written over "100\n" would otherwise
    // leave "5\n0\n". The explicit offset 0 makes the calls independent of the descriptor's file
    // position.
    if (ftruncate(of(ext)->state_fd, 0) < 0 || pwrite(of(ext)->state_fd, text, length, 0) < 0)
        return -errno;
    // 1 tells libasound that the value changed, 0 that it did not: going from 0 to 1 returns 1,
    // writing 1 again returns 0.
    return old != *value ? 1 : 0;
}

int card_read_event(snd_ctl_ext_t *, snd_ctl_elem_id_t *, unsigned int *) {
    return -EAGAIN;
}

void card_subscribe_events(snd_ctl_ext_t *, int) {}

// The accessors of the other value types stay null because card_get_attribute reports an integer
// element; free_key is null because the key is a constant that owns nothing.
const snd_ctl_ext_callback_t card_callback = {
    .close = card_close,
    .elem_count = card_elem_count,
    .elem_list = card_elem_list,
    .find_elem = card_find_elem,
    .free_key = nullptr,
    .get_attribute = card_get_attribute,
    .get_integer_info = card_get_integer_info,
    .get_integer64_info = nullptr,
    .get_enumerated_info = nullptr,
    .get_enumerated_name = nullptr,
    .read_integer = card_read_integer,
    .read_integer64 = nullptr,
    .read_enumerated = nullptr,
    .read_bytes = nullptr,
    .read_iec958 = nullptr,
    .write_integer = card_write_integer,
    .write_integer64 = nullptr,
    .write_enumerated = nullptr,
    .write_bytes = nullptr,
    .write_iec958 = nullptr,
    .subscribe_events = card_subscribe_events,
    .read_event = card_read_event,
    .poll_descriptors_count = nullptr,
    .poll_descriptors = nullptr,
    .poll_revents = nullptr,
};

} // namespace

extern "C" {
#pragma GCC visibility push(default)
SND_CTL_PLUGIN_DEFINE_FUNC(mux_demo_card) {
    (void)root;
    const char *state = nullptr, *element = "Demo Select";
    long max = 1;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0 || !strcmp(id, "type") || !strcmp(id, "comment") ||
            !strcmp(id, "card"))
            continue;
        // A key outside these three yields -EINVAL, so a misspelt field fails the open, just as a
        // value of the wrong type does.
        const int err = !strcmp(id, "state")  ? snd_config_get_string(n, &state)
                        : !strcmp(id, "name") ? snd_config_get_string(n, &element)
                        : !strcmp(id, "max")  ? snd_config_get_integer(n, &max)
                                              : -EINVAL;
        if (err < 0) {
            SNDERR("bad field %s", id);
            return -EINVAL;
        }
    }
    if (state == nullptr) {
        SNDERR("state must name the file that holds the value");
        return -EINVAL;
    }
    auto *card = new demo_card{};
    card->name = element;
    card->max = max;
    // A missing file is created empty, which card_read_integer reads as 0.
    card->state_fd = open(state, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (card->state_fd < 0) {
        // errno is saved first, since the report and the delete may overwrite it.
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
    // The counter starts at 0 and is not written, so a poll on this descriptor does not report it
    // readable.
    card->ext.poll_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); /* no events, ever */
    card->ext.callback = &card_callback;
    card->ext.private_data = card;
    const int err = snd_ctl_ext_create(&card->ext, name, mode);
    // No handle exists yet to close, so what card_close would release is released here by hand.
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
