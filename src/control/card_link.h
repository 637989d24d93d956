// SPDX-License-Identifier: LGPL-2.1-or-later
/* The card behind a user control's handle, kept by name: when the card goes away (unplugged,
 * its driver unbound) the handle is closed at once, since the driver's removal waits for every
 * handle, and the card is looked up again by that name until it is back, maybe under another
 * number. What the element was made with is kept too, so that it can be made again there. */
#ifndef CARD_LINK_H
#define CARD_LINK_H

#include <alsa/asoundlib.h>

#include <cerrno>
#include <string>
#include <vector>

/* How an element the module makes is made: a selector's shape, or a trim's range. */
struct element_recipe {
    int count = 2;
    bool enumerated = false;
    int n_values = 0;
    std::vector<std::string> items; /* of an enumerated selector */
    int min = 0, max = 0;           /* of a trim, in tenths of a dB */
};

struct card_link {
    std::string name; /* what snd_card_get_index takes: an id, a number or a control path */
    element_recipe recipe;
    long long lost_since_ns = 0; /* 0 while the handle is open */
    long long next_try_ns = 0;
};

/* How often a lost card is looked for, on the poll of every block. */
constexpr long long card_retry_ns = 100 * 1000000LL;

/* The name an entry's card is found by again: the text the entry gave, else the card's id. */
std::string card_link_name(const char *given, snd_ctl_t *ctl);

/* An error of the control interface that means the card itself is gone. */
inline bool card_link_is_gone(int err) {
    return err == -ENODEV;
}

/* Closes the handle and starts looking for the card. */
void card_link_lose(card_link &link, snd_ctl_t **ctl, const char *element);

/* At most every card_retry_ns: the card's control interface opened again under the name, or
 * a negative error code (silently: the card is still away). */
int card_link_reopen(card_link &link, snd_ctl_t **ctl);

#endif
