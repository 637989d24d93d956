// SPDX-License-Identifier: LGPL-2.1-or-later
/* libFuzzer target: configuration text for a mux_alsa_plugin PCM (see config_case.h). */
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "config_case.h"

namespace {
void quiet(const char *, int, const char *, int, const char *, ...) {}
} // namespace

/* The module's syslog lines would only slow the fuzzer down. */
extern "C" __attribute__((visibility("default"))) void syslog(int, const char *, ...) {}
extern "C" __attribute__((visibility("default"))) void __syslog_chk(int, int, const char *, ...) {}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    snd_lib_error_set_handler(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    run_config_case(MUX_MODULE_PATH, std::string(reinterpret_cast<const char *>(data), size));
    return 0;
}
