// SPDX-License-Identifier: LGPL-2.1-or-later
/* An instance's set-up after snd_pcm_extplug_create, and the formats it lets the slave run. */
#ifndef PCM_MUX_SETUP_H
#define PCM_MUX_SETUP_H

#include "pcm_mux.h"

namespace mux {

/* The slave formats that the routing converts and `pcm` offers, as bits widest first. */
unsigned slave_formats_offered(snd_pcm_t *pcm);

/* The one format the slave runs for both formats of the application side, or
 * SND_PCM_FORMAT_UNKNOWN when the formats stay linked (the slave runs the application's):
 * the widest the routing converts, unless the slave offers both S16_LE and S32_LE or none. */
snd_pcm_format_t fixed_slave_format(unsigned offered);

/* Everything after snd_pcm_extplug_create: the PCM then owns the instance, and closing it
 * releases the slave, the record and the extplug object through the close callback. */
int configure_instance(snd_pcm_extplug_t *ext, const char *name, const plugin_config &config);

/* The selectors, then the trim element: found on the card, or created there. */
int load_controls(snd_pcm_t *pcm, struct mux_private_data *private_data,
                  const plugin_config &config, config_list configs, uint32_t n_dst_channels);

} // namespace mux

#endif
