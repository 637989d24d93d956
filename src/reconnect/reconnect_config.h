// SPDX-License-Identifier: LGPL-2.1-or-later
/* The definition of a mux_reconnect PCM: which capture device it owns and the parameters it runs,
 * fixed in the configuration so that the PCM can be set up while the device is away. */
#ifndef RECONNECT_CONFIG_H
#define RECONNECT_CONFIG_H

#include <alsa/asoundlib.h>
#include <string>

namespace reconnect {

constexpr int min_retry_ms = 50;
constexpr int max_retry_ms = 10000;
constexpr int default_retry_ms = 500;

struct source_config {
    std::string card; /* as given: an id, a number, or a control device path */
    int device = 0;
    std::string pcm; /* a PCM opened in place of the card's device, when given */
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    unsigned rate = 0;
    unsigned channels = 0;
    int retry_ms = default_retry_ms;
};

/* Reads the PCM's definition; 0 or -EINVAL, with the reason logged and given to SNDERR. */
int read_source_config(snd_config_t *conf, const char *name, source_config &config);

/* "card USB8 device 0", or "pcm NAME", for messages. */
std::string describe_device(const source_config &config);

} // namespace reconnect

#endif
