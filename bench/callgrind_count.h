// SPDX-License-Identifier: LGPL-2.1-or-later
/* callgrind's count of the instructions one run of a command executes, for the benches that
 * report instructions per frame beside their timings. */
#ifndef CALLGRIND_COUNT_H
#define CALLGRIND_COUNT_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

/* Runs `command` (a program and its arguments) under callgrind and returns its total, -1 when
 * it fails; `tag` keeps the output files of runs made at the same time apart. */
inline double callgrind_instructions(const std::string &command, const std::string &tag) {
    const std::string out = "/tmp/mux-bench-callgrind." + std::to_string(getpid()) + "." + tag;
    const std::string run = "valgrind --tool=callgrind --callgrind-out-file=" + out + " " +
                            command + " >/dev/null 2>&1";
    if (std::system(run.c_str()) != 0)
        return -1;
    FILE *f = fopen(out.c_str(), "r");
    char line[512];
    double total = -1;
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr)
        if (strncmp(line, "summary:", 8) == 0 || strncmp(line, "totals:", 7) == 0)
            total = atof(line + (line[0] == 's' ? 8 : 7));
    if (f != nullptr)
        fclose(f);
    remove(out.c_str());
    return total;
}

#endif
