// SPDX-License-Identifier: LGPL-2.1-or-later
/* A check of the test fixtures, not of the module: the tests' own capture source, which the
 * stream suites compare the module's output against, delivers exactly its pattern with every
 * access type. */
#include <gtest/gtest.h>

#include "pcm_fixture.h"
#include "source_pattern.h"

namespace {

TEST(FixtureCheck, TestSourceDeliversThePatternWithEveryAccess) {
    for (auto access : {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED,
                        SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_MMAP_NONINTERLEAVED}) {
        test_pcm source;
        ASSERT_EQ(source.open("type mux_test_source seed 7"), 0);
        capture_params p;
        p.access = access;
        p.channels = 3;
        ASSERT_EQ(set_params(source.pcm, p), 0);
        std::vector<int16_t> frames;
        ASSERT_EQ(read_frames(source.pcm, p, 3000, frames, 333), 0);
        for (size_t f = 0; f < 3000; ++f)
            for (unsigned c = 0; c < 3; ++c)
                ASSERT_EQ(frames[f * 3 + c], pattern_sample<int16_t>(7, f, c))
                    << "access " << access << " frame " << f << " channel " << c;
    }
}

} // namespace
