// SPDX-License-Identifier: LGPL-2.1-or-later
/* One entry of the controls or the trim key: the element's id and how to make it when it is
 * missing. Parsed in plugin_control.cpp, whose name libasound's error handler reports. */
#ifndef CONTROL_ENTRY_H
#define CONTROL_ENTRY_H

#include <alsa/asoundlib.h>

namespace mux {

/* What an entry says beyond the element's id: how to make the element when it is missing. */
struct entry_keys {
    int card = -1;
    const char *card_name = NULL; /* the card as the entry names it, when by name */
    int count = 2;                /* members of a new selector */
    bool enumerated = false;      /* a new selector is enumerated, its items the binding names */
};

/* The keys follow softvol's control definition, plus "count" for the members of a new selector
 * and "type" for its kind; a trim entry (`selector` false) has neither. */
int plugin_control_parse_control_id(snd_config_t *conf, snd_ctl_elem_id_t *ctl_id, bool selector,
                                    entry_keys *keys);

/* The explanation of the refusal of the entry just parsed: its fault, with the key meant
 * where one was mistyped. */
void explain_entry_error(snd_config_t *conf, bool selector);

} // namespace mux

#endif
