// SPDX-License-Identifier: LGPL-2.1-or-later
/* A running source's state where a checker in another process finds it: one small file per
 * source and process, $XDG_RUNTIME_DIR/mux_reconnect/NAME.PID, holding one line
 * "SINCE RETRIES STATE" (SINCE in seconds of the real-time clock; STATE "present as hw:2,0" or
 * "away (No such device)"). Written when the state changes and at every try, removed at the
 * close. Nothing is written without XDG_RUNTIME_DIR (a system service without a session). */
#ifndef RECONNECT_STATE_FILE_H
#define RECONNECT_STATE_FILE_H

#include <string>

namespace reconnect {

/* The directory of the files, or "" without XDG_RUNTIME_DIR. */
std::string state_directory();

/* The file of the source `pcm_name` in the process `pid`: its name with '/' made '_'. */
std::string state_file_name(const std::string &pcm_name, long pid);

/* Replaces the file's line; quietly does nothing when it cannot (a checker's aid only). */
void publish_state(const std::string &path, long long since_s, unsigned retries,
                   const std::string &state);

void withdraw_state(const std::string &path);

} // namespace reconnect

#endif
