// SPDX-License-Identifier: LGPL-2.1-or-later
/* The poll before every block: the selectors' and the trim's values read from the card. */
#include "control_poll.h"
#include "diagnostics.h"

#include <cerrno>
#include <climits>
#include <syslog.h>

#include "card_link.h"
#include "control_element.h"

namespace mux {

namespace {

bool has_usable_type(const struct user_control *uc) {
    if (uc->type == USER_CONTROL_TRIM)
        return is_trim_element(uc);
    return is_selector_type(snd_ctl_elem_info_get_type(uc->elem_info));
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

} // namespace

/* A selector that cannot be read (removed, or its card gone) never stops the audio: the value
 * last read stays, one line says so, and every later poll looks the element up by name again,
 * so that one re-created by anyone is followed. A card that is gone is let go and looked for
 * by its name (see card_link.h). */
int read_user_controls(user_control_list user_controls) {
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
                mux::log_error("Unable to read value for %s: %s", uc->name, snd_strerror(err));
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

} // namespace mux
