// SPDX-License-Identifier: LGPL-2.1-or-later
#include "state_file.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace reconnect {

std::string state_directory() {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    // A relative path counts as unset, since it would depend on the process's current directory.
    if (runtime == nullptr || runtime[0] != '/')
        return "";
    return std::string(runtime) + "/mux_reconnect";
}

// The pid keeps two processes with the same PCM apart: "a/b" in process 1234 gives "a_b.1234". A
// slash left in would point into a subdirectory.
std::string state_file_name(const std::string &pcm_name, long pid) {
    std::string name = pcm_name;
    for (char &c : name)
        if (c == '/')
            c = '_';
    char suffix[24];
    snprintf(suffix, sizeof(suffix), ".%ld", pid);
    return name + suffix;
}

/* Written aside and renamed, so that a checker never reads half a line. */
void publish_state(const std::string &path, long long since_s, unsigned retries,
                   const std::string &state) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return;
    // The result is ignored: the directory usually exists already, and a real failure shows up
    // when fopen fails.
    mkdir(path.substr(0, slash).c_str(), 0700);
    const std::string aside = path + ".new";
    FILE *f = fopen(aside.c_str(), "we");
    if (f == nullptr)
        return;
    fprintf(f, "%lld %u %s\n", since_s, retries, state.c_str());
    // Buffered output may fail only at fclose, so the rename waits for its success; otherwise the
    // previous file stays in place.
    if (fclose(f) != 0 || rename(aside.c_str(), path.c_str()) != 0)
        unlink(aside.c_str());
}

void withdraw_state(const std::string &path) {
    if (!path.empty())
        unlink(path.c_str());
}

} // namespace reconnect
