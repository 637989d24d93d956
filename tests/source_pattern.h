// SPDX-License-Identifier: LGPL-2.1-or-later
/* The samples that the test source delivers: a pure function of seed, frame and channel, so that
 * a test can tell which slave frame and channel every output sample came from. */
#ifndef SOURCE_PATTERN_H
#define SOURCE_PATTERN_H

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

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

/* Signals of known level a channel can carry instead of the pattern (the source's "signals"
 * key), for the checker's meter: digital silence; a full-scale square of 48 frames' period;
 * a constant quarter of full scale (-12.0 dBFS); a 1 kHz sine with its peak at a tenth of full
 * scale (-20.0 dBFS peak, -23.0 dBFS RMS). */
enum class source_signal { pattern, zero, square, offset, sine };

inline bool parse_source_signal(const char *name, size_t length, source_signal *signal) {
    static const struct {
        const char *name;
        source_signal signal;
    } names[] = {{"pattern", source_signal::pattern},
                 {"zero", source_signal::zero},
                 {"square", source_signal::square},
                 {"offset", source_signal::offset},
                 {"sine", source_signal::sine}};
    for (const auto &n : names)
        if (strlen(n.name) == length && strncmp(n.name, name, length) == 0) {
            *signal = n.signal;
            return true;
        }
    return false;
}

template <typename S>
S signal_sample(source_signal signal, uint32_t seed, uint64_t frame, uint32_t channel,
                unsigned rate) {
    constexpr double full_scale = -double(std::numeric_limits<S>::min());
    switch (signal) {
    case source_signal::zero:
        return 0;
    case source_signal::square:
        return frame / 24 % 2 == 0 ? std::numeric_limits<S>::max() : std::numeric_limits<S>::min();
    case source_signal::offset:
        return static_cast<S>(full_scale / 4);
    case source_signal::sine: {
        /* The phase from the frame modulo the rate, exact over any length of capture. */
        const double phase = 2 * M_PI * double(frame * 1000 % rate) / rate;
        return static_cast<S>(std::lround(0.1 * full_scale * std::sin(phase)));
    }
    case source_signal::pattern:
        break;
    }
    return pattern_sample<S>(seed, frame, channel);
}

#endif
