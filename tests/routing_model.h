// SPDX-License-Identifier: LGPL-2.1-or-later
/* What a binding must produce, computed independently of the module's kernels. */
#ifndef ROUTING_MODEL_H
#define ROUTING_MODEL_H

#include <cstdint>
#include <limits>
#include <vector>

struct model_connection {
    int src, dst, gain_tenths;
};

/* floor(x * m / 65536), clamped to the sample range, by exact integer division. */
template <typename S> S model_scale(S x, uint32_t m) {
    const int64_t q = static_cast<int64_t>(x) * static_cast<int64_t>(m);
    const int64_t floored = q >= 0 ? q / 65536 : -((-q + 65535) / 65536);
    if (floored > std::numeric_limits<S>::max())
        return std::numeric_limits<S>::max();
    if (floored < std::numeric_limits<S>::min())
        return std::numeric_limits<S>::min();
    return static_cast<S>(floored);
}

/* One output frame from one slave frame; the last connection to a destination wins. */
template <typename S, typename Multiplier>
std::vector<S> model_frame(const std::vector<model_connection> &binding, const S *slave_frame,
                           unsigned slave_channels, unsigned n_dst, Multiplier multiplier) {
    std::vector<S> out(n_dst, S(0));
    for (const auto &c : binding) {
        if (c.src < 0 || static_cast<unsigned>(c.src) >= slave_channels)
            out[c.dst] = 0;
        else if (c.gain_tenths == 0)
            out[c.dst] = slave_frame[c.src];
        else
            out[c.dst] = model_scale<S>(slave_frame[c.src], multiplier(c.gain_tenths));
    }
    return out;
}

#endif
