// SPDX-License-Identifier: LGPL-2.1-or-later
/* The control elements on the card behind the user controls: the records, finding or making
 * an element, and checking that it is one the module can use. */
#ifndef CONTROL_ELEMENT_H
#define CONTROL_ELEMENT_H

#include <memory>

#include "plugin_control.h"

namespace mux {

struct user_control *plugin_control_new_user_control();
void free_user_control(struct user_control *user_control);
struct user_control_deleter {
    void operator()(struct user_control *user_control) const { free_user_control(user_control); }
};
using user_control_ptr = std::unique_ptr<struct user_control, user_control_deleter>;

void plugin_control_add_user_control(user_control_list *list, struct user_control *user_control);

/* A selector's value is member 0 of an element of any of the kernel's number types. */
bool is_selector_type(snd_ctl_elem_type_t type);
/* A trim element holds one integer member per output channel at least. */
bool is_trim_element(const struct user_control *uc);
int check_trim_element(const struct user_control *uc);

/* Reads go to the element that the information describes, by its number: once that element is
 * removed, an element made again under its name (of another type or size, perhaps) fails the
 * read and is looked up anew, instead of being read as the one before. */
void read_the_element_looked_up(struct user_control *uc);
/* The element as it is on the card now, found by its name (its numeric id may be stale), and
 * the reads aimed at it. */
int look_up_again(struct user_control *uc);
/* The trims of the value last read, saturated to 32 bits. */
void read_trims(const struct user_control *uc);

struct entry_keys;
/* Parses the entry, opens its card and looks the element up; `exists` tells whether it is
 * there. The name's last word must be `last_word`. */
int find_element(snd_config_t *conf, snd_pcm_t *pcm, struct user_control *uc, bool selector,
                 const char *last_word, entry_keys *keys, bool *exists);
/* A selector's element, found or made with `n_control_values` values. */
int load_user_control(snd_config_t *conf, snd_pcm_t *pcm, struct user_control *uc,
                      long *control_values, int n_control_values, const char *const *item_names);
int create_trim(struct user_control *uc, trim_range range);
/* The trims in force as the open finds them, for amuxcheck --trace. */
void log_trims(struct user_control *uc);

/* While the card of a record is away (its handle closed), at most every card_retry_ns: once it
 * is back under its name, the element is found there (and used as it is, as an open finds it),
 * or made again with the value in force before the loss. 0 or a negative error code. */
int find_on_returned_card(struct user_control *uc);

} // namespace mux

#endif
