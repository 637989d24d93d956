// SPDX-License-Identifier: LGPL-2.1-or-later
/* User controls: the selector elements on the card that choose the binding in force, and the
 * trim element whose members trim each output channel's gain. */
#ifndef PLUGIN_CONTROL_H
#define PLUGIN_CONTROL_H

#include <alsa/asoundlib.h>

#include "plugin_utils.h"

struct card_link;

#ifdef __cplusplus
extern "C" {
#endif

/* Private copies of the children of the "controls" nodes, carried through the open. */
typedef snd_config_t **config_list;

PLUGIN_EXPORT config_list plugin_control_new_config_list(void);
/* Returns the grown list, which replaces the one passed in. */
PLUGIN_EXPORT config_list plugin_control_add_config(config_list configs, snd_config_t *config);
PLUGIN_EXPORT void plugin_control_free_config_list(config_list configs);

enum user_control_type {
    USER_CONTROL_NONE = 0,
    USER_CONTROL_SELECT = 2,
    USER_CONTROL_TRIM = 3,
};

struct user_control {
    snd_ctl_elem_value_t *elem_value;
    snd_ctl_elem_id_t *ctl_id;
    snd_ctl_elem_info_t *elem_info;
    snd_ctl_t *ctl;
    int32_t type;        /* enum user_control_type */
    const char *name;    /* owned by elem_info */
    long *control_value; /* where each poll stores member 0 (a selector) */
    int32_t *trims;      /* where each poll stores members 0..n_trims-1 (the trim element) */
    unsigned n_trims;
    bool unreadable;        /* the last poll failed; the next looks the element up again */
    struct card_link *card; /* the card by name, found again when it goes away and returns */
};

typedef struct user_control **user_control_list;

PLUGIN_EXPORT user_control_list plugin_control_new_user_control_list(void);
PLUGIN_EXPORT void plugin_control_free_user_control_list(user_control_list user_controls);

/* Finds or creates the element of every entry and appends a record for it; 0 or a negative
 * error code. An enumerated selector the module creates has `item_names` (n_control_values of
 * them) as its items, or "Binding 0", "Binding 1", ... when it is NULL. */
PLUGIN_EXPORT int plugin_control_load_user_controls(config_list control_configs, snd_pcm_t *pcm,
                                                    user_control_list *user_controls,
                                                    long *control_values, int n_control_values,
                                                    const char *const *item_names);

/* The range of a trim element the module creates, in tenths of a dB. */
struct trim_range {
    int min_tenthdB;
    int max_tenthdB;
};

/* Finds or creates the trim element of the "trim" entry (an integer element of at least
 * `n_trims` members) and appends a record for it whose polls fill `trims`; 0 or a negative
 * error code. */
PLUGIN_EXPORT int plugin_control_load_trim(snd_config_t *trim_config, snd_pcm_t *pcm,
                                           user_control_list *user_controls, int32_t *trims,
                                           unsigned n_trims, struct trim_range range);

/* Reads member 0 of every selector into its control_value and every member of the trim element
 * into its trims; 0 or the first read's error. An element that cannot be read keeps its last
 * values and is reported once. */
PLUGIN_EXPORT int plugin_control_read_user_control_values(user_control_list user_controls);

#ifdef __cplusplus
}
#endif

#endif
