// SPDX-License-Identifier: LGPL-2.1-or-later
/* How the reference kernels read and write one sample. */
#ifndef SAMPLE_ACCESS_H
#define SAMPLE_ACCESS_H

#include "route.h"

namespace mux {

/* Every sample is read and written as bytes: the application's buffer (RW access hands it to
 * the transfer) may lie at any address, and compilers make each copy one unaligned access. */
template <typename S> inline S load(const void *p) {
    S x;
    __builtin_memcpy(&x, p, sizeof(S));
    return x;
}

template <typename S> inline void store(void *p, S x) {
    __builtin_memcpy(p, &x, sizeof(S));
}

/* One slave sample at the application's width: a plain load when the formats are one, else the
 * value's bytes at the top and zeros below. Instantiated per conversion, so each loop does only
 * its own. */
template <typename S, sample_conversion C> inline S widen(const char *p) {
    if constexpr (C.copies()) {
        return load<S>(p);
    } else {
        unsigned char bytes[sizeof(S)];
        for (unsigned i = 0; i < sizeof(S); ++i)
            bytes[i] = C.byte_of[i] < 0 ? 0 : static_cast<unsigned char>(p[C.byte_of[i]]);
        S x;
        __builtin_memcpy(&x, bytes, sizeof(S));
        return x;
    }
}

} // namespace mux

#endif
