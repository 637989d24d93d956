// SPDX-License-Identifier: LGPL-2.1-or-later
/* The samples that the test source delivers: a pure function of seed, frame and channel, so that
 * a test can tell which slave frame and channel every output sample came from. */
#ifndef SOURCE_PATTERN_H
#define SOURCE_PATTERN_H

#include <bit>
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

/* A sample as a stream of the given byte order stores it, or the value of one so stored (the
 * same swap both ways): S16_LE and S32_LE streams hold little-endian samples on every CPU. */
template <typename S> S in_byte_order(S x, bool big_endian) {
    if (big_endian == (std::endian::native == std::endian::big))
        return x;
    if constexpr (sizeof(S) == 2)
        return static_cast<S>(__builtin_bswap16(static_cast<uint16_t>(x)));
    else
        return static_cast<S>(__builtin_bswap32(static_cast<uint32_t>(x)));
}

template <typename S> S in_little_endian(S x) {
    return in_byte_order(x, false);
}

#endif
