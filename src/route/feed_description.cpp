// SPDX-License-Identifier: LGPL-2.1-or-later
#include "feed_description.h"

#include <cstdio>

namespace mux {

void describe_feed(connection_list connections, unsigned output, const int32_t *trims,
                   unsigned n_trims, const struct gain_table *gain_table, char *text, size_t size) {
    const struct connection *feeding = nullptr;
    for (connection_list c = connections; c != nullptr && *c != nullptr; ++c)
        if ((*c)->dst_channel == static_cast<int32_t>(output))
            feeding = *c;
    if (feeding == nullptr || feeding->src_channel < 0) {
        snprintf(text, size, "silence");
        return;
    }
    int32_t tenths = feeding->gain_tenthdB;
    if (trims != nullptr && output < n_trims)
        tenths = trimmed_gain(tenths, trims[output], gain_table);
    if (tenths == 0)
        snprintf(text, size, "slave %d", feeding->src_channel);
    else
        snprintf(text, size, "slave %d at %+.1f dB", feeding->src_channel,
                 static_cast<double>(tenths) / 10.0);
}

} // namespace mux
