// SPDX-License-Identifier: LGPL-2.1-or-later
/* What a fade must produce, computed independently of the module's blend. */
#ifndef FADE_MODEL_H
#define FADE_MODEL_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "crossfade.h"

/* The weights as the fade is defined: the new routing's rises from frame 0, linearly or as
 * the sine of a quarter turn in 1024 steps, and both are Q16. */
inline std::pair<int64_t, int64_t> model_weights(mux::fade_curve curve, unsigned k,
                                                 unsigned length) {
    if (curve == mux::fade_curve::linear) {
        const int64_t w = (static_cast<int64_t>(k + 1) * 65536) / (length + 1);
        return {65536 - w, w};
    }
    const int64_t step = (static_cast<int64_t>(k + 1) * 1024) / (length + 1);
    auto q16_sine = [](int64_t i) {
        return std::llround(65536.0 * std::sin(M_PI / 2 * i / 1024.0));
    };
    return {q16_sine(1024 - step), q16_sine(step)};
}

/* old x w_old + new x w_new, floored and saturated. */
template <typename S> S model_blend(S old_sample, S new_sample, std::pair<int64_t, int64_t> w) {
    const int64_t sum = old_sample * w.first + new_sample * w.second;
    const int64_t y = sum >= 0 ? sum / 65536 : -((-sum + 65535) / 65536);
    return static_cast<S>(
        std::clamp<int64_t>(y, std::numeric_limits<S>::min(), std::numeric_limits<S>::max()));
}

#endif
