// SPDX-License-Identifier: LGPL-2.1-or-later
/* amuxcheck --meter: captures from a PCM (or a mux PCM's slave alone) and shows every
 * channel's level, live on a terminal or as a table of a fixed capture. */
#ifndef METER_H
#define METER_H

#include <alsa/asoundlib.h>

namespace meter {

struct options {
    bool slave = false; /* the mux PCM's slave definition instead of the PCM */
    int seconds = 0;    /* a table of this many seconds; 0: live on a terminal, else 3 */
};

/* The exit status: 0, or 1 when the PCM cannot be opened or set up. */
int run(snd_config_t *config, const char *name, const options &options);

} // namespace meter

#endif
