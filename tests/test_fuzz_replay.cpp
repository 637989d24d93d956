// SPDX-License-Identifier: LGPL-2.1-or-later
/* Replays the fuzzer's seed corpus and every input it ever reported through the same open,
 * read and close as the fuzzer, in the normal and the sanitizer builds. */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../fuzz/config_case.h"

namespace {

TEST(FuzzReplay, SeedsAndRegressionsRunCleanly) {
    size_t replayed = 0;
    for (const char *dir : {MUX_FUZZ_DIR "/corpus", MUX_FUZZ_DIR "/regressions"})
        for (const auto &entry : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            run_config_case(MUX_MODULE_PATH, bytes.str());
            ++replayed;
        }
    EXPECT_GT(replayed, 0u);
}

} // namespace
