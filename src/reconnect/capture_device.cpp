// SPDX-License-Identifier: LGPL-2.1-or-later
#include "capture_device.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace reconnect {
namespace {

// Lets the early returns of set_hw_params drop the container without a free at each one.
struct hw_params_deleter {
    void operator()(snd_pcm_hw_params_t *p) const { snd_pcm_hw_params_free(p); }
};
struct sw_params_deleter {
    void operator()(snd_pcm_sw_params_t *p) const { snd_pcm_sw_params_free(p); }
};

// `err` is a negative ALSA or errno code; "open" with -EACCES gives "open: Permission denied".
std::string step_failed(const char *what, int err) {
    return std::string(what) + ": " + snd_strerror(err);
}

/* mmap access, so that frames are copied once, from the device's ring into the PCM's; no rate
 * conversion, so that the frames are the device's own. */
int set_hw_params(snd_pcm_t *device, const device_params &params, std::string *refusal) {
    snd_pcm_hw_params_t *raw;
    int err = snd_pcm_hw_params_malloc(&raw);
    if (err < 0) {
        *refusal = step_failed("hardware parameters", err);
        return err;
    }
    // Takes ownership only after the allocation succeeded, since `raw` holds no valid pointer
    // before that.
    std::unique_ptr<snd_pcm_hw_params_t, hw_params_deleter> hw(raw);
    char what[64];
    // Starts from everything the device can do; each set call below narrows that space, so this
    // has to come first.
    if ((err = snd_pcm_hw_params_any(device, raw)) < 0) {
        *refusal = step_failed("hardware parameters", err);
        return err;
    }
    // Has to precede the rate step: with resampling off, a rate that only a conversion could
    // supply is refused there.
    snd_pcm_hw_params_set_rate_resample(device, raw, 0);
    // Non-interleaved is tried only when interleaved fails, and `err` then holds the second
    // result.
    if ((err = snd_pcm_hw_params_set_access(device, raw, SND_PCM_ACCESS_MMAP_INTERLEAVED)) < 0 &&
        (err = snd_pcm_hw_params_set_access(device, raw, SND_PCM_ACCESS_MMAP_NONINTERLEAVED)) < 0) {
        *refusal = step_failed("mmap access", err);
        return err;
    }
    if ((err = snd_pcm_hw_params_set_format(device, raw, params.format)) < 0) {
        snprintf(what, sizeof(what), "format %s", snd_pcm_format_name(params.format));
        *refusal = step_failed(what, err);
        return err;
    }
    if ((err = snd_pcm_hw_params_set_channels(device, raw, params.channels)) < 0) {
        snprintf(what, sizeof(what), "%u channels", params.channels);
        *refusal = step_failed(what, err);
        return err;
    }
    if ((err = snd_pcm_hw_params_set_rate(device, raw, params.rate, 0)) < 0) {
        snprintf(what, sizeof(what), "rate %u Hz", params.rate);
        *refusal = step_failed(what, err);
        return err;
    }
    // The sizes are wishes: the device may settle on near values, which land in these locals and
    // are not handed back. The caller's copy loop therefore wraps the two rings separately.
    snd_pcm_uframes_t period = params.period_size, buffer = params.buffer_size;
    int dir = 0;
    snd_pcm_hw_params_set_period_size_near(device, raw, &period, &dir);
    snd_pcm_hw_params_set_buffer_size_near(device, raw, &buffer);
    if ((err = snd_pcm_hw_params(device, raw)) < 0)
        *refusal = step_failed("hardware parameters", err);
    return err;
}

/* Started by the PCM's own start, never by a read; stopped by an overrun, which the PCM
 * reports. */
int set_sw_params(snd_pcm_t *device, std::string *refusal) {
    snd_pcm_sw_params_t *raw;
    int err = snd_pcm_sw_params_malloc(&raw);
    if (err < 0) {
        *refusal = step_failed("software parameters", err);
        return err;
    }
    std::unique_ptr<snd_pcm_sw_params_t, sw_params_deleter> sw(raw);
    snd_pcm_uframes_t boundary = 0, buffer = 0, period = 0;
    // The chain stops at the first failure and keeps its code in `err`. The sizes are read back
    // from the device, so the hardware parameters must already be installed. A start threshold of
    // `boundary` is more than a read can ask for; a stop threshold of the buffer size, say 4096,
    // stops the device once 4096 frames wait unread.
    if ((err = snd_pcm_sw_params_current(device, raw)) >= 0 &&
        (err = snd_pcm_sw_params_get_boundary(raw, &boundary)) >= 0 &&
        (err = snd_pcm_get_params(device, &buffer, &period)) >= 0 &&
        (err = snd_pcm_sw_params_set_start_threshold(device, raw, boundary)) >= 0 &&
        (err = snd_pcm_sw_params_set_stop_threshold(device, raw, buffer)) >= 0 &&
        (err = snd_pcm_sw_params_set_avail_min(device, raw, period)) >= 0)
        err = snd_pcm_sw_params(device, raw);
    if (err < 0)
        *refusal = step_failed("software parameters", err);
    return err;
}

} // namespace

bool device_present(const source_config &config, int *card) {
    *card = -1;
    if (!config.pcm.empty())
        return true;
    const int index = snd_card_get_index(config.card.c_str());
    if (index < 0)
        return false;
    // Card 2 with device 0 gives /dev/snd/pcmC2D0c, where the last letter marks capture.
    char node[64];
    snprintf(node, sizeof(node), "/dev/snd/pcmC%dD%dc", index, config.device);
    if (access(node, F_OK) != 0)
        return false;
    *card = index;
    return true;
}

// Leaves `*device` null for every result but `opened`. `refusal` must come in empty, because the
// prepare step tells by that whether a message was already written.
open_result open_device(const source_config &config, snd_config_t *root,
                        const device_params &params, snd_pcm_t **device, std::string *opened_as,
                        std::string *refusal) {
    *device = nullptr;
    int card;
    if (!device_present(config, &card))
        return open_result::absent;
    char name[32];
    int err;
    if (config.pcm.empty()) {
        snprintf(name, sizeof(name), "hw:%d,%d", card, config.device);
        *opened_as = name;
        // Non-blocking also makes the open of a device in use return -EBUSY instead of waiting for
        // it.
        err = snd_pcm_open(device, name, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    } else {
        *opened_as = config.pcm;
        err = snd_pcm_open_lconf(device, config.pcm.c_str(), SND_PCM_STREAM_CAPTURE,
                                 SND_PCM_NONBLOCK, root);
    }
    if (err < 0) {
        *device = nullptr;
        // The device can vanish between the presence check and the open, and for a PCM name this
        // is the first real test.
        if (err == -ENOENT || err == -ENODEV || err == -ENXIO)
            return open_result::absent;
        if (err == -EBUSY)
            return open_result::busy;
        *refusal = step_failed("open", err);
        return open_result::refused;
    }
    if (set_hw_params(*device, params, refusal) < 0 || set_sw_params(*device, refusal) < 0 ||
        (err = snd_pcm_prepare(*device)) < 0) {
        // Both set-up functions fill `refusal` when they fail, so an empty one means that prepare
        // failed and `err` is its code.
        if (refusal->empty())
            *refusal = step_failed("prepare", err);
        // Closing here frees the device for others, and the next try starts from a fresh handle.
        snd_pcm_close(*device);
        *device = nullptr;
        return open_result::refused;
    }
    return open_result::opened;
}

// An overrun state is not counted, as the device is still there. A suspended one is, so the caller
// closes and reopens it rather than resuming it.
bool device_gone(snd_pcm_t *device) {
    const snd_pcm_state_t state = snd_pcm_state(device);
    return state == SND_PCM_STATE_DISCONNECTED || state == SND_PCM_STATE_SUSPENDED;
}

} // namespace reconnect
