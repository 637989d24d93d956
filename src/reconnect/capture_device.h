// SPDX-License-Identifier: LGPL-2.1-or-later
/* The capture device a mux_reconnect PCM owns: found by its name, opened with the parameters the
 * PCM runs, read without blocking, and closed at once when it goes away. */
#ifndef RECONNECT_CAPTURE_DEVICE_H
#define RECONNECT_CAPTURE_DEVICE_H

#include <alsa/asoundlib.h>
#include <string>

#include "reconnect_config.h"

namespace reconnect {

struct device_params {
    snd_pcm_format_t format;
    unsigned rate;
    unsigned channels;
    snd_pcm_uframes_t period_size;
    snd_pcm_uframes_t buffer_size;
};

/* Whether the device looks present, asked without a message: the card is found by its name and
 * has the capture device node. Always true for a device given as a PCM name (only its open can
 * tell). `card` receives the card's number now. */
bool device_present(const source_config &config, int *card);

/* busy: the device is there but another program has it open (a sound server's own node, a
 * second recorder). */
enum class open_result { opened, absent, busy, refused };

/* Opens the device non-blocking, sets it up with `params` and prepares it. `refusal` receives
 * what went wrong when the device is there but does not take the parameters. The PCM given as
 * `pcm` in the configuration is looked up in `root`. */
open_result open_device(const source_config &config, snd_config_t *root,
                        const device_params &params, snd_pcm_t **device, std::string *opened_as,
                        std::string *refusal);

/* A device whose reads can no longer succeed: unplugged, unbound, suspended. */
bool device_gone(snd_pcm_t *device);

} // namespace reconnect

#endif
