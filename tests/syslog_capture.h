// SPDX-License-Identifier: LGPL-2.1-or-later
/* Captures the module's syslog lines in the test process, without a syslog daemon. */
#ifndef SYSLOG_CAPTURE_H
#define SYSLOG_CAPTURE_H

#include <string>
#include <vector>

struct log_line {
    int priority;
    std::string text;
    bool operator==(const log_line &) const = default;
};

std::vector<log_line> &captured_log();
void clear_log();
/* Lines at the given priority, in order. */
std::vector<std::string> log_at(int priority);
bool log_has(int priority, const std::string &text);

#endif
