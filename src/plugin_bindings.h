// SPDX-License-Identifier: LGPL-2.1-or-later
/* Channel bindings: which slave channel feeds each output channel, and with what gain. */
#ifndef PLUGIN_BINDINGS_H
#define PLUGIN_BINDINGS_H

#include <alsa/asoundlib.h>

#include "plugin_gain.h"
#include "plugin_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One slave channel of a mix, with its own gain and polarity. */
struct mix_term {
    int32_t src_channel; /* negative: adds nothing */
    int32_t gain_tenthdB;
    int32_t invert; /* non-zero: the sample enters the sum negated */
};

/* At most this many terms in one mix. */
#define MUX_MAX_MIX_TERMS 64

struct connection {
    int32_t src_channel; /* -1 (or any channel the slave lacks): silence */
    int32_t dst_channel;
    int32_t gain_tenthdB; /* 0: bit-exact copy */
    int32_t invert;       /* non-zero: the copy is negated (saturating: -32768 gives 32767) */
    /* A mix: the output is the exact sum of these terms, and the three fields above are
     * unused. 0 terms: a plain connection. Owned by the connection. */
    uint32_t n_terms;
    struct mix_term *terms;
};

/* NULL-terminated; owns its connections. */
typedef struct connection **connection_list;

struct binding {
    int32_t id; /* as configured; only shown in messages */
    connection_list connections;
};

/* NULL-terminated, in configuration order; a binding is selected by its position. */
typedef struct binding **binding_list;

PLUGIN_EXPORT connection_list plugin_bindings_new_connection_list(void);
PLUGIN_EXPORT void plugin_bindings_free_connection_list(connection_list connections);
PLUGIN_EXPORT binding_list plugin_bindings_new_binding_list(void);
PLUGIN_EXPORT void plugin_bindings_free_binding_list(binding_list bindings);

/* Appends the bindings of a "bindings" block; 1 on success, 0 (after logging why) on failure. */
PLUGIN_EXPORT int plugin_bindings_load(snd_config_t *bindings_config,
                                       const struct gain_table *gain_table, binding_list *bindings);

/* Derives the channel counts of both sides and checks that every binding fills every output
 * channel; 1 on success, 0 on failure. */
PLUGIN_EXPORT int plugin_bindings_get_n_and_verify_channels(binding_list bindings,
                                                            uint32_t *n_dst_channels,
                                                            uint32_t *n_src_channels);

#ifdef __cplusplus
}

namespace mux {

/* The same derivation and check for output channels below `limit` (1..256) instead of 32,
 * with the same messages: the module's own, for the max_channels key. */
int verify_channels(binding_list bindings, unsigned limit, uint32_t *n_dst_channels,
                    uint32_t *n_src_channels);

} // namespace mux
#endif

#endif
