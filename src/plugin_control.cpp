// SPDX-License-Identifier: LGPL-2.1-or-later
#include "plugin_control.h"

#include "card_link.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>
#include <syslog.h>

namespace {

constexpr const char plugin_name[] = "Tovren ALSA mux plugin";

/* Errors of one control specification go to libasound's error handler, all under the parser's
 * name, also when a helper of the parser finds them. */
#define PARSE_ERROR(...)                                                                           \
    snd_lib_error(__FILE__, __LINE__, "plugin_control_parse_control_id", 0, __VA_ARGS__)

struct user_control *plugin_control_new_user_control() {
    auto *user_control = static_cast<struct user_control *>(calloc(1, sizeof(struct user_control)));
    PLUGIN_CHECK(user_control != NULL);
    return user_control;
}

void free_user_control(struct user_control *user_control) {
    if (user_control == NULL)
        return;
    snd_ctl_elem_info_free(user_control->elem_info);
    snd_ctl_elem_value_free(user_control->elem_value);
    snd_ctl_elem_id_free(user_control->ctl_id);
    if (user_control->ctl != NULL)
        snd_ctl_close(user_control->ctl);
    delete user_control->card;
    free(user_control);
}

struct user_control_deleter {
    void operator()(struct user_control *user_control) const { free_user_control(user_control); }
};
using user_control_ptr = std::unique_ptr<struct user_control, user_control_deleter>;

void plugin_control_add_user_control(user_control_list *list, struct user_control *user_control) {
    const uint32_t n = plugin_utils_n_elements(*list);
    auto user_controls =
        static_cast<user_control_list>(realloc(*list, (n + 2) * sizeof(struct user_control *)));
    PLUGIN_CHECK(user_controls != NULL);
    user_controls[n] = user_control;
    user_controls[n + 1] = NULL;
    *list = user_controls;
}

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
    int err = parse_integer_field(node, key, value);
    if (err < 0)
        return err;
    if (*value < 0 && negative_is_zero)
        *value = 0;
    if (*value < 0 || static_cast<unsigned long>(*value) > UINT_MAX) {
        PARSE_ERROR("Invalid %s %ld", key, *value);
        return -EINVAL;
    }
    return 0;
}

/* What an entry says beyond the element's id: how to make the element when it is missing. */
struct entry_keys {
    int card = -1;
    const char *card_name = NULL; /* the card as the entry names it, when by name */
    int count = 2;                /* members of a new selector */
    bool enumerated = false;      /* a new selector is enumerated, its items the binding names */
};

int parse_selector_type(snd_config_t *node, bool *enumerated) {
    const char *text = NULL;
    if (snd_config_get_string(node, &text) >= 0) {
        if (strcmp(text, "integer") == 0 || strcmp(text, "enumerated") == 0) {
            *enumerated = text[0] == 'e';
            return 0;
        }
    }
    PARSE_ERROR("Invalid type %s: a selector is \"integer\" or \"enumerated\"",
                text != NULL ? text : "(not a string)");
    return -EINVAL;
}

/* The keys follow softvol's control definition, plus "count" for the members of a new selector
 * and "type" for its kind; a trim entry (`selector` false) has neither. */
int plugin_control_parse_control_id(snd_config_t *conf, snd_ctl_elem_id_t *ctl_id, bool selector,
                                    entry_keys *keys) {
    PLUGIN_CHECK(ctl_id && keys);
    if (snd_config_get_type(conf) != SND_CONFIG_TYPE_COMPOUND) {
        const char *id = NULL;
        snd_config_get_id(conf, &id);
        PARSE_ERROR("Control specification %s is not a compound", id != NULL ? id : "(unnamed)");
        return -EINVAL;
    }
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
        if (strcmp(id, "comment") == 0)
            continue;
        if (strcmp(id, "card") == 0) {
            err = parse_card(n, id, &keys->card, &keys->card_name);
        } else if (strcmp(id, "iface") == 0 || strcmp(id, "interface") == 0) {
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
            err = parse_id_field(n, id, true, &subdevice);
        } else if (selector && strcmp(id, "type") == 0) {
            err = parse_selector_type(n, &keys->enumerated);
        } else if (selector && strcmp(id, "count") == 0) {
            long count;
            err = parse_integer_field(n, id, &count);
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
        if (err < 0)
            return err;
    }
    if (name == NULL) {
        PARSE_ERROR("Missing control name");
        return -EINVAL;
    }
    snd_ctl_elem_id_set_interface(ctl_id, static_cast<snd_ctl_elem_iface_t>(iface));
    snd_ctl_elem_id_set_name(ctl_id, name);
    snd_ctl_elem_id_set_index(ctl_id, static_cast<unsigned int>(index));
    snd_ctl_elem_id_set_device(ctl_id, static_cast<unsigned int>(device));
    snd_ctl_elem_id_set_subdevice(ctl_id, static_cast<unsigned int>(subdevice));
    return 0;
}

int allocate_alsa_objects(struct user_control *uc) {
    int err = snd_ctl_elem_id_malloc(&uc->ctl_id);
    if (err < 0) {
        syslog(LOG_ERR, "Unable allocate control for alsa plugin %s: %s", plugin_name,
               snd_strerror(err));
        return err;
    }
    err = snd_ctl_elem_info_malloc(&uc->elem_info);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to allocate element info for plugin %s: %s", plugin_name,
               snd_strerror(err));
        return err;
    }
    err = snd_ctl_elem_value_malloc(&uc->elem_value);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to allocate control element for alsa plugin %s: %s", plugin_name,
               snd_strerror(err));
        return err;
    }
    return 0;
}

int card_of_pcm(snd_pcm_t *pcm, int *card) {
    snd_pcm_info_t *info;
    int err = snd_pcm_info_malloc(&info);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to allocate pcm info for plugin %s: %s", plugin_name,
               snd_strerror(err));
        return err;
    }
    err = snd_pcm_info(pcm, info);
    if (err >= 0)
        *card = snd_pcm_info_get_card(info);
    snd_pcm_info_free(info);
    if (err < 0)
        return err;
    if (*card < 0) {
        syslog(LOG_ERR, "No card defined for pcm stream");
        /* A slave such as null or a mux_reconnect source has no card of its own. */
        syslog(LOG_NOTICE,
               "The slave has no card of its own (null, or a mux_reconnect source): give the "
               "card in the controls entry, such as card \"USB8\"");
        return -EINVAL;
    }
    return 0;
}

int open_card(int card, snd_ctl_t **ctl) {
    char device[32];
    snprintf(device, sizeof(device), "hw:%d", card);
    int err = snd_ctl_open(ctl, device, SND_CTL_NONBLOCK);
    if (err < 0) {
        *ctl = NULL;
        syslog(LOG_ERR, "Cannot open plugin control for %s: %s", device, snd_strerror(err));
    }
    return err;
}

/* Only the last word counts, exactly: "Capture Select" and "Select" pass, "Capture select",
 * "MuxSelect" and "Capture Select " do not; the same for "Volume". */
bool last_word_is(const char *name, const char *word) {
    const char *space = strrchr(name, ' ');
    const char *last_word = space != NULL ? space + 1 : name;
    return strcmp(last_word, word) == 0;
}

/* The nearest name that passes: a last word `word` in another case, or glued to the word
 * before, mended; any other name gets the word appended after a space. */
std::string name_ending_in(const char *name, std::string_view word) {
    size_t length = strlen(name);
    while (length > 0 && name[length - 1] == ' ')
        --length;
    const std::string_view trimmed(name, length);
    if (trimmed.size() >= word.size() &&
        strncasecmp(trimmed.data() + trimmed.size() - word.size(), word.data(), word.size()) == 0) {
        const std::string_view before = trimmed.substr(0, trimmed.size() - word.size());
        const bool needs_space = !before.empty() && before.back() != ' ';
        return std::string(before) + (needs_space ? " " : "") + std::string(word);
    }
    return trimmed.empty() ? std::string(word) : std::string(trimmed) + " " + std::string(word);
}

/* A selector's value is member 0 of an element of any of the kernel's number types. */
bool is_selector_type(snd_ctl_elem_type_t type) {
    return type == SND_CTL_ELEM_TYPE_INTEGER || type == SND_CTL_ELEM_TYPE_INTEGER64 ||
           type == SND_CTL_ELEM_TYPE_ENUMERATED || type == SND_CTL_ELEM_TYPE_BOOLEAN;
}

/* A trim element holds one integer member per output channel at least. */
bool is_trim_element(const struct user_control *uc) {
    return snd_ctl_elem_info_get_type(uc->elem_info) == SND_CTL_ELEM_TYPE_INTEGER &&
           snd_ctl_elem_info_get_count(uc->elem_info) >= uc->n_trims;
}

bool has_usable_type(const struct user_control *uc) {
    if (uc->type == USER_CONTROL_TRIM)
        return is_trim_element(uc);
    return is_selector_type(snd_ctl_elem_info_get_type(uc->elem_info));
}

int check_selector_type(const struct user_control *uc) {
    const snd_ctl_elem_type_t type = snd_ctl_elem_info_get_type(uc->elem_info);
    if (is_selector_type(type))
        return 0;
    syslog(LOG_ERR,
           "Control %s is a %s element: a selector must be an integer, enumerated or boolean "
           "element",
           uc->name, snd_ctl_elem_type_name(type));
    return -EINVAL;
}

int check_trim_element(const struct user_control *uc) {
    if (is_trim_element(uc))
        return 0;
    syslog(LOG_ERR,
           "Control %s is a %s element of %u members: a trim must be an integer element of at "
           "least %u members, one per output channel",
           uc->name, snd_ctl_elem_type_name(snd_ctl_elem_info_get_type(uc->elem_info)),
           snd_ctl_elem_info_get_count(uc->elem_info), uc->n_trims);
    return -EINVAL;
}

int check_type(const struct user_control *uc) {
    return uc->type == USER_CONTROL_TRIM ? check_trim_element(uc) : check_selector_type(uc);
}

/* Member 0 as the element's type holds it; 64-bit values saturate where long is narrower. */
long read_member0(const struct user_control *uc) {
    switch (snd_ctl_elem_info_get_type(uc->elem_info)) {
    case SND_CTL_ELEM_TYPE_INTEGER64: {
        const long long value = snd_ctl_elem_value_get_integer64(uc->elem_value, 0);
        return value > LONG_MAX ? LONG_MAX : value < LONG_MIN ? LONG_MIN : static_cast<long>(value);
    }
    case SND_CTL_ELEM_TYPE_ENUMERATED:
        return static_cast<long>(snd_ctl_elem_value_get_enumerated(uc->elem_value, 0));
    case SND_CTL_ELEM_TYPE_BOOLEAN:
        return snd_ctl_elem_value_get_boolean(uc->elem_value, 0);
    default:
        return snd_ctl_elem_value_get_integer(uc->elem_value, 0);
    }
}

/* The kernel's integer members are long; a trim beyond 32 bits is clamped later anyway. */
void read_trims(const struct user_control *uc) {
    for (unsigned d = 0; d < uc->n_trims; ++d) {
        const long value = snd_ctl_elem_value_get_integer(uc->elem_value, d);
        uc->trims[d] = value > INT32_MAX   ? INT32_MAX
                       : value < INT32_MIN ? INT32_MIN
                                           : static_cast<int32_t>(value);
    }
}

/* The element as it is on the card now, found by its name (its numeric id may be stale). */
int look_up_again(struct user_control *uc) {
    snd_ctl_elem_info_set_id(uc->elem_info, uc->ctl_id);
    snd_ctl_elem_value_set_id(uc->elem_value, uc->ctl_id);
    return snd_ctl_elem_info(uc->ctl, uc->elem_info);
}

/* Another open created the element since we looked: it is an existing element now, with the
 * range, value and lock its creator gave it. */
int use_element_made_meanwhile(struct user_control *uc) {
    syslog(LOG_DEBUG, "Control %s was created meanwhile by another client", uc->name);
    const int err = look_up_again(uc);
    if (err < 0) {
        syslog(LOG_ERR, "Unable get element info for control %s", uc->name);
        return err;
    }
    return check_type(uc);
}

/* Every member of a new element starts at 0; the creator holds a lock on it, which is lifted
 * so that anyone can change it. */
int zero_and_unlock(struct user_control *uc, unsigned members) {
    const bool enumerated =
        snd_ctl_elem_info_get_type(uc->elem_info) == SND_CTL_ELEM_TYPE_ENUMERATED;
    for (unsigned m = 0; m < members; ++m) {
        if (enumerated)
            snd_ctl_elem_value_set_enumerated(uc->elem_value, m, 0);
        else
            snd_ctl_elem_value_set_integer(uc->elem_value, m, 0);
    }
    int err = snd_ctl_elem_write(uc->ctl, uc->elem_value);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to write to control element for alsa plugin %s: %s", plugin_name,
               snd_strerror(err));
        return err;
    }
    err = snd_ctl_elem_unlock(uc->ctl, uc->ctl_id);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to unlock element %s for plugin %s: %s", uc->name, plugin_name,
               snd_strerror(err));
        return err;
    }
    return 0;
}

/* The items of a new enumerated selector: the binding names, or "Binding 0", "Binding 1", ...
 * (formatted by snprintf: std::to_string would add a symbol to the module's exports). */
struct item_list {
    std::vector<std::string> defaults;
    std::vector<const char *> names;
    item_list(const char *const *given, int n) {
        char name[32];
        for (int k = 0; k < n; ++k) {
            snprintf(name, sizeof(name), "Binding %d", k);
            defaults.emplace_back(name);
        }
        for (int k = 0; k < n; ++k)
            names.push_back(given != NULL ? given[k] : defaults[static_cast<size_t>(k)].c_str());
    }
};

int create_selector(struct user_control *uc, const entry_keys &keys, int n_control_values,
                    const char *const *item_names) {
    syslog(LOG_DEBUG, "Creating new control %s", uc->name);
    uc->type = USER_CONTROL_SELECT;
    int err;
    if (keys.enumerated) {
        const item_list items(item_names, n_control_values);
        err = snd_ctl_add_enumerated_elem_set(
            uc->ctl, uc->elem_info, 1, static_cast<unsigned>(keys.count),
            static_cast<unsigned>(n_control_values), items.names.data());
    } else {
        err = snd_ctl_add_integer_elem_set(uc->ctl, uc->elem_info, 1, keys.count, 0,
                                           n_control_values - 1, 1);
    }
    if (err == -EBUSY)
        return use_element_made_meanwhile(uc);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to add %s element to alsa plugin %s: %s",
               keys.enumerated ? "enumerated" : "integer", plugin_name, snd_strerror(err));
        return err;
    }
    return zero_and_unlock(uc, static_cast<unsigned>(keys.count));
}

/* A dB scale from the minimum in steps of 0.1 dB, without mute: the lowest trim is a gain,
 * not silence. Its values are in hundredths of a dB. */
int write_db_scale(struct user_control *uc, trim_range range) {
    const unsigned int tlv[4] = {SND_CTL_TLVT_DB_SCALE, 2 * sizeof(unsigned int),
                                 static_cast<unsigned int>(range.min_tenthdB * 10), 10};
    const int err = snd_ctl_elem_tlv_write(uc->ctl, uc->ctl_id, tlv);
    if (err < 0)
        syslog(LOG_ERR, "Unable to write the dB scale of %s for plugin %s: %s", uc->name,
               plugin_name, snd_strerror(err));
    return err;
}

int create_trim(struct user_control *uc, trim_range range) {
    syslog(LOG_DEBUG, "Creating new control %s", uc->name);
    int err = snd_ctl_add_integer_elem_set(uc->ctl, uc->elem_info, 1, uc->n_trims,
                                           range.min_tenthdB, range.max_tenthdB, 1);
    if (err == -EBUSY)
        return use_element_made_meanwhile(uc);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to add integer element to alsa plugin %s: %s", plugin_name,
               snd_strerror(err));
        return err;
    }
    if ((err = write_db_scale(uc, range)) < 0)
        return err;
    return zero_and_unlock(uc, uc->n_trims);
}

/* Parses the entry, opens its card and looks the element up; `exists` tells whether it is
 * there. The name's last word must be `last_word`. */
int find_element(snd_config_t *conf, snd_pcm_t *pcm, struct user_control *uc, bool selector,
                 const char *last_word, entry_keys *keys, bool *exists) {
    int err = allocate_alsa_objects(uc);
    if (err < 0)
        return err;
    err = plugin_control_parse_control_id(conf, uc->ctl_id, selector, keys);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to parse mixer control for alsa plugin %s: %s", plugin_name,
               snd_strerror(err));
        return err;
    }
    int card = keys->card;
    if (card < 0 && (err = card_of_pcm(pcm, &card)) < 0)
        return err;
    if ((err = open_card(card, &uc->ctl)) < 0)
        return err;
    uc->card = new card_link{card_link_name(keys->card_name, uc->ctl), {}, 0, 0};
    snd_ctl_elem_value_set_id(uc->elem_value, uc->ctl_id);
    snd_ctl_elem_info_set_id(uc->elem_info, uc->ctl_id);

    err = snd_ctl_elem_info(uc->ctl, uc->elem_info);
    *exists = err >= 0;
    if (!*exists && err != -ENOENT) {
        syslog(LOG_ERR, "Unable get element info for control %s",
               snd_ctl_elem_id_get_name(uc->ctl_id));
        return err;
    }
    uc->name = snd_ctl_elem_info_get_name(uc->elem_info);
    if (!last_word_is(uc->name, last_word)) {
        syslog(LOG_ERR, "Unknown control %s for plugin %s", uc->name, plugin_name);
        syslog(LOG_ERR,
               "control name \"%s\": a %s name must end in the word \"%s\", after a space "
               "and with that case: write name \"%s\" in its %s entry",
               uc->name, selector ? "selector's" : "trim element's", last_word,
               name_ending_in(uc->name, last_word).c_str(), selector ? "controls" : "trim");
        return -ENOENT;
    }
    return 0;
}

int load_user_control(snd_config_t *conf, snd_pcm_t *pcm, struct user_control *uc,
                      long *control_values, int n_control_values, const char *const *item_names) {
    entry_keys keys;
    bool exists = false;
    int err = find_element(conf, pcm, uc, true, "Select", &keys, &exists);
    if (err < 0)
        return err;
    uc->control_value = control_values;
    uc->type = USER_CONTROL_SELECT;
    uc->card->recipe.count = keys.count;
    uc->card->recipe.enumerated = keys.enumerated;
    uc->card->recipe.n_values = n_control_values;
    if (item_names != NULL)
        uc->card->recipe.items.assign(item_names, item_names + n_control_values);
    if (exists)
        return check_selector_type(uc);
    return create_selector(uc, keys, n_control_values, item_names);
}

/* The trims in force as the open finds them, for amuxcheck -v. */
void log_trims(struct user_control *uc) {
    if (snd_ctl_elem_read(uc->ctl, uc->elem_value) < 0)
        return;
    read_trims(uc);
    for (unsigned d = 0; d < uc->n_trims; ++d)
        syslog(LOG_DEBUG, "Trim of output ch %u (%s): %+.1f dB", d, uc->name, uc->trims[d] / 10.0);
}

/* ---- A card that went away ------------------------------------------------------------- */

/* The value in force before the loss, on an element made again. */
int restore_value(struct user_control *uc) {
    if (uc->type == USER_CONTROL_TRIM)
        for (unsigned d = 0; d < uc->n_trims; ++d)
            snd_ctl_elem_value_set_integer(uc->elem_value, d, uc->trims[d]);
    else if (snd_ctl_elem_info_get_type(uc->elem_info) == SND_CTL_ELEM_TYPE_ENUMERATED)
        snd_ctl_elem_value_set_enumerated(uc->elem_value, 0,
                                          static_cast<unsigned>(*uc->control_value));
    else
        snd_ctl_elem_value_set_integer(uc->elem_value, 0, *uc->control_value);
    const int err = snd_ctl_elem_write(uc->ctl, uc->elem_value);
    if (err < 0)
        syslog(LOG_NOTICE, "Control %s made again, but its value in force cannot be written: %s",
               uc->name, snd_strerror(err));
    return err;
}

/* The information left from the element found at the open (its owner, access and range)
 * is not the new element's: it starts from the id alone. */
int make_again(struct user_control *uc) {
    snd_ctl_elem_info_clear(uc->elem_info);
    snd_ctl_elem_info_set_id(uc->elem_info, uc->ctl_id);
    const element_recipe &recipe = uc->card->recipe;
    if (uc->type == USER_CONTROL_TRIM)
        return create_trim(uc, {recipe.min, recipe.max});
    entry_keys keys;
    keys.count = recipe.count;
    keys.enumerated = recipe.enumerated;
    std::vector<const char *> items;
    for (const auto &item : recipe.items)
        items.push_back(item.c_str());
    return create_selector(uc, keys, recipe.n_values, items.empty() ? NULL : items.data());
}

/* While the card is away, at most every card_retry_ns: once it is back under its name, the
 * element is found there (and used as it is, as an open finds it), or made again with the
 * value in force before the loss. */
int find_on_returned_card(struct user_control *uc) {
    int err = card_link_reopen(*uc->card, &uc->ctl);
    if (err < 0)
        return err;
    err = look_up_again(uc);
    if (err == -ENOENT) {
        err = make_again(uc);
        if (err >= 0)
            err = restore_value(uc);
        if (err >= 0)
            syslog(LOG_NOTICE, "Control %s made again on card %s with the value in force", uc->name,
                   uc->card->name.c_str());
    }
    return err;
}

} // namespace

extern "C" {

config_list plugin_control_new_config_list(void) {
    auto new_snd_config_list = static_cast<config_list>(calloc(1, sizeof(snd_config_t *)));
    PLUGIN_CHECK(new_snd_config_list != NULL);
    return new_snd_config_list;
}

config_list plugin_control_add_config(config_list configs, snd_config_t *config) {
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
    for (config_list c = control_configs; *c != NULL; ++c) {
        user_control_ptr uc(plugin_control_new_user_control());
        const int err =
            load_user_control(*c, pcm, uc.get(), control_values, n_control_values, item_names);
        if (err < 0)
            return err;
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
    int err = find_element(trim_config, pcm, uc.get(), false, "Volume", &keys, &exists);
    if (err >= 0) {
        uc->card->recipe.min = range.min_tenthdB;
        uc->card->recipe.max = range.max_tenthdB;
    }
    if (err >= 0)
        err = exists ? check_trim_element(uc.get()) : create_trim(uc.get(), range);
    if (err < 0)
        return err;
    log_trims(uc.get());
    plugin_control_add_user_control(user_controls, uc.release());
    return 0;
}

/* A selector that cannot be read (removed, or its card gone) never stops the audio: the value
 * last read stays, one line says so, and every later poll looks the element up by name again,
 * so that one re-created by anyone is followed. A card that is gone is let go and looked for
 * by its name (see card_link.h). */
int plugin_control_read_user_control_values(user_control_list user_controls) {
    PLUGIN_CHECK(user_controls);
    int first_err = 0;
    for (user_control_list p = user_controls; *p != NULL; ++p) {
        struct user_control *uc = *p;
        if (uc->ctl == NULL) {
            const int err = find_on_returned_card(uc);
            if (err < 0) {
                first_err = first_err < 0 ? first_err : err;
                continue;
            }
        }
        int err = uc->unreadable ? look_up_again(uc) : 0;
        if (err >= 0 && uc->unreadable && !has_usable_type(uc))
            err = -EINVAL;
        if (err >= 0)
            err = snd_ctl_elem_read(uc->ctl, uc->elem_value);
        if (err < 0) {
            if (!uc->unreadable)
                syslog(LOG_ERR, "Unable to read value for %s: %s", uc->name, snd_strerror(err));
            uc->unreadable = true;
            /* A driver's removal waits until this handle is closed. */
            if (card_link_is_gone(err) && uc->card != NULL)
                card_link_lose(*uc->card, &uc->ctl, uc->name);
            first_err = first_err < 0 ? first_err : err;
            continue;
        }
        if (uc->unreadable) {
            uc->unreadable = false;
            syslog(LOG_NOTICE, "The value of %s can be read again", uc->name);
        }
        if (uc->type == USER_CONTROL_SELECT)
            *uc->control_value = read_member0(uc);
        else if (uc->type == USER_CONTROL_TRIM)
            read_trims(uc);
    }
    return first_err;
}
}
