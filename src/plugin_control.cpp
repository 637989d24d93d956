// SPDX-License-Identifier: LGPL-2.1-or-later
#include "plugin_control.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <strings.h>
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

int parse_card(snd_config_t *node, const char *key, int *cardp) {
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

/* The keys follow softvol's control definition, plus "count" for the members of a new element. */
int plugin_control_parse_control_id(snd_config_t *conf, snd_ctl_elem_id_t *ctl_id, int *cardp,
                                    int *cchannels) {
    PLUGIN_CHECK(ctl_id && cardp && cchannels);
    if (snd_config_get_type(conf) != SND_CONFIG_TYPE_COMPOUND) {
        const char *id = NULL;
        snd_config_get_id(conf, &id);
        PARSE_ERROR("Control specification %s is not a compound", id != NULL ? id : "(unnamed)");
        return -EINVAL;
    }
    int iface = SND_CTL_ELEM_IFACE_MIXER;
    const char *name = NULL;
    long index = 0, device = 0, subdevice = 0;
    *cardp = -1;
    *cchannels = 2;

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
            err = parse_card(n, id, cardp);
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
        } else if (strcmp(id, "count") == 0) {
            long count;
            err = parse_integer_field(n, id, &count);
            if (err >= 0 && (count < 1 || count > 2)) {
                PARSE_ERROR("Invalid count %ld", count);
                err = -EINVAL;
            }
            if (err >= 0)
                *cchannels = static_cast<int>(count);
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
 * "MuxSelect" and "Capture Select " do not. */
bool is_selector_name(const char *name) {
    const char *space = strrchr(name, ' ');
    const char *last_word = space != NULL ? space + 1 : name;
    return strcmp(last_word, "Select") == 0;
}

/* The nearest name that passes: a last word "select" in another case, or "Select" glued to
 * the word before, mended; any other name gets " Select" appended. */
std::string selector_name_for(const char *name) {
    size_t length = strlen(name);
    while (length > 0 && name[length - 1] == ' ')
        --length;
    const std::string_view trimmed(name, length);
    constexpr std::string_view word = "Select";
    if (trimmed.size() >= word.size() &&
        strncasecmp(trimmed.data() + trimmed.size() - word.size(), "select", word.size()) == 0) {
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

/* The element as it is on the card now, found by its name (its numeric id may be stale). */
int look_up_again(struct user_control *uc) {
    snd_ctl_elem_info_set_id(uc->elem_info, uc->ctl_id);
    snd_ctl_elem_value_set_id(uc->elem_value, uc->ctl_id);
    return snd_ctl_elem_info(uc->ctl, uc->elem_info);
}

int create_selector(struct user_control *uc, int count, int n_control_values) {
    syslog(LOG_DEBUG, "Creating new control %s", uc->name);
    int err =
        snd_ctl_add_integer_elem_set(uc->ctl, uc->elem_info, 1, count, 0, n_control_values - 1, 1);
    if (err == -EBUSY) {
        /* Another open created it since we looked: it is an existing element now, with the
         * range, value and lock its creator gives it. */
        syslog(LOG_DEBUG, "Control %s was created meanwhile by another client", uc->name);
        err = look_up_again(uc);
        if (err < 0) {
            syslog(LOG_ERR, "Unable get element info for control %s", uc->name);
            return err;
        }
        uc->type = USER_CONTROL_SELECT;
        return check_selector_type(uc);
    }
    if (err < 0) {
        syslog(LOG_ERR, "Unable to add integer element to alsa plugin %s: %s", plugin_name,
               snd_strerror(err));
        return err;
    }
    snd_ctl_elem_value_set_integer(uc->elem_value, 0, 0);
    if (count == 2)
        snd_ctl_elem_value_set_integer(uc->elem_value, 1, 0);
    err = snd_ctl_elem_write(uc->ctl, uc->elem_value);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to write to control element for alsa plugin %s: %s", plugin_name,
               snd_strerror(err));
        return err;
    }
    uc->type = USER_CONTROL_SELECT;
    /* The creator holds a lock on a new element; without this nobody else could switch it. */
    err = snd_ctl_elem_unlock(uc->ctl, uc->ctl_id);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to unlock element %s for plugin %s: %s", uc->name, plugin_name,
               snd_strerror(err));
        return err;
    }
    return 0;
}

int load_user_control(snd_config_t *conf, snd_pcm_t *pcm, struct user_control *uc,
                      long *control_values, int n_control_values) {
    int err = allocate_alsa_objects(uc);
    if (err < 0)
        return err;
    int card, count;
    err = plugin_control_parse_control_id(conf, uc->ctl_id, &card, &count);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to parse mixer control for alsa plugin %s: %s", plugin_name,
               snd_strerror(err));
        return err;
    }
    if (card < 0 && (err = card_of_pcm(pcm, &card)) < 0)
        return err;
    if ((err = open_card(card, &uc->ctl)) < 0)
        return err;
    snd_ctl_elem_value_set_id(uc->elem_value, uc->ctl_id);
    snd_ctl_elem_info_set_id(uc->elem_info, uc->ctl_id);

    err = snd_ctl_elem_info(uc->ctl, uc->elem_info);
    const bool exists = err >= 0;
    if (!exists && err != -ENOENT) {
        syslog(LOG_ERR, "Unable get element info for control %s",
               snd_ctl_elem_id_get_name(uc->ctl_id));
        return err;
    }
    uc->name = snd_ctl_elem_info_get_name(uc->elem_info);
    if (!is_selector_name(uc->name)) {
        syslog(LOG_ERR, "Unknown control %s for plugin %s", uc->name, plugin_name);
        syslog(LOG_ERR,
               "control name \"%s\": a selector's name must end in the word \"Select\", "
               "after a space and with that case: write name \"%s\" in its controls entry",
               uc->name, selector_name_for(uc->name).c_str());
        return -ENOENT;
    }
    uc->control_value = control_values;
    if (exists) {
        uc->type = USER_CONTROL_SELECT;
        return check_selector_type(uc);
    }
    return create_selector(uc, count, n_control_values);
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
                                      int n_control_values) {
    PLUGIN_CHECK(control_configs);
    PLUGIN_CHECK(pcm);
    PLUGIN_CHECK(user_controls);
    PLUGIN_CHECK(control_values);
    for (config_list c = control_configs; *c != NULL; ++c) {
        user_control_ptr uc(plugin_control_new_user_control());
        const int err = load_user_control(*c, pcm, uc.get(), control_values, n_control_values);
        if (err < 0)
            return err;
        plugin_control_add_user_control(user_controls, uc.release());
    }
    return 0;
}

/* A selector that cannot be read (removed, or its card gone) never stops the audio: the value
 * last read stays, one line says so, and every later poll looks the element up by name again,
 * so that one re-created by anyone is followed. */
int plugin_control_read_user_control_values(user_control_list user_controls) {
    PLUGIN_CHECK(user_controls);
    int first_err = 0;
    for (user_control_list p = user_controls; *p != NULL; ++p) {
        struct user_control *uc = *p;
        int err = uc->unreadable ? look_up_again(uc) : 0;
        if (err >= 0 && uc->unreadable &&
            !is_selector_type(snd_ctl_elem_info_get_type(uc->elem_info)))
            err = -EINVAL;
        if (err >= 0)
            err = snd_ctl_elem_read(uc->ctl, uc->elem_value);
        if (err < 0) {
            if (!uc->unreadable)
                syslog(LOG_ERR, "Unable to read value for %s: %s", uc->name, snd_strerror(err));
            uc->unreadable = true;
            first_err = first_err < 0 ? first_err : err;
            continue;
        }
        if (uc->unreadable) {
            uc->unreadable = false;
            syslog(LOG_NOTICE, "The value of %s can be read again", uc->name);
        }
        if (uc->type == USER_CONTROL_SELECT)
            *uc->control_value = read_member0(uc);
    }
    return first_err;
}
}
