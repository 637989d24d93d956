/* The mux capture filter: entry point, instance record and the extplug callbacks. */
#ifndef PCM_MUX_H
#define PCM_MUX_H

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include "plugin_bindings.h"
#include "plugin_control.h"
#include "plugin_gain.h"
#include "plugin_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mux_route_cache;

struct mux_private_data {
    user_control_list user_controls;
    long selected_binding; /* position in bindings, as the selector element last said */
    struct gain_table *gain_table;
    struct pcm_settings *pcm_settings; /* set once the stream has been initialised */
    snd_pcm_sw_params_t *sw_params;
    binding_list bindings;
    /* The selector may hold a value with no binding behind it (an element that existed with a
     * wider range); the binding last in force then stays, and the value is reported once. */
    long binding_in_force;
    long refused_selection; /* -1 when the selection is usable */
    /* The routing kernels' plan for the binding in force, made again only when it changes. */
    struct mux_route_cache *route_cache;
};

/* Internal to the module; declared here for the tests that drive the callbacks directly. */
struct mux_private_data *pcm_mux_alsa_plugin_new_private_data(void);
void pcm_mux_alsa_plugin_free_private_data(struct mux_private_data *private_data);
int pcm_mux_alsa_plugin_close(snd_pcm_extplug_t *ext);
int pcm_mux_alsa_plugin_init(snd_pcm_extplug_t *ext);
snd_pcm_sframes_t
pcm_mux_alsa_plugin_transfer(snd_pcm_extplug_t *ext, const snd_pcm_channel_area_t *dst_areas,
                             snd_pcm_uframes_t dst_offset, const snd_pcm_channel_area_t *src_areas,
                             snd_pcm_uframes_t src_offset, snd_pcm_uframes_t size);

#ifdef __cplusplus
}

#include <cstddef>

namespace mux {

/* floor(x * m / 65536) clamped to 16 bits. The integer half of the Q16.16 multiplier times x
 * fits 31 bits, and so does the fraction product; the sign of the sum is that of x. */
constexpr int16_t scale_s16(int16_t x, uint32_t m) {
    const int32_t i = static_cast<int32_t>(m >> 16);
    const int32_t f = static_cast<int32_t>(m & 0xFFFF);
    const int32_t y = x * i + ((x * f) >> 16);
    return static_cast<int16_t>(y > INT16_MAX ? INT16_MAX : y < INT16_MIN ? INT16_MIN : y);
}

/* floor(x * m / 65536) clamped to 32 bits; the exact product fits 63 bits. */
constexpr int32_t scale_s32(int32_t x, uint32_t m) {
    const int64_t y = (static_cast<int64_t>(x) * m) >> 16;
    return static_cast<int32_t>(y > INT32_MAX ? INT32_MAX : y < INT32_MIN ? INT32_MIN : y);
}

template <typename S> constexpr S byte_swapped(S x) {
    if constexpr (sizeof(S) == 2)
        return static_cast<S>(__builtin_bswap16(static_cast<uint16_t>(x)));
    else
        return static_cast<S>(__builtin_bswap32(static_cast<uint32_t>(x)));
}

/* The one place where a sample is scaled: every kernel, swapped or not, goes through here. */
template <typename S, bool Swap> constexpr S scaled(S raw, uint32_t m) {
    const S x = Swap ? byte_swapped(raw) : raw;
    S y;
    if constexpr (sizeof(S) == 2)
        y = scale_s16(x, m);
    else
        y = scale_s32(x, m);
    return Swap ? byte_swapped(y) : y;
}

/* Scales n samples in place, lane j by multipliers[j]: the portable loop of the interleaved
 * path, exposed so that its byte-swapped form, which no accepted format reaches through ALSA,
 * can be tested directly. */
void scale_lanes_s16(int16_t *samples, const uint32_t *multipliers, size_t n, bool swap);
void scale_lanes_s32(int32_t *samples, const uint32_t *multipliers, size_t n, bool swap);

} // namespace mux
#endif

#endif
