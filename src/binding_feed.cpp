// SPDX-License-Identifier: LGPL-2.1-or-later
#include "binding_feed.h"

#include <algorithm>
#include <cstdio>

namespace mux {

namespace {

/* Numbers by snprintf: std::to_string would add a symbol to the module's exports. */
std::string term_text(int32_t src_channel, int32_t gain_tenthdB, bool invert, int32_t trim,
                      int32_t min_tenthdB, int32_t max_tenthdB) {
    char slave[32];
    snprintf(slave, sizeof(slave), "slave %d", src_channel);
    std::string text = slave;
    // The sum is taken in 64 bits, so a gain and a trim near the int32 limits cannot overflow
    // before the clamp. Gain -30 with trim -40 and a minimum of -60 gives -70, clamped to -60 and
    // printed as "-6.0 dB".
    const int64_t tenths =
        std::clamp<int64_t>(int64_t{gain_tenthdB} + trim, min_tenthdB, max_tenthdB);
    // A gain that the trim cancels is left out: -30 with trim 30 reads just "slave 3".
    if (tenths != 0) {
        char gain[32];
        snprintf(gain, sizeof(gain), " at %+.1f dB", static_cast<double>(tenths) / 10.0);
        text += gain;
    }
    return invert ? text + " inverted" : text;
}

} // namespace

std::string feed_text(const struct connection *feeding, int32_t trim_tenthdB, int32_t min_tenthdB,
                      int32_t max_tenthdB) {
    if (feeding == nullptr)
        return "silence";
    // Once there are terms, the connection's own channel, gain and inversion are ignored.
    if (feeding->n_terms == 0)
        return feeding->src_channel < 0
                   ? "silence"
                   : term_text(feeding->src_channel, feeding->gain_tenthdB, feeding->invert != 0,
                               trim_tenthdB, min_tenthdB, max_tenthdB);
    std::string text;
    for (uint32_t t = 0; t < feeding->n_terms; ++t) {
        const struct mix_term &term = feeding->terms[t];
        if (term.src_channel < 0)
            continue;
        // The separator depends on the text so far and not on t, so a skipped first term leaves no
        // leading " + ".
        text += (text.empty() ? "" : " + ") + term_text(term.src_channel, term.gain_tenthdB,
                                                        term.invert != 0, trim_tenthdB, min_tenthdB,
                                                        max_tenthdB);
    }
    return text.empty() ? "silence" : text;
}

} // namespace mux
