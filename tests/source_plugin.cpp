// SPDX-License-Identifier: LGPL-2.1-or-later
/* A capture PCM for the tests: delivers pattern_sample() for every frame and channel, as fast as
 * it is read, in S16_LE or S32_LE, with 1..64 channels (narrowed with "channels_min" and
 * "channels_max", which also widens it: a wide device's 128 or 256 channels). "formats [ S16_LE
 * S24_3LE ... ]" sets the formats it offers instead, among S16_LE, S24_3LE, S24_LE and S32_LE
 * (24-bit samples: pattern_sample24), and FLOAT_LE (the S32_LE words as they are) for a slave
 * that the module cannot take. Loaded like any plugin through pcm_type.mux_test_source.
 * With "fill_once 1" (for the benchmarks) it writes its own ring buffer only on the first pass
 * and then just moves its pointer, like ALSA's null PCM, so that it costs next to nothing while
 * its frames stay varied, full-scale data: frame f then holds the pattern of f modulo the buffer
 * size. Reads into the application's own buffers (RW access) are always filled.
 * With "infile PATH" (for the demo) frame f is frame f of that raw file of interleaved samples
 * in the stream's format and channel count, starting over at its end.
 * With "realtime 1" (for the demo's live switch) a read returns no earlier than a card's would:
 * frame f is delivered f / rate seconds after the first read of the stream, so that a
 * recording takes as long as it lasts and a control switched meanwhile lands inside it.
 * With "signals" ("zero,square,offset,sine,..."), channel c carries the c-th signal of the list
 * instead of the pattern (see source_signal); channels beyond the list keep the pattern.
 * With "format" ("S16_LE" or "S32_LE") it offers only that format, as a card that has one.
 * With "present_file PATH" it stands for a device that can be unplugged: it opens only while
 * PATH exists (-ENODEV otherwise, without a message), and once PATH is removed it reports the
 * state a disconnected card's PCM has. With "refuse_file PATH" its hw_params fails while PATH
 * exists, as a device that came back set up for other parameters. */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <string>
#include <vector>

#include "source_pattern.h"

namespace {

struct source {
    snd_pcm_ioplug_t io;
    uint32_t seed;
    snd_pcm_uframes_t hw;
    snd_pcm_uframes_t boundary;
    bool fill_once;
    bool realtime;
    timespec started; /* of the first read since the prepare, when realtime */
    bool running;
    snd_pcm_uframes_t filled;           /* frames of the ring buffer written so far */
    std::vector<char> file;             /* the infile's bytes, when one is given */
    std::vector<source_signal> signals; /* per channel, from the first */
    std::string present_file;           /* the device is there while this exists */
    std::string refuse_file;            /* hw_params fails while this exists */
};

bool exists(const std::string &path) {
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

void fill_from_file(const source *s, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                    snd_pcm_uframes_t size, unsigned channels, unsigned bytes,
                    uint64_t first_frame) {
    const uint64_t file_frames = s->file.size() / (channels * bytes);
    for (snd_pcm_uframes_t k = 0; k < size; ++k) {
        const char *frame = s->file.data() + ((first_frame + k) % file_frames) * channels * bytes;
        for (unsigned c = 0; c < channels; ++c)
            memcpy(static_cast<char *>(areas[c].addr) +
                       (areas[c].first + (offset + k) * areas[c].step) / 8,
                   frame + c * bytes, bytes);
    }
}

source *of(snd_pcm_ioplug_t *io) {
    return static_cast<source *>(io->private_data);
}

template <typename S>
void fill(const source *s, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
          snd_pcm_uframes_t size, unsigned channels, unsigned rate, uint64_t first_frame) {
    for (unsigned c = 0; c < channels; ++c) {
        char *p =
            static_cast<char *>(areas[c].addr) + (areas[c].first + offset * areas[c].step) / 8;
        const source_signal signal = c < s->signals.size() ? s->signals[c] : source_signal::pattern;
        if (signal == source_signal::pattern) /* the benchmarks' path: no choice per sample */
            for (snd_pcm_uframes_t k = 0; k < size; ++k, p += areas[c].step / 8)
                *reinterpret_cast<S *>(p) =
                    in_little_endian(pattern_sample<S>(s->seed, first_frame + k, c));
        else
            for (snd_pcm_uframes_t k = 0; k < size; ++k, p += areas[c].step / 8)
                *reinterpret_cast<S *>(p) =
                    in_little_endian(signal_sample<S>(signal, s->seed, first_frame + k, c, rate));
    }
}

/* "zero,square,sine" into one signal per channel. */
bool parse_signals(const char *list, std::vector<source_signal> &signals) {
    for (const char *p = list;; ++p) {
        const char *end = strchr(p, ',');
        const size_t length = end != nullptr ? size_t(end - p) : strlen(p);
        source_signal signal;
        if (!parse_source_signal(p, length, &signal))
            return false;
        signals.push_back(signal);
        if (end == nullptr)
            return true;
        p = end;
    }
}

/* 24-bit samples, little-endian whatever the CPU: three bytes of value, then in S24_LE the
 * word's top byte in the unused one. A channel with a signal carries the 32-bit signal's top
 * 24 bits (its sign in that top byte). */
void fill24(const source *s, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
            snd_pcm_uframes_t size, unsigned channels, unsigned rate, uint64_t first_frame,
            unsigned bytes) {
    for (unsigned c = 0; c < channels; ++c) {
        auto *p = static_cast<unsigned char *>(areas[c].addr) +
                  (areas[c].first + offset * areas[c].step) / 8;
        const source_signal signal = c < s->signals.size() ? s->signals[c] : source_signal::pattern;
        for (snd_pcm_uframes_t k = 0; k < size; ++k, p += areas[c].step / 8) {
            const uint32_t word =
                signal == source_signal::pattern
                    ? pattern_word(s->seed, first_frame + k, c)
                    : static_cast<uint32_t>(
                          signal_sample<int32_t>(signal, s->seed, first_frame + k, c, rate) >> 8);
            for (unsigned b = 0; b < bytes; ++b)
                p[b] = static_cast<unsigned char>(word >> (8 * b));
        }
    }
}

/* Sleeps until frame `end` of the stream is due, counted from the stream's first read. */
void wait_until_due(source *s, uint64_t end, unsigned rate) {
    if (!s->running) {
        clock_gettime(CLOCK_MONOTONIC, &s->started);
        s->running = true;
    }
    const uint64_t ns = end * 1000000000ull / rate;
    timespec due = s->started;
    due.tv_sec += static_cast<time_t>(ns / 1000000000ull);
    due.tv_nsec += static_cast<long>(ns % 1000000000ull);
    if (due.tv_nsec >= 1000000000L) {
        due.tv_nsec -= 1000000000L;
        ++due.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}

snd_pcm_sframes_t source_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                  snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    source *s = of(io);
    uint64_t first_frame = io->appl_ptr;
    if (s->realtime)
        wait_until_due(s, first_frame + size, io->rate);
    const bool into_ring = io->access != SND_PCM_ACCESS_RW_INTERLEAVED &&
                           io->access != SND_PCM_ACCESS_RW_NONINTERLEAVED;
    if (s->fill_once && into_ring) {
        if (s->filled >= io->buffer_size)
            return static_cast<snd_pcm_sframes_t>(size);
        s->filled += size;
        first_frame = offset;
    }
    const unsigned bytes = static_cast<unsigned>(snd_pcm_format_physical_width(io->format)) / 8;
    if (s->file.size() >= io->channels * bytes) {
        fill_from_file(s, areas, offset, size, io->channels, bytes, first_frame);
        return static_cast<snd_pcm_sframes_t>(size);
    }
    if (io->format == SND_PCM_FORMAT_S16_LE)
        fill<int16_t>(s, areas, offset, size, io->channels, io->rate, first_frame);
    else if (io->format == SND_PCM_FORMAT_S32_LE || io->format == SND_PCM_FORMAT_FLOAT_LE)
        fill<int32_t>(s, areas, offset, size, io->channels, io->rate, first_frame);
    else
        fill24(s, areas, offset, size, io->channels, io->rate, first_frame, bytes);
    return static_cast<snd_pcm_sframes_t>(size);
}

/* The "hardware" runs ahead by a period whenever there is room, so reads never wait. */
snd_pcm_sframes_t source_pointer(snd_pcm_ioplug_t *io) {
    source *s = of(io);
    /* A card's PCM says DISCONNECTED and moves no more; an error here would read as an
     * overrun. */
    if (!s->present_file.empty() && !exists(s->present_file)) {
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
        return static_cast<snd_pcm_sframes_t>(s->hw % s->boundary);
    }
    if (s->hw - io->appl_ptr + io->period_size <= io->buffer_size)
        s->hw += io->period_size;
    return static_cast<snd_pcm_sframes_t>(s->hw % s->boundary);
}

int source_prepare(snd_pcm_ioplug_t *io) {
    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(io->pcm, sw);
    snd_pcm_sw_params_get_boundary(sw, &of(io)->boundary);
    of(io)->hw = 0;
    of(io)->filled = 0;
    of(io)->running = false;
    return 0;
}

int source_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *) {
    return exists(of(io)->refuse_file) ? -EINVAL : 0;
}

int source_start(snd_pcm_ioplug_t *) {
    return 0;
}
int source_stop(snd_pcm_ioplug_t *) {
    return 0;
}

int source_close(snd_pcm_ioplug_t *io) {
    close(io->poll_fd);
    delete of(io);
    return 0;
}

const snd_pcm_ioplug_callback_t source_callback = {
    .start = source_start,
    .stop = source_stop,
    .pointer = source_pointer,
    .transfer = source_transfer,
    .close = source_close,
    .hw_params = source_hw_params,
    .hw_free = nullptr,
    .sw_params = nullptr,
    .prepare = source_prepare,
    .drain = nullptr,
    .pause = nullptr,
    .resume = nullptr,
    .poll_descriptors_count = nullptr,
    .poll_descriptors = nullptr,
    .poll_revents = nullptr,
    .dump = nullptr,
    .delay = nullptr,
    .query_chmaps = nullptr,
    .get_chmap = nullptr,
    .set_chmap = nullptr,
};

} // namespace

extern "C" {
#pragma GCC visibility push(default)
SND_PCM_PLUGIN_DEFINE_FUNC(mux_test_source) {
    (void)root;
    long channels_min = 1, channels_max = 64, seed = 1, fill_once = 0, realtime = 0;
    const char *infile = nullptr, *signals = nullptr, *format = nullptr;
    const char *present_file = nullptr, *refuse_file = nullptr;
    std::vector<unsigned int> formats;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0 || !strcmp(id, "type") || !strcmp(id, "comment"))
            continue;
        if (!strcmp(id, "infile")) {
            if (snd_config_get_string(n, &infile) < 0) {
                SNDERR("infile must be a path");
                return -EINVAL;
            }
            continue;
        }
        if (!strcmp(id, "present_file") || !strcmp(id, "refuse_file")) {
            if (snd_config_get_string(n, !strcmp(id, "present_file") ? &present_file
                                                                     : &refuse_file) < 0) {
                SNDERR("%s must be a path", id);
                return -EINVAL;
            }
            continue;
        }
        if (!strcmp(id, "formats")) {
            snd_config_iterator_t j, after;
            snd_config_for_each(j, after, n) {
                const char *text;
                snd_pcm_format_t f = SND_PCM_FORMAT_UNKNOWN;
                if (snd_config_get_string(snd_config_iterator_entry(j), &text) >= 0)
                    f = snd_pcm_format_value(text);
                if (f != SND_PCM_FORMAT_S16_LE && f != SND_PCM_FORMAT_S32_LE &&
                    f != SND_PCM_FORMAT_S24_LE && f != SND_PCM_FORMAT_S24_3LE &&
                    f != SND_PCM_FORMAT_FLOAT_LE) {
                    SNDERR("formats takes S16_LE, S24_3LE, S24_LE, S32_LE and FLOAT_LE");
                    return -EINVAL;
                }
                formats.push_back(static_cast<unsigned int>(f));
            }
            continue;
        }
        if (!strcmp(id, "format")) {
            if (snd_config_get_string(n, &format) < 0 ||
                (strcmp(format, "S16_LE") != 0 && strcmp(format, "S32_LE") != 0)) {
                SNDERR("format must be \"S16_LE\" or \"S32_LE\"");
                return -EINVAL;
            }
            continue;
        }
        if (!strcmp(id, "signals")) {
            if (snd_config_get_string(n, &signals) < 0) {
                SNDERR("signals must be a string");
                return -EINVAL;
            }
            continue;
        }
        long *target = !strcmp(id, "channels_min")   ? &channels_min
                       : !strcmp(id, "channels_max") ? &channels_max
                       : !strcmp(id, "seed")         ? &seed
                       : !strcmp(id, "fill_once")    ? &fill_once
                       : !strcmp(id, "realtime")     ? &realtime
                                                     : nullptr;
        if (target == nullptr || snd_config_get_integer(n, target) < 0) {
            SNDERR("bad field %s", id);
            return -EINVAL;
        }
    }
    if (stream != SND_PCM_STREAM_CAPTURE)
        return -EINVAL;
    if (present_file != nullptr && access(present_file, F_OK) != 0)
        return -ENODEV;
    auto *s = new source{};
    s->present_file = present_file != nullptr ? present_file : "";
    s->refuse_file = refuse_file != nullptr ? refuse_file : "";
    if (signals != nullptr && !parse_signals(signals, s->signals)) {
        SNDERR("signals: a comma-separated list of pattern, zero, square, offset, sine");
        delete s;
        return -EINVAL;
    }
    if (infile != nullptr) {
        FILE *f = fopen(infile, "rb");
        if (f == nullptr) {
            SNDERR("cannot open %s", infile);
            delete s;
            return -errno;
        }
        char chunk[65536];
        for (size_t n; (n = fread(chunk, 1, sizeof(chunk), f)) > 0;)
            s->file.insert(s->file.end(), chunk, chunk + n);
        fclose(f);
    }
    s->fill_once = fill_once != 0;
    s->realtime = realtime != 0;
    s->seed = static_cast<uint32_t>(seed);
    s->boundary = 1;
    s->io.version = SND_PCM_IOPLUG_VERSION;
    s->io.name = "mux test source";
    s->io.callback = &source_callback;
    s->io.private_data = s;
    s->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    /* Always readable: the source never makes a reader wait. */
    s->io.poll_fd = eventfd(1, EFD_NONBLOCK);
    s->io.poll_events = POLLIN;
    int err = snd_pcm_ioplug_create(&s->io, name, stream, mode);
    if (err < 0) {
        close(s->io.poll_fd);
        delete s;
        return err;
    }
    static const unsigned int access[] = {
        SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED,
        SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_MMAP_NONINTERLEAVED};
    if (formats.empty() && format != nullptr)
        formats = {static_cast<unsigned int>(snd_pcm_format_value(format))};
    else if (formats.empty())
        formats = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE};
    if ((err = snd_pcm_ioplug_set_param_list(&s->io, SND_PCM_IOPLUG_HW_ACCESS, 4, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&s->io, SND_PCM_IOPLUG_HW_FORMAT,
                                             static_cast<unsigned>(formats.size()),
                                             formats.data())) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&s->io, SND_PCM_IOPLUG_HW_CHANNELS,
                                               static_cast<unsigned>(channels_min),
                                               static_cast<unsigned>(channels_max))) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&s->io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&s->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64,
                                               1 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&s->io, SND_PCM_IOPLUG_HW_PERIODS, 1, 64)) < 0) {
        snd_pcm_ioplug_delete(&s->io);
        return err;
    }
    *pcmp = s->io.pcm;
    return 0;
}
SND_PCM_PLUGIN_SYMBOL(mux_test_source);
#pragma GCC visibility pop
}
