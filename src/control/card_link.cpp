// SPDX-License-Identifier: LGPL-2.1-or-later
#include "card_link.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <syslog.h>

namespace {

// Monotonic time, so that setting the system clock neither stalls nor hastens the retries.
long long monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

} // namespace

std::string card_link_name(const char *given, snd_ctl_t *ctl) {
    if (given != nullptr && given[0] != '\0')
        return given;
    snd_ctl_card_info_t *info;
    snd_ctl_card_info_alloca(&info);
    // Without an id the name stays empty, and card_link_reopen then answers -EAGAIN on every call.
    if (snd_ctl_card_info(ctl, info) < 0)
        return "";
    // The returned string copies the id before the info on this function's stack goes away.
    return snd_ctl_card_info_get_id(info);
}

void card_link_lose(card_link &link, snd_ctl_t **ctl, const char *element) {
    if (*ctl != nullptr)
        snd_ctl_close(*ctl);
    *ctl = nullptr;
    link.lost_since_ns = monotonic_ns();
    link.next_try_ns = link.lost_since_ns + card_retry_ns;
    if (link.name.empty())
        syslog(LOG_NOTICE, "The card of control %s is gone; its handle is closed", element);
    else
        syslog(LOG_NOTICE,
               "Card %s of control %s is gone; its handle is closed and the card looked for by "
               "that name every %lld ms",
               link.name.c_str(), element, card_retry_ns / 1000000);
}

int card_link_reopen(card_link &link, snd_ctl_t **ctl) {
    const long long now = monotonic_ns();
    if (link.name.empty() || now < link.next_try_ns)
        return -EAGAIN;
    // Set before the lookup, so that a failed try waits too: one at 5.25 s puts the next at 5.35 s
    // or later.
    link.next_try_ns = now + card_retry_ns;
    const int card = snd_card_get_index(link.name.c_str());
    if (card < 0)
        return card;
    char device[32];
    snprintf(device, sizeof(device), "hw:%d", card);
    const int err = snd_ctl_open(ctl, device, SND_CTL_NONBLOCK);
    // The handle stays null after a failed open, so that free_user_control has nothing to close.
    if (err < 0) {
        *ctl = nullptr;
        return err;
    }
    syslog(LOG_NOTICE, "Card %s is back as %s after %.2f s", link.name.c_str(), device,
           static_cast<double>(now - link.lost_since_ns) / 1e9);
    // Cleared only once the handle is open: failed tries keep the time of the loss, from which the
    // message counts.
    link.lost_since_ns = 0;
    return 0;
}
