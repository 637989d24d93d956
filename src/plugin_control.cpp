// SPDX-License-Identifier: LGPL-2.1-or-later
/* The user controls' entry points: the lists, the parsing of a control entry, and the loads and
 * the poll, which the element and poll code carry out. */
#include "plugin_control.h"
#include "diagnostics.h"

#include "card_link.h"
#include "control_element.h"
#include "control_entry.h"
#include "control_poll.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <span>

namespace {

/* The keys of a selector entry and of a trim entry. */
constexpr const char *selector_keys[] = {"name",   "card",      "iface", "interface", "index",
                                         "device", "subdevice", "count", "type",      "comment"};
// Nothing but the explanation of a refusal reads these two tables. The parser compares keys in its
// own chain of branches, so a key added there must be added here as well, or the suggestions and
// the printed key list will miss it.
constexpr const char *trim_keys[] = {"name",  "card",   "iface",     "interface",
                                     "index", "device", "subdevice", "comment"};

/* The last error of a control specification, for the explanation of the refusal. */
thread_local char parse_error_text[512];

/* Errors of one control specification go to libasound's error handler, all under the parser's
 * name, also when a helper of the parser finds them. */
__attribute__((format(printf, 2, 3))) void parse_error(int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // A message longer than the buffer is cut to 511 characters plus the terminator. The formatted
    // text stays in the buffer after the call, which is what lets explain_entry_error quote it
    // later on the same thread.
    vsnprintf(parse_error_text, sizeof(parse_error_text), format, args);
    va_end(args);
    // The finished text goes through "%s", because it may contain pieces of the configuration, and
    // a percent sign in a card name must not be read as a conversion.
    snd_lib_error(__FILE__, line, "plugin_control_parse_control_id", 0, "%s", parse_error_text);
}
#define PARSE_ERROR(...) parse_error(__LINE__, __VA_ARGS__)

// Takes a card as a number or as a string. A number is stored without checking that such a card
// exists, and leaves `card_name` alone; a string is resolved to its index at once and also kept in
// `card_name`. That pointer is borrowed from the node, so it is good only while the configuration
// node lives.
int parse_card(snd_config_t *node, const char *key, int *cardp, const char **card_name) {
    long card;
    if (snd_config_get_integer(node, &card) >= 0) {
        /* Saturated, not wrapped: a number beyond int names no card, a very negative one the
         * PCM's own card, as -1 does. */
        *cardp = card > INT_MAX ? INT_MAX : card < INT_MIN ? INT_MIN : static_cast<int>(card);
        return 0;
    }
    const char *text;
    int err = snd_config_get_string(node, &text);
    if (err < 0) {
        PARSE_ERROR("Invalid field %s", key);
        return err;
    }
    // On success the result is the card index itself, so it is stored and 0 is returned in its
    // place.
    err = snd_card_get_index(text);
    if (err < 0) {
        PARSE_ERROR("Cannot get index for %s", text);
        return err;
    }
    *cardp = err;
    *card_name = text;
    return 0;
}

int parse_integer_field(snd_config_t *node, const char *key, long *value) {
    int err = snd_config_get_integer(node, value);
    if (err < 0)
        PARSE_ERROR("field %s is not an integer", key);
    return err;
}

/* An element's index, device or subdevice: an unsigned 32-bit number in the kernel, checked
 * before it is narrowed so that no value wraps to another element. A negative device or
 * subdevice means 0; a negative index is refused like one beyond 32 bits. */
int parse_id_field(snd_config_t *node, const char *key, bool negative_is_zero, long *value) {
    // With `negative_is_zero`, as for device and subdevice, -1 becomes 0; without it, as for
    // index, -1 is refused. 4294967295 passes in both cases, while 4294967296, which would narrow
    // to 0 and name the first element, is refused.
    int err = parse_integer_field(node, key, value);
    if (err < 0)
        return err;
    if (*value < 0 && negative_is_zero)
        *value = 0;
    // The sign is tested first, so the conversion to unsigned long sees only non-negative values
    // and cannot change them.
    if (*value < 0 || static_cast<unsigned long>(*value) > UINT_MAX) {
        PARSE_ERROR("Invalid %s %ld", key, *value);
        return -EINVAL;
    }
    return 0;
}

int parse_selector_type(snd_config_t *node, bool *enumerated) {
    const char *text = NULL;
    // If the node holds no string, `text` stays NULL and the message below says so instead of
    // printing it.
    if (snd_config_get_string(node, &text) >= 0) {
        // Only these two words get past the test, so the first letter is enough to tell them
        // apart.
        if (strcmp(text, "integer") == 0 || strcmp(text, "enumerated") == 0) {
            *enumerated = text[0] == 'e';
            return 0;
        }
    }
    PARSE_ERROR("Invalid type %s: a selector is \"integer\" or \"enumerated\"",
                text != NULL ? text : "(not a string)");
    return -EINVAL;
}

} // namespace

// Builds its text from what the last parse on this thread left in parse_error_text, so it must run
// after the failed parse and before another one starts. There are three outcomes: an unknown key
// gets a suggestion or the list of keys, an empty buffer means a bad interface, and anything else
// is quoted as it stands.
void mux::explain_entry_error(snd_config_t *conf, bool selector) {
    const char *entry = NULL;
    if (snd_config_get_id(conf, &entry) < 0)
        entry = "(unnamed)";
    const char *kind = selector ? "controls" : "trim";
    const std::span<const char *const> keys = selector ? std::span<const char *const>(selector_keys)
                                                       : std::span<const char *const>(trim_keys);
    // Recognises an unknown key by the wording of the parser's own message: the prefix is 14
    // characters with its trailing space, so "Unknown field crad" yields "crad". Rewording that
    // message means changing this test and the offset too.
    const char *unknown =
        strncmp(parse_error_text, "Unknown field ", 14) == 0 ? parse_error_text + 14 : NULL;
    if (unknown == NULL) {
        if (parse_error_text[0] == '\0') /* only an interface has no message of its own */
            mux::explain("The %s entry %s: iface is not a control interface (MIXER, CARD, PCM, "
                         "RAWMIDI, TIMER, SEQUENCER, HWDEP)",
                         kind, entry);
        else
            mux::explain("The %s entry %s: %s", kind, entry, parse_error_text);
        return;
    }
    const char *nearest = mux::nearest_key(unknown, keys);
    if (nearest != NULL)
        mux::explain("The %s entry %s has no key \"%s\": did you mean \"%s\"?", kind, entry,
                     unknown, nearest);
    else
        mux::explain("The %s entry %s has no key \"%s\" (its keys: %s)", kind, entry, unknown,
                     mux::key_list(keys).c_str());
}

/* The keys follow softvol's control definition, plus "count" for the members of a new selector
 * and "type" for its kind; a trim entry (`selector` false) has neither. */
int mux::plugin_control_parse_control_id(snd_config_t *conf, snd_ctl_elem_id_t *ctl_id,
                                         bool selector, entry_keys *keys) {
    PLUGIN_CHECK(ctl_id && keys);
    // Cleared for each entry, so that a refusal without a message shows as an empty text and not
    // as the error of an earlier entry.
    parse_error_text[0] = '\0';
    if (snd_config_get_type(conf) != SND_CONFIG_TYPE_COMPOUND) {
        const char *id = NULL;
        snd_config_get_id(conf, &id);
        PARSE_ERROR("Control specification %s is not a compound", id != NULL ? id : "(unnamed)");
        return -EINVAL;
    }
    // These are the values of an entry that gives nothing but a name: the mixer interface, with
    // index, device and subdevice 0.
    int iface = SND_CTL_ELEM_IFACE_MIXER;
    const char *name = NULL;
    long index = 0, device = 0, subdevice = 0;
    *keys = entry_keys{};

    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        int err = 0;
        // Skipped before its value is looked at, so a comment may be of any type.
        if (strcmp(id, "comment") == 0)
            continue;
        if (strcmp(id, "card") == 0) {
            err = parse_card(n, id, &keys->card, &keys->card_name);
        } else if (strcmp(id, "iface") == 0 || strcmp(id, "interface") == 0) {
            // Success returns the interface number, not 0, so it is moved to `iface` and `err` is
            // reset. A failure adds no message here, which is the empty-text case of
            // explain_entry_error.
            err = snd_config_get_ctl_iface(n);
            if (err >= 0) {
                iface = err;
                err = 0;
            }
        } else if (strcmp(id, "name") == 0) {
            err = snd_config_get_string(n, &name);
            if (err < 0)
                PARSE_ERROR("field %s is not a string", id);
        } else if (strcmp(id, "index") == 0) {
            err = parse_id_field(n, id, false, &index);
        } else if (strcmp(id, "device") == 0) {
            err = parse_id_field(n, id, true, &device);
        } else if (strcmp(id, "subdevice") == 0) {
            // The next two branches need `selector`. In a trim entry "type" and "count" therefore
            // fall through to the last branch and are refused as unknown.
            err = parse_id_field(n, id, true, &subdevice);
        } else if (selector && strcmp(id, "type") == 0) {
            err = parse_selector_type(n, &keys->enumerated);
        } else if (selector && strcmp(id, "count") == 0) {
            long count;
            err = parse_integer_field(n, id, &count);
            // Only 1 and 2 are accepted. The value is checked as a long, before it is narrowed to
            // int.
            if (err >= 0 && (count < 1 || count > 2)) {
                PARSE_ERROR("Invalid count %ld", count);
                err = -EINVAL;
            }
            if (err >= 0)
                keys->count = static_cast<int>(count);
        } else {
            PARSE_ERROR("Unknown field %s", id);
            err = -EINVAL;
        }
        // The first bad key ends the parse. `ctl_id` is still untouched then, but `keys` may
        // already hold values from the keys before it.
        if (err < 0)
            return err;
    }
    if (name == NULL) {
        PARSE_ERROR("Missing control name");
        return -EINVAL;
    }
    // Written only once the whole entry has been accepted. The casts below lose nothing, as
    // parse_id_field has limited the three numbers to 0..UINT_MAX.
    snd_ctl_elem_id_set_interface(ctl_id, static_cast<snd_ctl_elem_iface_t>(iface));
    snd_ctl_elem_id_set_name(ctl_id, name);
    snd_ctl_elem_id_set_index(ctl_id, static_cast<unsigned int>(index));
    snd_ctl_elem_id_set_device(ctl_id, static_cast<unsigned int>(device));
    snd_ctl_elem_id_set_subdevice(ctl_id, static_cast<unsigned int>(subdevice));
    return 0;
}

using namespace mux;

extern "C" {

config_list plugin_control_new_config_list(void) {
    // An empty list is a single NULL, the terminator that the counting and freeing loops stop at.
    auto new_snd_config_list = static_cast<config_list>(calloc(1, sizeof(snd_config_t *)));
    PLUGIN_CHECK(new_snd_config_list != NULL);
    return new_snd_config_list;
}

config_list plugin_control_add_config(config_list configs, snd_config_t *config) {
    // Room for the old entries, the new one and the terminator: with 3 entries, 5 slots are
    // allocated, the copy goes to slot 3 and NULL to slot 4. The realloc may move the array, so
    // the caller's old pointer must not be used again.
    const uint32_t n = plugin_utils_n_elements(configs);
    configs = static_cast<config_list>(realloc(configs, (n + 2) * sizeof(snd_config_t *)));
    PLUGIN_CHECK(configs != NULL);
    snd_config_t *copy = NULL;
    /* Not inside the check itself: the copy must be made in every build. */
    const int copied = snd_config_copy(&copy, config);
    if (copied < 0)
        plugin_utils_fatal("snd_config_copy(&copy, config) >= 0", __FILE__, __LINE__, __func__);
    configs[n] = copy;
    configs[n + 1] = NULL;
    return configs;
}

void plugin_control_free_config_list(config_list configs) {
    if (configs == NULL)
        return;
    // The list owns its copies, so each is released before the array that holds the pointers.
    for (config_list c = configs; *c != NULL; ++c)
        snd_config_unref(*c);
    free(configs);
}

user_control_list plugin_control_new_user_control_list(void) {
    auto new_user_control_list =
        static_cast<user_control_list>(calloc(1, sizeof(struct user_control *)));
    PLUGIN_CHECK(new_user_control_list != NULL);
    return new_user_control_list;
}

void plugin_control_free_user_control_list(user_control_list user_controls) {
    if (user_controls == NULL)
        return;
    // Each record is freed along with the list, so a pointer to one must not outlive it.
    for (user_control_list uc = user_controls; *uc != NULL; ++uc)
        free_user_control(*uc);
    free(user_controls);
}

int plugin_control_load_user_controls(config_list control_configs, snd_pcm_t *pcm,
                                      user_control_list *user_controls, long *control_values,
                                      int n_control_values, const char *const *item_names) {
    PLUGIN_CHECK(control_configs);
    PLUGIN_CHECK(pcm);
    PLUGIN_CHECK(user_controls);
    PLUGIN_CHECK(control_values);
    // Records are appended one by one in configuration order. If an entry fails, those before it
    // stay in the caller's list, to be freed with it, while the failing record is freed when `uc`
    // goes out of scope.
    for (config_list c = control_configs; *c != NULL; ++c) {
        user_control_ptr uc(plugin_control_new_user_control());
        const int err =
            load_user_control(*c, pcm, uc.get(), control_values, n_control_values, item_names);
        if (err < 0)
            return err;
        // release() hands the record to the list, so that it has one owner at a time.
        plugin_control_add_user_control(user_controls, uc.release());
    }
    return 0;
}

int plugin_control_load_trim(snd_config_t *trim_config, snd_pcm_t *pcm,
                             user_control_list *user_controls, int32_t *trims, unsigned n_trims,
                             struct trim_range range) {
    PLUGIN_CHECK(trim_config && pcm && user_controls && trims);
    user_control_ptr uc(plugin_control_new_user_control());
    uc->type = USER_CONTROL_TRIM;
    uc->trims = trims;
    uc->n_trims = n_trims;
    entry_keys keys;
    bool exists = false;
    // The record's type, destination and member count are filled in before the lookup, and the
    // range before the check or creation, since those helpers are given the record itself.
    int err = find_element(trim_config, pcm, uc.get(), false, "Volume", &keys, &exists);
    if (err >= 0) {
        uc->card->recipe.min = range.min_tenthdB;
        uc->card->recipe.max = range.max_tenthdB;
    }
    // An element already on the card is checked and a missing one is created; a failed lookup does
    // neither and keeps its error.
    if (err >= 0)
        err = exists ? check_trim_element(uc.get()) : create_trim(uc.get(), range);
    if (err < 0)
        return err;
    // Reached only with a usable element. The record joins the list last, so on any earlier error
    // the caller's list is unchanged.
    read_the_element_looked_up(uc.get());
    log_trims(uc.get());
    plugin_control_add_user_control(user_controls, uc.release());
    return 0;
}

int plugin_control_read_user_control_values(user_control_list user_controls) {
    PLUGIN_CHECK(user_controls);
    return mux::read_user_controls(user_controls);
}
}
