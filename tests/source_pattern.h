// SPDX-License-Identifier: LGPL-2.1-or-later
/* The samples that the test source delivers: a pure function of seed, frame and channel, so that
 * a test can tell which slave frame and channel every output sample came from. */
#ifndef SOURCE_PATTERN_H
#define SOURCE_PATTERN_H

#include <cstdint>

inline uint32_t pattern_word(uint32_t seed, uint64_t frame, uint32_t channel) {
    uint64_t z = (frame << 6 | channel) + (uint64_t(seed) << 40) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>(z ^ (z >> 31));
}

template <typename S> S pattern_sample(uint32_t seed, uint64_t frame, uint32_t channel) {
    return static_cast<S>(pattern_word(seed, frame, channel));
}

/* The value of a 24-bit sample (S24_3LE, S24_LE): the word's low 24 bits. In S24_LE the
 * unused top byte of each sample holds the word's top byte, not the value's sign, so that a
 * reader that does not ignore it is caught. */
inline int32_t pattern_sample24(uint32_t seed, uint64_t frame, uint32_t channel) {
    return static_cast<int32_t>(pattern_word(seed, frame, channel) << 8) >> 8;
}

#endif
