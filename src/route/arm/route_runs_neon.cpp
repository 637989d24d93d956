// SPDX-License-Identifier: LGPL-2.1-or-later
/* The ARM kernel for rows to rows: each lane one contiguous run scaled by its multiplier, two
 * 16-byte vectors at a time. On 32-bit ARM these files alone are built with NEON enabled, and
 * everything in them has internal linkage. */
#include <arm_neon.h>

#include "route_plan.h"
#include "scale_neon.h"

namespace mux {

namespace {

template <typename Scaler>
size_t scale_run(const vector_scaling &lane, const uint8_t *src, uint8_t *dst, size_t bytes) {
    Scaler scale;
    scale.init(lane);
    size_t done = 0;
    for (; done + 32 <= bytes; done += 32) {
        const uint8x16_t a = vld1q_u8(src + done), b = vld1q_u8(src + done + 16);
        vst1q_u8(dst + done, scale(a));
        vst1q_u8(dst + done + 16, scale(b));
    }
    return done;
}

} // namespace

size_t scale_run_neon(unsigned sample_bytes, const vector_scaling &lane, const uint8_t *src,
                      uint8_t *dst, size_t samples) {
    const size_t bytes = samples * sample_bytes;
    return (sample_bytes == 2 ? scale_run<s16_scaler>(lane, src, dst, bytes)
                              : scale_run<s32_scaler>(lane, src, dst, bytes)) /
           sample_bytes;
}

} // namespace mux
