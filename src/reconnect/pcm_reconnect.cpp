// SPDX-License-Identifier: LGPL-2.1-or-later
/* mux_reconnect: a capture PCM that owns one capture device and outlives it. While the device is
 * there the PCM delivers its frames as they are and its overruns as overruns; when a read says
 * it is gone, the device is closed at once and the PCM delivers silence at its rate on the
 * monotonic clock, looking for the device again by its name every retry_ms. The application
 * waits on one timer descriptor for the PCM's whole life, so that a loss changes nothing it
 * polls.
 *
 * libasound's ioplug owns the ring buffer (mmap_rw); every pointer update moves what the device
 * has, or the silence that is due, into it. */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/timerfd.h>
#include <syslog.h>
#include <unistd.h>

#include "capture_device.h"
#include "reconnect_config.h"
#include "state_file.h"

namespace {

using namespace reconnect;

constexpr long long ns_per_s = 1000000000LL;
constexpr const char display_name[] = "Tovren ALSA mux reconnecting source";

long long monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * ns_per_s + now.tv_nsec;
}

/* Frames of `rate` in `ns`, without the overflow of ns * rate after a few hours. */
uint64_t frames_in(long long ns, unsigned rate) {
    if (ns <= 0)
        return 0;
    const uint64_t seconds = static_cast<uint64_t>(ns / ns_per_s);
    const uint64_t rest = static_cast<uint64_t>(ns % ns_per_s);
    return seconds * rate + rest * rate / ns_per_s;
}

struct source {
    snd_pcm_ioplug_t io{};
    source_config config;
    std::string name;
    snd_config_t *root = nullptr; /* referenced while a device given as a PCM name is opened */

    snd_pcm_t *device = nullptr; /* null while the device is away */
    std::string opened_as;
    bool hw_set = false;

    /* The stream: frames written into the ring since the prepare. */
    uint64_t produced = 0;
    snd_pcm_uframes_t boundary = 0;
    snd_pcm_uframes_t avail_min = 1;
    bool running = false;
    bool overrun = false;

    /* While the device is away: silence is due from this origin on. */
    long long silence_origin_ns = 0;
    uint64_t silence_origin_frames = 0;
    long long away_since_ns = 0; /* 0: present */
    std::string away_reason;
    long long next_try_ns = 0;
    unsigned retries = 0;
    std::string told; /* the last "is there but" told during this absence */
    long long present_since_ns = 0;

    std::string state_path; /* where a checker finds the state while the PCM is set up */
};

source *of(snd_pcm_ioplug_t *io) {
    return static_cast<source *>(io->private_data);
}

device_params params_of(const source *s) {
    return {s->config.format, s->config.rate, s->config.channels, s->io.period_size,
            s->io.buffer_size};
}

/* Frames in the ring that the application has not read. */
snd_pcm_uframes_t filled(const source *s) {
    if (s->boundary == 0)
        return 0;
    const snd_pcm_uframes_t hw = static_cast<snd_pcm_uframes_t>(s->produced % s->boundary);
    return (hw + s->boundary - s->io.appl_ptr) % s->boundary;
}

snd_pcm_uframes_t space(const source *s) {
    const snd_pcm_uframes_t f = filled(s);
    return f >= s->io.buffer_size ? 0 : s->io.buffer_size - f;
}

/* ---- The device's presence: the only place where it comes and goes ---------------------- */

/* The state as a checker in another process reads it (see state_file.h). */
void publish(const source *s) {
    if (s->state_path.empty())
        return;
    const bool present = s->device != nullptr;
    const long long since = present ? s->present_since_ns : s->away_since_ns;
    if (since == 0)
        return;
    timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    const long long since_s = real.tv_sec - (monotonic_ns() - since) / ns_per_s;
    publish_state(s->state_path, since_s, present ? 0 : s->retries,
                  present ? "present as " + s->opened_as : "away (" + s->away_reason + ")");
}

void close_device(source *s) {
    if (s->device != nullptr)
        snd_pcm_close(s->device);
    s->device = nullptr;
}

void start_silence(source *s, long long now) {
    s->silence_origin_ns = now;
    s->silence_origin_frames = s->produced;
}

/* Closed before anything else: a driver that unbinds waits until every handle is closed. */
void lose_device(source *s, int err) {
    close_device(s);
    const long long now = monotonic_ns();
    s->away_since_ns = now;
    s->away_reason = snd_strerror(err);
    s->retries = 0;
    s->told.clear();
    s->next_try_ns = now + s->config.retry_ms * 1000000LL;
    start_silence(s, now);
    syslog(LOG_NOTICE,
           "mux_reconnect %s: capture device %s lost (%s); silence until it returns, looked for "
           "every %d ms",
           s->name.c_str(), describe_device(s->config).c_str(), s->away_reason.c_str(),
           s->config.retry_ms);
    publish(s);
}

void mark_absent(source *s, const char *reason) {
    if (s->away_since_ns != 0)
        return;
    s->away_since_ns = monotonic_ns();
    s->away_reason = reason;
    syslog(LOG_NOTICE, "mux_reconnect %s: capture device %s is absent; silence until it appears",
           s->name.c_str(), describe_device(s->config).c_str());
}

void fill_silence(source *s, long long now);

void device_returned(source *s, long long now) {
    if (s->away_since_ns != 0)
        syslog(LOG_NOTICE,
               "mux_reconnect %s: capture device %s is back as %s after %.2f s and %u retries",
               s->name.c_str(), describe_device(s->config).c_str(), s->opened_as.c_str(),
               static_cast<double>(now - s->away_since_ns) / ns_per_s, s->retries);
    s->away_since_ns = 0;
    s->away_reason.clear();
    s->retries = 0;
    s->told.clear();
    s->present_since_ns = now;
    if (s->running) {
        /* The open took time that the stream has to have had too: silence up to the start. */
        fill_silence(s, monotonic_ns());
        const int err = snd_pcm_start(s->device);
        if (err < 0)
            lose_device(s, err);
    }
}

/* Told when the kind changes, not at every try. */
void there_but_unusable(source *s, long long now, const char *kind, const char *reason) {
    s->told = kind;
    if (s->away_since_ns == 0)
        s->away_since_ns = now;
    s->away_reason = reason;
}

/* What one look found: the device taken, or why not, told once per absence and kind. */
void report_try(source *s, long long now, open_result result, const std::string &refusal) {
    switch (result) {
    case open_result::opened:
        device_returned(s, now);
        return;
    case open_result::refused:
        if (s->told != "refused")
            syslog(LOG_NOTICE,
                   "mux_reconnect %s: capture device %s is there but does not take %s, %u Hz, %u "
                   "channels (%s); looked for again every %d ms",
                   s->name.c_str(), describe_device(s->config).c_str(),
                   snd_pcm_format_name(s->config.format), s->config.rate, s->config.channels,
                   refusal.c_str(), s->config.retry_ms);
        there_but_unusable(s, now, "refused", "does not take the parameters");
        return;
    case open_result::busy:
        if (s->told != "busy")
            syslog(LOG_NOTICE,
                   "mux_reconnect %s: capture device %s is there but open by another program; "
                   "looked for again every %d ms",
                   s->name.c_str(), describe_device(s->config).c_str(), s->config.retry_ms);
        there_but_unusable(s, now, "busy", "busy: open by another program");
        return;
    case open_result::absent:
        mark_absent(s, "absent");
        return;
    }
}

/* One look for the device: a silent check of its name first, then the open with the stored
 * parameters, never set up otherwise. */
void try_device(source *s, long long now, bool forced) {
    if (s->device != nullptr || !s->hw_set || (!forced && now < s->next_try_ns))
        return;
    s->next_try_ns = now + s->config.retry_ms * 1000000LL;
    if (s->away_since_ns != 0)
        ++s->retries;
    std::string refusal;
    const open_result result =
        open_device(s->config, s->root, params_of(s), &s->device, &s->opened_as, &refusal);
    report_try(s, now, result, refusal);
    publish(s);
}

/* ---- Moving frames into the ring ---------------------------------------------------------- */

const snd_pcm_channel_area_t *ring(source *s) {
    return snd_pcm_ioplug_mmap_areas(&s->io);
}

/* Both rings interleaved alike: one memcpy per block instead of alsa-lib's loop per sample. */
bool interleaved_alike(const snd_pcm_channel_area_t *a, unsigned channels, unsigned bits) {
    for (unsigned c = 0; c < channels; ++c)
        if (a[c].addr != a[0].addr || a[c].first != c * bits || a[c].step != channels * bits)
            return false;
    return true;
}

void copy_frames(const snd_pcm_channel_area_t *to, snd_pcm_uframes_t to_offset,
                 const snd_pcm_channel_area_t *from, snd_pcm_uframes_t from_offset,
                 snd_pcm_uframes_t n, unsigned channels, snd_pcm_format_t format) {
    const unsigned bits = static_cast<unsigned>(snd_pcm_format_physical_width(format));
    if (interleaved_alike(to, channels, bits) && interleaved_alike(from, channels, bits)) {
        const size_t frame_bytes = channels * bits / 8;
        memcpy(static_cast<char *>(to[0].addr) + to_offset * frame_bytes,
               static_cast<const char *>(from[0].addr) + from_offset * frame_bytes,
               n * frame_bytes);
        return;
    }
    snd_pcm_areas_copy(to, to_offset, from, from_offset, channels, n, format);
}

/* Copies up to `frames` of what the device has; the device's own ring and ours wrap apart. */
int copy_from_device(source *s, snd_pcm_uframes_t frames) {
    while (frames > 0) {
        const snd_pcm_channel_area_t *from;
        snd_pcm_uframes_t from_offset, n = frames;
        int err = snd_pcm_mmap_begin(s->device, &from, &from_offset, &n);
        if (err < 0)
            return err;
        if (n == 0)
            return 0;
        const snd_pcm_uframes_t at =
            static_cast<snd_pcm_uframes_t>(s->produced % s->io.buffer_size);
        n = std::min(n, s->io.buffer_size - at);
        copy_frames(ring(s), at, from, from_offset, n, s->config.channels, s->config.format);
        const snd_pcm_sframes_t committed = snd_pcm_mmap_commit(s->device, from_offset, n);
        if (committed < 0)
            return static_cast<int>(committed);
        s->produced += static_cast<uint64_t>(committed);
        frames -= static_cast<snd_pcm_uframes_t>(committed);
    }
    return 0;
}

/* An overrun of the device is the application's overrun; any other failure means it is gone. */
void pull_from_device(source *s) {
    snd_pcm_sframes_t avail = snd_pcm_avail(s->device);
    if (avail == -EAGAIN)
        return;
    if (avail == -EPIPE) {
        s->overrun = true;
        return;
    }
    if (avail >= 0 && device_gone(s->device))
        avail = -ENODEV;
    if (avail < 0) {
        lose_device(s, static_cast<int>(avail));
        return;
    }
    const int err = copy_from_device(s, std::min(static_cast<snd_pcm_uframes_t>(avail), space(s)));
    if (err == -EPIPE)
        s->overrun = true;
    else if (err < 0 && err != -EAGAIN)
        lose_device(s, err);
}

/* The silence due by now; more than the ring holds is an overrun, as a device's would be. */
void fill_silence(source *s, long long now) {
    const uint64_t due =
        s->silence_origin_frames + frames_in(now - s->silence_origin_ns, s->config.rate);
    if (due <= s->produced)
        return;
    const uint64_t missing = due - s->produced;
    uint64_t n = std::min<uint64_t>(missing, space(s));
    if (missing > n)
        s->overrun = true;
    while (n > 0) {
        const snd_pcm_uframes_t at =
            static_cast<snd_pcm_uframes_t>(s->produced % s->io.buffer_size);
        const snd_pcm_uframes_t chunk =
            static_cast<snd_pcm_uframes_t>(std::min<uint64_t>(n, s->io.buffer_size - at));
        snd_pcm_areas_silence(ring(s), at, s->config.channels, chunk, s->config.format);
        s->produced += chunk;
        n -= chunk;
    }
}

void update(source *s) {
    if (!s->running || s->overrun)
        return;
    if (s->device != nullptr)
        pull_from_device(s);
    if (s->device == nullptr) {
        const long long now = monotonic_ns();
        fill_silence(s, now);
        try_device(s, now, false);
    }
}

/* ---- Waking the application ---------------------------------------------------------------- */

/* Half a period: the most a frame waits in the device before the application hears of it. */
void arm_timer(source *s) {
    const long long period_ns =
        static_cast<long long>(s->io.period_size) * ns_per_s / s->config.rate;
    const long long interval = std::max(period_ns / 2, 100000LL);
    itimerspec spec{};
    spec.it_interval.tv_sec = static_cast<time_t>(interval / ns_per_s);
    spec.it_interval.tv_nsec = static_cast<long>(interval % ns_per_s);
    spec.it_value = spec.it_interval;
    timerfd_settime(s->io.poll_fd, 0, &spec, nullptr);
}

void disarm_timer(source *s) {
    const itimerspec off{};
    timerfd_settime(s->io.poll_fd, 0, &off, nullptr);
    uint64_t expirations;
    while (read(s->io.poll_fd, &expirations, sizeof(expirations)) > 0) {
    }
}

/* ---- ioplug callbacks ---------------------------------------------------------------------- */

int reconnect_start(snd_pcm_ioplug_t *io) {
    source *s = of(io);
    s->running = true;
    const long long now = monotonic_ns();
    start_silence(s, now);
    if (s->device != nullptr) {
        const int err = snd_pcm_start(s->device);
        if (err < 0)
            lose_device(s, err);
    } else {
        try_device(s, now, true);
    }
    arm_timer(s);
    return 0;
}

int reconnect_stop(snd_pcm_ioplug_t *io) {
    source *s = of(io);
    s->running = false;
    disarm_timer(s);
    if (s->device != nullptr && snd_pcm_drop(s->device) < 0 && device_gone(s->device))
        lose_device(s, -ENODEV);
    return 0;
}

snd_pcm_sframes_t reconnect_pointer(snd_pcm_ioplug_t *io) {
    source *s = of(io);
    update(s);
    if (s->overrun)
        return -EPIPE;
    return static_cast<snd_pcm_sframes_t>(s->boundary != 0 ? s->produced % s->boundary : 0);
}

int reconnect_prepare(snd_pcm_ioplug_t *io) {
    source *s = of(io);
    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_sw_params_current(io->pcm, sw) >= 0)
        snd_pcm_sw_params_get_boundary(sw, &s->boundary);
    if (s->boundary == 0)
        s->boundary = io->buffer_size;
    s->running = false;
    s->overrun = false;
    s->produced = 0;
    disarm_timer(s);
    if (s->device != nullptr) {
        snd_pcm_drop(s->device);
        const int err = snd_pcm_prepare(s->device);
        if (err < 0)
            lose_device(s, err);
    } else {
        try_device(s, monotonic_ns(), true);
    }
    return 0;
}

/* The device is set up with the stream's sizes, so it is opened here, not at the open. */
int reconnect_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *) {
    source *s = of(io);
    close_device(s);
    s->hw_set = true;
    const std::string directory = state_directory();
    if (!directory.empty())
        s->state_path = directory + "/" + state_file_name(s->name, static_cast<long>(getpid()));
    try_device(s, monotonic_ns(), true);
    return 0;
}

int reconnect_hw_free(snd_pcm_ioplug_t *io) {
    source *s = of(io);
    close_device(s);
    s->hw_set = false;
    withdraw_state(s->state_path);
    s->state_path.clear();
    return 0;
}

int reconnect_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params) {
    source *s = of(io);
    snd_pcm_sw_params_get_avail_min(params, &s->avail_min);
    snd_pcm_sw_params_get_boundary(params, &s->boundary);
    s->avail_min = std::max<snd_pcm_uframes_t>(s->avail_min, 1);
    return 0;
}

int reconnect_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds,
                           unsigned short *revents) {
    source *s = of(io);
    uint64_t expirations;
    if (nfds >= 1 && (pfd[0].revents & POLLIN))
        while (read(s->io.poll_fd, &expirations, sizeof(expirations)) > 0) {
        }
    update(s);
    *revents = s->overrun || (s->running && filled(s) >= s->avail_min) ? POLLIN : 0;
    return 0;
}

int reconnect_delay(snd_pcm_ioplug_t *io, snd_pcm_sframes_t *delayp) {
    source *s = of(io);
    update(s);
    snd_pcm_sframes_t in_device = 0;
    if (s->device != nullptr && snd_pcm_delay(s->device, &in_device) < 0)
        in_device = 0;
    *delayp = static_cast<snd_pcm_sframes_t>(filled(s)) + in_device;
    return 0;
}

/* The state a checker shows; "source:" lines, one per fact. */
void reconnect_dump(snd_pcm_ioplug_t *io, snd_output_t *out) {
    source *s = of(io);
    snd_output_printf(out, "%s %s: %s, %s %u Hz x%u, looked for every %d ms\n", display_name,
                      s->name.c_str(), describe_device(s->config).c_str(),
                      snd_pcm_format_name(s->config.format), s->config.rate, s->config.channels,
                      s->config.retry_ms);
    if (s->device != nullptr)
        snd_output_printf(out, "source: present as %s\n", s->opened_as.c_str());
    else if (s->away_since_ns != 0)
        snd_output_printf(
            out, "source: away (%s) since %.1f s, %u retries\n", s->away_reason.c_str(),
            static_cast<double>(monotonic_ns() - s->away_since_ns) / ns_per_s, s->retries);
    else
        snd_output_printf(out, "source: not opened yet (it is opened with the stream's set-up)\n");
    if (io->state != SND_PCM_STATE_OPEN) {
        snd_output_printf(out, "Its setup is:\n");
        snd_pcm_dump_setup(io->pcm, out);
    }
}

int reconnect_close(snd_pcm_ioplug_t *io) {
    source *s = of(io);
    close_device(s);
    withdraw_state(s->state_path);
    close(s->io.poll_fd);
    if (s->root != nullptr)
        snd_config_unref(s->root);
    delete s;
    return 0;
}

const snd_pcm_ioplug_callback_t reconnect_callback = {
    .start = reconnect_start,
    .stop = reconnect_stop,
    .pointer = reconnect_pointer,
    .transfer = nullptr,
    .close = reconnect_close,
    .hw_params = reconnect_hw_params,
    .hw_free = reconnect_hw_free,
    .sw_params = reconnect_sw_params,
    .prepare = reconnect_prepare,
    .drain = nullptr,
    .pause = nullptr,
    .resume = nullptr,
    .poll_descriptors_count = nullptr,
    .poll_descriptors = nullptr,
    .poll_revents = reconnect_poll_revents,
    .dump = reconnect_dump,
    .delay = reconnect_delay,
    .query_chmaps = nullptr,
    .get_chmap = nullptr,
    .set_chmap = nullptr,
};

/* Exactly the configured format, rate and channels; sizes as the application asks, within
 * what a capture device takes. */
int set_constraints(source *s) {
    static const unsigned int access[] = {
        SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED,
        SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_MMAP_NONINTERLEAVED};
    const unsigned int format = static_cast<unsigned int>(s->config.format);
    const unsigned frame_bytes =
        static_cast<unsigned>(snd_pcm_format_physical_width(s->config.format)) / 8 *
        s->config.channels;
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(&s->io, SND_PCM_IOPLUG_HW_ACCESS, 4, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&s->io, SND_PCM_IOPLUG_HW_FORMAT, 1, &format)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&s->io, SND_PCM_IOPLUG_HW_CHANNELS,
                                               s->config.channels, s->config.channels)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&s->io, SND_PCM_IOPLUG_HW_RATE, s->config.rate,
                                               s->config.rate)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&s->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
                                               16 * frame_bytes, 1u << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&s->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES,
                                               32 * frame_bytes, 1u << 24)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&s->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0) {
        syslog(LOG_NOTICE, "mux_reconnect %s: cannot set the parameters offered: %s",
               s->name.c_str(), snd_strerror(err));
        SNDERR("mux_reconnect %s: cannot set the parameters offered: %s", s->name.c_str(),
               snd_strerror(err));
    }
    return err;
}

} // namespace

extern "C" {
#pragma GCC visibility push(default)

SND_PCM_PLUGIN_DEFINE_FUNC(mux_reconnect) {
    if (stream != SND_PCM_STREAM_CAPTURE) {
        syslog(LOG_NOTICE, "mux_reconnect %s: Not a capture stream", name);
        SNDERR("mux_reconnect %s: a capture source only", name);
        return -EINVAL;
    }
    source_config config;
    int err = read_source_config(conf, name, config);
    if (err < 0)
        return err;
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0) {
        err = -errno;
        syslog(LOG_NOTICE, "mux_reconnect %s: no timer: %s", name, snd_strerror(err));
        SNDERR("mux_reconnect %s: no timer: %s", name, snd_strerror(err));
        return err;
    }
    auto *s = new source;
    s->config = config;
    s->name = name;
    s->io.version = SND_PCM_IOPLUG_VERSION;
    s->io.name = display_name;
    s->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
    s->io.poll_fd = timer;
    s->io.poll_events = POLLIN;
    s->io.mmap_rw = 1;
    s->io.callback = &reconnect_callback;
    s->io.private_data = s;
    if ((err = snd_pcm_ioplug_create(&s->io, name, stream, mode)) < 0) {
        close(timer);
        delete s;
        return err;
    }
    if ((err = set_constraints(s)) < 0) {
        snd_pcm_ioplug_delete(&s->io); /* the close callback releases the record */
        return err;
    }
    if (!config.pcm.empty()) {
        snd_config_ref(root);
        s->root = root;
    }
    int card;
    if (!device_present(config, &card))
        mark_absent(s, "absent");
    *pcmp = s->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(mux_reconnect);

#pragma GCC visibility pop
}
