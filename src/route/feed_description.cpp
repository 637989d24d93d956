// SPDX-License-Identifier: LGPL-2.1-or-later
#include "feed_description.h"

#include <algorithm>
#include <cstdio>

namespace mux {

namespace {

/* One slave channel at its gain, appended to `text` at `used`; returns the new length, which
 * stays below `size`. */
size_t append_term(char *text, size_t size, size_t used, const char *separator, int32_t src_channel,
                   int32_t tenths, bool invert) {
    // Once the text is full this returns early, and it also covers a `size` of 0, so that neither
    // `size - used` nor `size - 1` below can wrap.
    if (used >= size)
        return used;
    int n;
    if (tenths == 0)
        n = snprintf(text + used, size - used, "%sslave %d%s", separator, src_channel,
                     invert ? " inverted" : "");
    else
        n = snprintf(text + used, size - used, "%sslave %d at %+.1f dB%s", separator, src_channel,
                     static_cast<double>(tenths) / 10.0, invert ? " inverted" : "");
    // snprintf returns the length it wanted, not what it wrote, so the sum is held to the last
    // byte: size 16, used 10 and n 12 give 15, where the terminator stands.
    return n < 0 ? used : std::min(size - 1, used + static_cast<size_t>(n));
}

} // namespace

void describe_feed(connection_list connections, unsigned output, const int32_t *trims,
                   unsigned n_trims, const struct gain_table *gain_table, char *text, size_t size) {
    const struct connection *feeding = nullptr;
    // No break on a match: a later connection to the same output replaces an earlier one.
    for (connection_list c = connections; c != nullptr && *c != nullptr; ++c)
        if ((*c)->dst_channel == static_cast<int32_t>(output))
            feeding = *c;
    const bool trimmed = trims != nullptr && output < n_trims;
    const auto gain_of = [&](int32_t tenths) {
        return trimmed ? trimmed_gain(tenths, trims[output], gain_table) : tenths;
    };
    size_t used = 0;
    if (feeding != nullptr && feeding->n_terms == 0 && feeding->src_channel >= 0)
        used = append_term(text, size, used, "", feeding->src_channel,
                           gain_of(feeding->gain_tenthdB), feeding->invert != 0);
    // The separator depends on the text so far, not on `t`, so a skipped first term leaves no
    // leading " + ".
    for (uint32_t t = 0; feeding != nullptr && t < feeding->n_terms; ++t) {
        const struct mix_term &term = feeding->terms[t];
        if (term.src_channel >= 0)
            used = append_term(text, size, used, used > 0 ? " + " : "", term.src_channel,
                               gain_of(term.gain_tenthdB), term.invert != 0);
    }
    // Reached with no connection, or with only negative sources.
    if (used == 0)
        snprintf(text, size, "silence");
}

} // namespace mux
