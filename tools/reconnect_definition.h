// SPDX-License-Identifier: LGPL-2.1-or-later
/* What amuxcheck tells about reconnecting sources: the state a source reports, and a ready
 * mux_reconnect definition for a card that is present. */
#ifndef RECONNECT_DEFINITION_H
#define RECONNECT_DEFINITION_H

#include <alsa/asoundlib.h>
#include <string>
#include <vector>

namespace reconnect_check {

/* The lines a mux_reconnect PCM (or one under a mux) puts in its dump: its device and its
 * state ("present as hw:2,0", "away (absent) since 3.0 s, 5 retries"). Empty without one. */
std::vector<std::string> source_state(snd_pcm_t *pcm);

/* Prints a mux_reconnect definition for the capture device `device` ("hw:2", "hw:USB8,1",
 * "2", "USB8" or a /dev/snd/by-id link) as the card offers it now; 1 when there is none. */
int print_definition(const char *device);

} // namespace reconnect_check

#endif
