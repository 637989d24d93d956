// SPDX-License-Identifier: LGPL-2.1-or-later
#include "diagnostics.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <vector>

namespace mux {

namespace {

// Innermost live collector of this thread; outer_ links it to the one around it. log_error and
// explain reach it through log_line, and while it is null their lines go to syslog alone.
thread_local refusal_report *current_report = nullptr;

/* Optimal string alignment distance: insertions, deletions, changes and swaps of two
 * neighbours, each 1; letters compared without case. */
unsigned edit_distance(const char *a, const char *b) {
    const size_t n = strlen(a), m = strlen(b);
    // d[i][j] is the distance between the first i letters of a and the first j of b. Row 0 and
    // column 0 are plain insertions or deletions, so an empty string is as far from a key as the
    // key is long.
    std::vector<std::vector<unsigned>> d(n + 1, std::vector<unsigned>(m + 1));
    for (size_t i = 0; i <= n; ++i)
        d[i][0] = static_cast<unsigned>(i);
    for (size_t j = 0; j <= m; ++j)
        d[0][j] = static_cast<unsigned>(j);
    auto same = [](char x, char y) {
        return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
    };
    for (size_t i = 1; i <= n; ++i)
        for (size_t j = 1; j <= m; ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0u : 1u)});
            // A swap costs one step from two letters back in both strings: for "slvae" and
            // "slave", d[4][4] becomes d[2][2] + 1 = 1, where two changes would give 2.
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

void log_line(int priority, const char *format, va_list args, bool explanation) {
    char text[1024];
    vsnprintf(text, sizeof(text), format, args);
    // The text passes through "%s" because names and values already formatted into it may hold
    // percent signs. Beyond 1023 characters it is cut, for syslog and the collector alike.
    syslog(priority, "%s", text);
    if (current_report == nullptr)
        return;
    if (explanation)
        current_report->note_explanation(text);
    else
        current_report->note_error(text);
}

} // namespace

refusal_report::refusal_report() : outer_(current_report) {
    current_report = this;
}

refusal_report::~refusal_report() {
    // Collectors must end in the reverse order of their making and on the same thread, or the
    // wrong one would become current.
    current_report = outer_;
}

void refusal_report::note_error(const char *text) {
    // The first line is kept, as a copy, since text points into log_line's stack buffer; later
    // lines reach syslog only.
    if (first_error_.empty())
        first_error_ = text;
}

void refusal_report::note_explanation(const char *text) {
    if (explanation_.empty())
        explanation_ = text;
}

void log_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_line(LOG_ERR, format, args, false);
    va_end(args);
}

void explain(const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_line(LOG_NOTICE, format, args, true);
    va_end(args);
}

const char *nearest_key(const char *key, std::span<const char *const> known) {
    const unsigned length = static_cast<unsigned>(strlen(key));
    /* One slip in a short key, two in a longer one: more and any key is near any other. */
    const unsigned allowed = length <= 4 ? 1 : 2;
    const char *best = nullptr;
    // One above the limit, so the strict comparison admits distances up to allowed and best stays
    // null otherwise; on a tie the earlier key wins. "rate" finds "rates" at distance 1, but "slv"
    // is 2 from "slave" and finds nothing.
    unsigned best_distance = allowed + 1;
    for (const char *candidate : known) {
        const unsigned distance = edit_distance(key, candidate);
        if (distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

std::string key_list(std::span<const char *const> known) {
    std::string list;
    for (const char *key : known)
        list.append(list.empty() ? "" : ", ").append(key);
    return list;
}

} // namespace mux
