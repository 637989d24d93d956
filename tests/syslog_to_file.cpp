// SPDX-License-Identifier: LGPL-2.1-or-later
/* Preloaded into a program of the kernel bench (arecord) so that the modules' syslog lines reach
 * the file named by MUX_SYSLOG_FILE, one "<priority> text" line each: the guest has no syslog
 * daemon, and a case checks what was logged. */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
void append(int priority, const char *format, va_list args) {
    const char *path = getenv("MUX_SYSLOG_FILE");
    FILE *f = path != nullptr ? fopen(path, "a") : nullptr;
    if (f == nullptr)
        return;
    fprintf(f, "<%d> ", priority & 7);
    vfprintf(f, format, args);
    fputc('\n', f);
    fclose(f);
}
} // namespace

extern "C" {
__attribute__((visibility("default"))) void vsyslog(int priority, const char *format,
                                                    va_list args) {
    append(priority, format, args);
}
__attribute__((visibility("default"))) void syslog(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    append(priority, format, args);
    va_end(args);
}
__attribute__((visibility("default"))) void __syslog_chk(int priority, int, const char *format,
                                                         ...) {
    va_list args;
    va_start(args, format);
    append(priority, format, args);
    va_end(args);
}
__attribute__((visibility("default"))) void __vsyslog_chk(int priority, int, const char *format,
                                                          va_list args) {
    append(priority, format, args);
}
}
