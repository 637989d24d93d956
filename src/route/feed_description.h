// SPDX-License-Identifier: LGPL-2.1-or-later
/* What feeds an output channel under a binding, in words, as the routing takes it: the
 * checker's meter shows it beside every output's level. */
#ifndef FEED_DESCRIPTION_H
#define FEED_DESCRIPTION_H

#include <cstddef>

#include "route.h"

namespace mux {

/* "slave 3", "slave 3 at -6.0 dB", "slave 3 inverted", a mix's terms joined by " + " ("slave
 * 0 at -6.0 dB + slave 1 at -6.0 dB + slave 3 inverted") or "silence" into `text` (of `size`
 * bytes, cut to fit): the last connection to `output` counts, and with trims (one per output,
 * `n_trims` of them) every gain is the connection's or the term's plus the output's trim,
 * clamped to the gain table's range. */
void describe_feed(connection_list connections, unsigned output, const int32_t *trims,
                   unsigned n_trims, const struct gain_table *gain_table, char *text, size_t size);

} // namespace mux

#endif
