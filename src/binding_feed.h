// SPDX-License-Identifier: LGPL-2.1-or-later
/* What feeds one output, in words: the module's debug lines and the checker's meter show it
 * alike. */
#ifndef BINDING_FEED_H
#define BINDING_FEED_H

#include <cstdint>
#include <string>

#include "plugin_bindings.h"

namespace mux {

/* "slave 3", "slave 3 at -6.0 dB", "slave 3 inverted", "slave 0 at -6.0 dB + slave 1 at -6.0
 * dB + slave 3 inverted" or "silence" (no connection, or no channel). Every gain is the
 * connection's or the term's plus `trim_tenthdB`, clamped to min_tenthdB..max_tenthdB, as the
 * routing takes it. */
std::string feed_text(const struct connection *feeding, int32_t trim_tenthdB = 0,
                      int32_t min_tenthdB = INT32_MIN, int32_t max_tenthdB = INT32_MAX);

} // namespace mux

#endif
