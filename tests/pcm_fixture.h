// SPDX-License-Identifier: LGPL-2.1-or-later
/* Opens PCMs from configuration text through the real libasound, with the build's module (and
 * the tests' own source) loaded by PCM type, and reads frames with any access type. */
#ifndef PCM_FIXTURE_H
#define PCM_FIXTURE_H

#include <alsa/asoundlib.h>
#include <cstring>
#include <string>
#include <vector>

#include "alsa_config.h"
#include "source_pattern.h"

// Lets a test open a PCM from configuration text, negotiate hardware parameters and read samples
// in a uniform layout. test_pcm::open puts these type definitions ahead of the test's own, so that
// libasound loads the modules from the build's paths. set_params must then succeed before
// read_frames, and both need the same capture_params, since read_frames takes the access type,
// channel count and format from it rather than from the PCM.
inline std::string plugin_types() {
    return "pcm_type.mux_alsa_plugin { lib \"" MUX_MODULE_PATH "\" }\n"
           "pcm_type.mux_test_source { lib \"" MUX_SOURCE_PATH "\" }\n";
}

/* A PCM named "test" defined by the given configuration (the text inside pcm.test { }), plus
 * any further definitions. */
struct test_pcm {
    snd_pcm_t *pcm = nullptr;
    config_ptr config;
    int open(const std::string &definition, snd_pcm_stream_t stream = SND_PCM_STREAM_CAPTURE,
             const std::string &more = "", const char *name = "test", int mode = 0) {
        // Lets one object be opened repeatedly; the old PCM is closed before the configuration it
        // was opened from is replaced.
        close();
        config = parse_config(plugin_types() + more + "pcm.test {\n" + definition + "\n}\n");
        if (!config)
            return -999;
        return snd_pcm_open_lconf(&pcm, name, stream, mode, config.get());
    }
    void close() {
        if (pcm != nullptr)
            snd_pcm_close(pcm);
        pcm = nullptr;
    }
    // The body runs before the members are destroyed, so the PCM is closed while config still
    // exists.
    ~test_pcm() { close(); }
};

struct capture_params {
    snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED;
    snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    unsigned rate = 48000;
    unsigned channels = 2;
    snd_pcm_uframes_t period = 256;
    unsigned periods = 4;
};

inline int set_params(snd_pcm_t *pcm, const capture_params &p) {
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    int err;
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm, hw, p.access)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm, hw, p.format)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm, hw, p.channels)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(pcm, hw, p.rate, 0)) < 0)
        return err;
    // The period may be adjusted to the nearest one supported, while the rate above must match
    // exactly. The buffer is then derived from the period granted, not the one requested: 256
    // frames times 4 periods asks for 1024.
    snd_pcm_uframes_t period = p.period;
    int dir = 0;
    if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir)) < 0)
        return err;
    snd_pcm_uframes_t buffer = period * p.periods;
    if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0)
        return err;
    return snd_pcm_hw_params(pcm, hw);
}

/* Reads frames into an interleaved vector of sample values (little-endian formats converted on
 * a big-endian CPU), whatever the access type. Returns 0 or an error. */
template <typename S>
int read_frames(snd_pcm_t *pcm, const capture_params &p, size_t frames, std::vector<S> &out,
                size_t chunk = 100) {
    const unsigned ch = p.channels;
    // A recognisable filler, so that samples a read failed to deliver do not pass for silence.
    out.assign(frames * ch, S(0x5A5A));
    size_t done = 0;
    std::vector<std::vector<S>> planes(ch, std::vector<S>(chunk));
    while (done < frames) {
        // The last read is shortened to fit: 3000 frames in chunks of 333 take nine full reads and
        // one of 3, if none comes back short.
        const size_t want = std::min(chunk, frames - done);
        snd_pcm_sframes_t got;
        switch (p.access) {
        case SND_PCM_ACCESS_RW_INTERLEAVED:
            got = snd_pcm_readi(pcm, &out[done * ch], want);
            break;
        case SND_PCM_ACCESS_RW_NONINTERLEAVED: {
            std::vector<void *> bufs(ch);
            for (unsigned c = 0; c < ch; ++c)
                bufs[c] = planes[c].data();
            got = snd_pcm_readn(pcm, bufs.data(), want);
            // The planes are refilled from their start by each read, hence k there and done + k in
            // the output. A negative got skips the loop and is handled below.
            for (snd_pcm_sframes_t k = 0; k < got; ++k)
                for (unsigned c = 0; c < ch; ++c)
                    out[(done + k) * ch + c] = planes[c][k];
            break;
        }
        default: {
            // Unlike the read calls, direct access to the ring buffer does not start a prepared
            // stream.
            if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED)
                snd_pcm_start(pcm);
            snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
            if (avail < 0)
                return static_cast<int>(avail);
            if (avail == 0) {
                snd_pcm_wait(pcm, 1000);
                continue;
            }
            const snd_pcm_channel_area_t *areas;
            snd_pcm_uframes_t offset, n = std::min<snd_pcm_uframes_t>(want, avail);
            int err = snd_pcm_mmap_begin(pcm, &areas, &offset, &n);
            if (err < 0)
                return err;
            for (snd_pcm_uframes_t k = 0; k < n; ++k)
                for (unsigned c = 0; c < ch; ++c) {
                    // first and step are in bits. For interleaved 16-bit stereo, channel 1 has
                    // first 16 and step 32, so frame 3 lies at (16 + 96) / 8 = byte 14.
                    const char *at = static_cast<const char *>(areas[c].addr) +
                                     (areas[c].first + (offset + k) * areas[c].step) / 8;
                    std::memcpy(&out[(done + k) * ch + c], at, sizeof(S));
                }
            got = snd_pcm_mmap_commit(pcm, offset, n);
        }
        }
        if (got == -EAGAIN) { /* a non-blocking PCM with nothing to read yet */
            snd_pcm_wait(pcm, 1000);
            continue;
        }
        if (got < 0)
            return static_cast<int>(got);
        // Advances by what was delivered, not by want, so a short read is continued by the next
        // pass.
        done += static_cast<size_t>(got);
    }
    if (snd_pcm_format_little_endian(p.format) == 1)
        for (S &x : out)
            x = in_little_endian(x);
    return 0;
}

#endif
