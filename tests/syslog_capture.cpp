// SPDX-License-Identifier: LGPL-2.1-or-later
#include "syslog_capture.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <syslog.h>

/* These definitions take the place of libc's in the test executables, which export them, so
 * that the module loaded by libasound logs here too. A fortified build calls the _chk forms. */
namespace {
// Stands in for the C library's syslog functions: every variant passes its format and arguments to
// record(), which stores the finished text with its priority in one list for the whole process.
// Tests read that list through log_at and log_has, or whole through captured_log. It grows until
// clear_log empties it, so a test clears it before the step whose lines it checks.
void record(int priority, const char *format, va_list args) {
    char text[2048];
    // A message longer than 2047 characters is stored cut off, since vsnprintf keeps the last byte
    // for the terminator.
    vsnprintf(text, sizeof(text), format, args);
    captured_log().push_back({priority, text});
    if (getenv("MUX_TEST_SHOW_LOG") != nullptr)
        fprintf(stderr, "syslog<%d>: %s\n", priority, text);
}
} // namespace

extern "C" {
__attribute__((visibility("default"))) void vsyslog(int priority, const char *format,
                                                    va_list args) {
    record(priority, format, args);
}
__attribute__((visibility("default"))) void syslog(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}
__attribute__((visibility("default"))) void __syslog_chk(int priority, int, const char *format,
                                                         ...) {
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}
__attribute__((visibility("default"))) void __vsyslog_chk(int priority, int, const char *format,
                                                          va_list args) {
    record(priority, format, args);
}
}

std::vector<log_line> &captured_log() {
    // Built on first use, so a line logged during another file's static initialisation still finds
    // a live vector.
    static std::vector<log_line> lines;
    return lines;
}

void clear_log() {
    captured_log().clear();
}

std::vector<std::string> log_at(int priority) {
    std::vector<std::string> lines;
    for (const auto &line : captured_log())
        if (line.priority == priority)
            lines.push_back(line.text);
    return lines;
}

bool log_has(int priority, const std::string &text) {
    for (const auto &line : captured_log())
        if (line.priority == priority && line.text == text)
            return true;
    return false;
}
