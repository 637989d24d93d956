// SPDX-License-Identifier: LGPL-2.1-or-later
/* Records what is reported through libasound's error handler while it is installed. */
#ifndef LIB_ERROR_CAPTURE_H
#define LIB_ERROR_CAPTURE_H

#include <alsa/asoundlib.h>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

// Collects libasound's error reports in one list shared by the whole program. Constructing a
// lib_error_capture empties the list and installs the recording handler; destroying it restores
// the library's default.
struct lib_error {
    std::string file, function, message;
    int line, err;
};

inline std::vector<lib_error> &lib_errors() {
    static std::vector<lib_error> errors;
    return errors;
}

extern "C" inline void record_lib_error(const char *file, int line, const char *function, int err,
                                        const char *fmt, ...) {
    // A longer message is cut to 1023 characters.
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    lib_errors().push_back({file, function, text, line, err});
}

struct lib_error_capture {
    lib_error_capture() {
        lib_errors().clear();
        snd_lib_error_set_handler(record_lib_error);
    }
    // The list is left as it is, so lib_errors() stays readable until the next capture clears it.
    ~lib_error_capture() { snd_lib_error_set_handler(nullptr); }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto &e : lib_errors())
            out.push_back(e.message);
        return out;
    }
};

#endif
