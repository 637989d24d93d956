// SPDX-License-Identifier: LGPL-2.1-or-later
/* The control elements on the card: a selector's or the trim's element found by its entry,
 * checked for its type, or created with its range, items and dB scale. */
#include "control_element.h"
#include "diagnostics.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>
#include <syslog.h>

#include "card_link.h"
#include "control_entry.h"

namespace mux {

namespace {

constexpr const char plugin_name[] = "Tovren ALSA mux plugin";

} // namespace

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

void plugin_control_add_user_control(user_control_list *list, struct user_control *user_control) {
    const uint32_t n = plugin_utils_n_elements(*list);
    auto user_controls =
        static_cast<user_control_list>(realloc(*list, (n + 2) * sizeof(struct user_control *)));
    PLUGIN_CHECK(user_controls != NULL);
    user_controls[n] = user_control;
    user_controls[n + 1] = NULL;
    *list = user_controls;
}

namespace {

int allocate_alsa_objects(struct user_control *uc) {
    int err = snd_ctl_elem_id_malloc(&uc->ctl_id);
    if (err < 0) {
        mux::log_error("Unable allocate control for alsa plugin %s: %s", plugin_name,
                       snd_strerror(err));
        return err;
    }
    err = snd_ctl_elem_info_malloc(&uc->elem_info);
    if (err < 0) {
        mux::log_error("Unable to allocate element info for plugin %s: %s", plugin_name,
                       snd_strerror(err));
        return err;
    }
    err = snd_ctl_elem_value_malloc(&uc->elem_value);
    if (err < 0) {
        mux::log_error("Unable to allocate control element for alsa plugin %s: %s", plugin_name,
                       snd_strerror(err));
        return err;
    }
    return 0;
}

int card_of_pcm(snd_pcm_t *pcm, int *card) {
    snd_pcm_info_t *info;
    int err = snd_pcm_info_malloc(&info);
    if (err < 0) {
        mux::log_error("Unable to allocate pcm info for plugin %s: %s", plugin_name,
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
        mux::log_error("No card defined for pcm stream");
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
        mux::log_error("Cannot open plugin control for %s: %s", device, snd_strerror(err));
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

} // namespace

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

namespace {

int check_selector_type(const struct user_control *uc) {
    const snd_ctl_elem_type_t type = snd_ctl_elem_info_get_type(uc->elem_info);
    if (is_selector_type(type))
        return 0;
    mux::log_error(
        "Control %s is a %s element: a selector must be an integer, enumerated or boolean "
        "element",
        uc->name, snd_ctl_elem_type_name(type));
    return -EINVAL;
}

} // namespace

int check_trim_element(const struct user_control *uc) {
    if (is_trim_element(uc))
        return 0;
    mux::log_error(
        "Control %s is a %s element of %u members: a trim must be an integer element of at "
        "least %u members, one per output channel",
        uc->name, snd_ctl_elem_type_name(snd_ctl_elem_info_get_type(uc->elem_info)),
        snd_ctl_elem_info_get_count(uc->elem_info), uc->n_trims);
    return -EINVAL;
}

namespace {

int check_type(const struct user_control *uc) {
    return uc->type == USER_CONTROL_TRIM ? check_trim_element(uc) : check_selector_type(uc);
}

} // namespace

/* The kernel's integer members are long; a trim beyond 32 bits is clamped later anyway. */
void read_trims(const struct user_control *uc) {
    for (unsigned d = 0; d < uc->n_trims; ++d) {
        const long value = snd_ctl_elem_value_get_integer(uc->elem_value, d);
        uc->trims[d] = value > INT32_MAX   ? INT32_MAX
                       : value < INT32_MIN ? INT32_MIN
                                           : static_cast<int32_t>(value);
    }
}

void read_the_element_looked_up(struct user_control *uc) {
    snd_ctl_elem_id_t *id;
    snd_ctl_elem_id_alloca(&id);
    snd_ctl_elem_info_get_id(uc->elem_info, id);
    snd_ctl_elem_value_set_id(uc->elem_value, id);
}

/* The element as it is on the card now, found by its name (its numeric id may be stale). */
int look_up_again(struct user_control *uc) {
    snd_ctl_elem_info_set_id(uc->elem_info, uc->ctl_id);
    const int err = snd_ctl_elem_info(uc->ctl, uc->elem_info);
    if (err >= 0)
        read_the_element_looked_up(uc);
    return err;
}

namespace {

/* Another open created the element since we looked: it is an existing element now, with the
 * range, value and lock its creator gave it. */
int use_element_made_meanwhile(struct user_control *uc) {
    syslog(LOG_DEBUG, "Control %s was created meanwhile by another client", uc->name);
    const int err = look_up_again(uc);
    if (err < 0) {
        mux::log_error("Unable get element info for control %s", uc->name);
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
        mux::log_error("Unable to write to control element for alsa plugin %s: %s", plugin_name,
                       snd_strerror(err));
        return err;
    }
    err = snd_ctl_elem_unlock(uc->ctl, uc->ctl_id);
    if (err < 0) {
        mux::log_error("Unable to unlock element %s for plugin %s: %s", uc->name, plugin_name,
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
        mux::log_error("Unable to add %s element to alsa plugin %s: %s",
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
        mux::log_error("Unable to write the dB scale of %s for plugin %s: %s", uc->name,
                       plugin_name, snd_strerror(err));
    return err;
}

} // namespace

int create_trim(struct user_control *uc, trim_range range) {
    syslog(LOG_DEBUG, "Creating new control %s", uc->name);
    int err = snd_ctl_add_integer_elem_set(uc->ctl, uc->elem_info, 1, uc->n_trims,
                                           range.min_tenthdB, range.max_tenthdB, 1);
    if (err == -EBUSY)
        return use_element_made_meanwhile(uc);
    if (err < 0) {
        mux::log_error("Unable to add integer element to alsa plugin %s: %s", plugin_name,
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
        mux::log_error("Unable to parse mixer control for alsa plugin %s: %s", plugin_name,
                       snd_strerror(err));
        explain_entry_error(conf, selector);
        return err;
    }
    int card = keys->card;
    if (card < 0 && (err = card_of_pcm(pcm, &card)) < 0) {
        if (err == -EINVAL)
            mux::explain(
                "%s \"%s\" lives on a card's control interface, and the slave has no "
                "card (such as null, a mux_reconnect source, or a plugin over none): give the "
                "card in the %s "
                "entry, such as card 1 or card \"PCH\"",
                selector ? "The selector" : "The trim element",
                snd_ctl_elem_id_get_name(uc->ctl_id), selector ? "controls" : "trim");
        return err;
    }
    if ((err = open_card(card, &uc->ctl)) < 0)
        return err;
    uc->card = new card_link{card_link_name(keys->card_name, uc->ctl), {}, 0, 0};
    snd_ctl_elem_value_set_id(uc->elem_value, uc->ctl_id);
    snd_ctl_elem_info_set_id(uc->elem_info, uc->ctl_id);

    err = snd_ctl_elem_info(uc->ctl, uc->elem_info);
    *exists = err >= 0;
    if (!*exists && err != -ENOENT) {
        mux::log_error("Unable get element info for control %s",
                       snd_ctl_elem_id_get_name(uc->ctl_id));
        return err;
    }
    uc->name = snd_ctl_elem_info_get_name(uc->elem_info);
    if (!last_word_is(uc->name, last_word)) {
        mux::log_error("Unknown control %s for plugin %s", uc->name, plugin_name);
        mux::explain("control name \"%s\": a %s name must end in the word \"%s\", after a space "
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
    err =
        exists ? check_selector_type(uc) : create_selector(uc, keys, n_control_values, item_names);
    if (err >= 0)
        read_the_element_looked_up(uc);
    return err;
}

/* The trims in force as the open finds them, for amuxcheck --trace. */
void log_trims(struct user_control *uc) {
    if (snd_ctl_elem_read(uc->ctl, uc->elem_value) < 0)
        return;
    read_trims(uc);
    for (unsigned d = 0; d < uc->n_trims; ++d)
        syslog(LOG_DEBUG, "Trim of output ch %u (%s): %+.1f dB", d, uc->name, uc->trims[d] / 10.0);
}

/* ---- A card that went away ------------------------------------------------------------- */

namespace {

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

/* The information and the value's id left from the element of the card that went away (its
 * number, owner, access and range) are not the new element's: both start from the id by
 * name. */
int make_again(struct user_control *uc) {
    snd_ctl_elem_info_clear(uc->elem_info);
    snd_ctl_elem_info_set_id(uc->elem_info, uc->ctl_id);
    snd_ctl_elem_value_set_id(uc->elem_value, uc->ctl_id);
    const element_recipe &recipe = uc->card->recipe;
    int err;
    if (uc->type == USER_CONTROL_TRIM) {
        err = create_trim(uc, {recipe.min, recipe.max});
    } else {
        entry_keys keys;
        keys.count = recipe.count;
        keys.enumerated = recipe.enumerated;
        std::vector<const char *> items;
        for (const auto &item : recipe.items)
            items.push_back(item.c_str());
        err = create_selector(uc, keys, recipe.n_values, items.empty() ? NULL : items.data());
    }
    if (err >= 0)
        read_the_element_looked_up(uc);
    return err;
}

} // namespace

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

} // namespace mux
