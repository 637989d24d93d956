// SPDX-License-Identifier: LGPL-2.1-or-later
/* Inside the crossfade: the weights of a chunk of faded frames in the forms the vector blends
 * take, and the blends of each instruction set. A blend writes what the reference blend
 * writes: floor((old * wo + new * wn) / 65536), saturated. */
#ifndef CROSSFADE_BLEND_H
#define CROSSFADE_BLEND_H

#include <cstddef>
#include <cstdint>

namespace mux {

/* Frames a fade is done in at most per pass: the old binding's routing goes through a scratch
 * buffer of this many frames of 32 channels. */
constexpr unsigned fade_chunk_frames = 1024;

/* Per frame of a fade, made when the fade's length is known (at prepare). S16: each weight w
 * as 2h + r (h = 32767, r = 2 for w = 65536), so that a multiply-add of (old, new) sample
 * pairs with (h_old, h_new) and one with (r_old, r_new) give the sum exactly as (2 * first +
 * second); packed old | new << 16. S32: the weights as they are. The arrays run 8 entries
 * past the fade for loads of whole vectors; a view starts at a frame of the fade. */
struct blend_weights {
    const int32_t *halves;
    const int32_t *rests;
    const int32_t *old_weight;
    const int32_t *new_weight;
};

/* Blends `frames` frames of `lanes` samples of `old` (interleaved alike) into `dst` in place;
 * returns the frames done, the rest being the caller's. `saturates`: the weights may sum to
 * more than 1 (equal power). */
using blend_kernel = size_t (*)(unsigned sample_bytes, bool saturates, unsigned lanes,
                                const blend_weights &weights, const uint8_t *old, uint8_t *dst,
                                size_t frames);

#ifdef MUX_HAVE_AVX2
size_t blend_avx2(unsigned sample_bytes, bool saturates, unsigned lanes,
                  const blend_weights &weights, const uint8_t *old, uint8_t *dst, size_t frames);
#endif
#ifdef MUX_HAVE_NEON
size_t blend_neon(unsigned sample_bytes, bool saturates, unsigned lanes,
                  const blend_weights &weights, const uint8_t *old, uint8_t *dst, size_t frames);
#endif

} // namespace mux

#endif
