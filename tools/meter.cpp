// SPDX-License-Identifier: LGPL-2.1-or-later
#include "meter.h"

#include "level_meter.h"
#include "mux_definition.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <endian.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace meter {

namespace {

constexpr unsigned max_slave_channels = 256; /* the most the module runs a slave with */
/* Beyond this many channels (a wide device's 64 to 256), a channel per line would not fit a
 * screen: the display puts several channels on a line, each with its number. */
constexpr unsigned max_lines_of_channels = 32;
constexpr int cell_bar_width = 5;
constexpr unsigned cells_per_line = 7; /* 11 columns each: the line fits 80 columns */

/* Rates tried and refused are not the user's business. */
void ignore_lib_error(const char *, int, const char *, int, const char *, ...) {}
constexpr double redraw_seconds = 0.1;
constexpr double hold_seconds = 1.0;
constexpr double bar_floor_dBFS = -60;
constexpr int bar_width = 30;

struct pcm_closer {
    void operator()(snd_pcm_t *pcm) const { snd_pcm_close(pcm); }
};
using pcm_ptr = std::unique_ptr<snd_pcm_t, pcm_closer>;

struct stream_format {
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    unsigned rate = 48000;
    unsigned channels = 0;
    snd_pcm_uframes_t period = 0;
    /* Samples are metered as 32-bit values, all but S16_LE's widened to 32 bits. */
    unsigned bits() const { return format == SND_PCM_FORMAT_S16_LE ? 16 : 32; }
    unsigned bytes() const {
        return static_cast<unsigned>(snd_pcm_format_physical_width(format) / 8);
    }
};

/* The widest of the formats the module reads from a slave, so that a 24-bit interface is
 * metered as it delivers, directly or under a mux PCM. */
constexpr snd_pcm_format_t meter_formats[] = {SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S24_LE,
                                              SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S16_LE};

/* 48000 Hz first, then the rates devices and the rates key usually give. A mux PCM takes any
 * rate while parameters are refined and refuses one it does not accept only when they are
 * installed, so each rate is tried to the end. */
constexpr unsigned meter_rates[] = {48000, 44100, 96000, 88200, 192000, 176400, 32000,
                                    24000, 22050, 16000, 11025, 8000,   384000, 352800};

/* The format, the channels (the most the device offers, up to what the module would use) and
 * about 10 ms periods for a lively display, at `rate` exactly. */
int set_up_at(snd_pcm_t *pcm, unsigned rate, stream_format &stream) {
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    int err;
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return err;
    stream.format = SND_PCM_FORMAT_UNKNOWN;
    for (snd_pcm_format_t format : meter_formats)
        if (snd_pcm_hw_params_set_format(pcm, hw, format) >= 0) {
            stream.format = format;
            break;
        }
    if (stream.format == SND_PCM_FORMAT_UNKNOWN)
        return -EINVAL;
    unsigned channels_min = 0, channels_max = 0;
    snd_pcm_hw_params_get_channels_min(hw, &channels_min);
    snd_pcm_hw_params_get_channels_max(hw, &channels_max);
    stream.channels = std::max(channels_min, std::min(channels_max, max_slave_channels));
    int dir = 0;
    unsigned period_us = 10000;
    if ((err = snd_pcm_hw_params_set_channels(pcm, hw, stream.channels)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) < 0)
        return err;
    snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, &dir);
    if ((err = snd_pcm_hw_params(pcm, hw)) < 0)
        return err;
    stream.rate = rate;
    snd_pcm_hw_params_get_period_size(hw, &stream.period, &dir);
    return 0;
}

/* The first rate of meter_rates that the PCM takes, else the one nearest 48000 Hz. The
 * refusals of the rates tried are not the user's business: they stay off the terminal. */
int set_up(snd_pcm_t *pcm, stream_format &stream) {
    int err = -EINVAL;
    snd_lib_error_handler_t handler = ignore_lib_error;
    snd_lib_error_set_handler(handler);
    const int mask = setlogmask(LOG_MASK(LOG_EMERG));
    for (unsigned rate : meter_rates)
        if ((err = set_up_at(pcm, rate, stream)) >= 0)
            break;
    setlogmask(mask);
    snd_lib_error_set_handler(nullptr);
    if (err >= 0)
        return err;
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned nearest = 48000;
    if (snd_pcm_hw_params_any(pcm, hw) >= 0 &&
        snd_pcm_hw_params_set_rate_near(pcm, hw, &nearest, nullptr) >= 0)
        err = set_up_at(pcm, nearest, stream);
    return err;
}

/* Reads up to `frames` frames as 32-bit values of the stream's width. An overrun is
 * recovered from (a meter loses a few frames, not the run); 0 when a signal interrupted. */
class reader {
  public:
    reader(snd_pcm_t *pcm, const stream_format &stream)
        : pcm_(pcm), stream_(stream), samples_(stream.period * stream.channels),
          raw_(samples_.size() * stream.bytes()) {}

    snd_pcm_sframes_t read(snd_pcm_uframes_t frames) {
        frames = std::min(frames, stream_.period);
        snd_pcm_sframes_t got = snd_pcm_readi(pcm_, raw_.data(), frames);
        if (got == -EPIPE || got == -ESTRPIPE)
            return snd_pcm_recover(pcm_, static_cast<int>(got), 1) < 0 ? got : 0;
        if (got == -EINTR || got == -EAGAIN)
            return 0;
        if (got > 0)
            widen(static_cast<size_t>(got) * stream_.channels);
        return got;
    }
    /* What has arrived within a redraw interval: libasound's own waits go on through signals,
     * so a Ctrl-C is seen here at the next timeout, and a device that stops delivering leaves
     * the display alive (and showing it) rather than blocked. */
    snd_pcm_sframes_t read_arrived(int timeout_ms) {
        if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED)
            snd_pcm_start(pcm_);
        const int ready = snd_pcm_wait(pcm_, timeout_ms);
        if (ready == 0)
            return 0;
        if (ready < 0)
            return snd_pcm_recover(pcm_, ready, 1) < 0 ? ready : 0;
        return read(stream_.period);
    }
    const int32_t *samples() const { return samples_.data(); }

  private:
    /* The samples as values, little-endian on every host; 24-bit ones brought to 32 bits as the
     * module brings them (x * 2^8). */
    void widen(size_t n) {
        const uint8_t *b = raw_.data();
        switch (stream_.format) {
        case SND_PCM_FORMAT_S16_LE:
            for (size_t i = 0; i < n; ++i, b += 2)
                samples_[i] = static_cast<int16_t>(b[0] | b[1] << 8);
            break;
        case SND_PCM_FORMAT_S24_3LE:
            for (size_t i = 0; i < n; ++i, b += 3)
                samples_[i] = static_cast<int32_t>(static_cast<uint32_t>(b[0]) << 8 |
                                                   static_cast<uint32_t>(b[1]) << 16 |
                                                   static_cast<uint32_t>(b[2]) << 24);
            break;
        case SND_PCM_FORMAT_S24_LE:
            for (size_t i = 0; i < n; ++i, b += 4)
                samples_[i] = static_cast<int32_t>(static_cast<uint32_t>(b[0]) << 8 |
                                                   static_cast<uint32_t>(b[1]) << 16 |
                                                   static_cast<uint32_t>(b[2]) << 24);
            break;
        default:
            for (size_t i = 0; i < n; ++i, b += 4)
                samples_[i] = static_cast<int32_t>(
                    static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                    static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
        }
    }

    snd_pcm_t *pcm_;
    const stream_format &stream_;
    std::vector<int32_t> samples_;
    std::vector<uint8_t> raw_;
};

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
}

double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

/* Keys typed during the display would scroll it: no echo, and no cursor, until the guard
 * goes, which a Ctrl-C reaches through the stop flag rather than by killing the process. */
class terminal_guard {
  public:
    terminal_guard() {
        struct sigaction action = {};
        action.sa_handler = request_stop; /* no SA_RESTART: a blocked read returns */
        sigaction(SIGINT, &action, &old_int_);
        sigaction(SIGTERM, &action, &old_term_);
        /* Only from the terminal's foreground: elsewhere (run by a script through sh -c and
         * timeout, say) tcsetattr stops the process with SIGTTOU, at the latest on the way out. */
        have_termios_ = isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp() &&
                        tcgetattr(STDIN_FILENO, &saved_) == 0;
        if (have_termios_) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
            tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        }
        fputs("\x1b[?25l", stdout);
    }
    ~terminal_guard() {
        fputs("\x1b[?25h", stdout);
        fflush(stdout);
        if (have_termios_)
            tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }
    terminal_guard(const terminal_guard &) = delete;
    terminal_guard &operator=(const terminal_guard &) = delete;

  private:
    termios saved_{};
    bool have_termios_ = false;
    struct sigaction old_int_ = {}, old_term_ = {};
};

/* RMS as a filled bar, the held peak as a mark, over -60..0 dBFS. */
std::string level_bar(double rms_dBFS, double peak_dBFS) {
    auto position = [](double dBFS) {
        const double x = (dBFS - bar_floor_dBFS) / -bar_floor_dBFS * bar_width;
        return std::isnan(x) || x < 0 ? 0 : std::min(bar_width, static_cast<int>(std::lround(x)));
    };
    std::string bar(bar_width, '.');
    std::fill_n(bar.begin(), position(rms_dBFS), '#');
    if (const int peak = position(peak_dBFS); peak > 0)
        bar[peak - 1] = '|';
    return "[" + bar + "]";
}

/* What the live display keeps between redraws: the held peaks and the flags of the last whole
 * second (a window of 0.1 s says little about silence or duplicates). */
struct live_state {
    std::vector<double> held_peak;
    std::vector<double> held_since;
    std::vector<std::string> flags;
};

/* One line of the display, cut to the terminal's width: a line that wrapped would throw off
 * the cursor's return to the top at the next redraw. */
__attribute__((format(printf, 1, 2))) void screen_line(const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
        size.ws_col <= sizeof(line))
        line[size.ws_col - 1] = '\0';
    printf("%s\x1b[K\n", line);
}

/* A channel in the compact view: its number, RMS and held peak as a short bar, and "!" when
 * it clips or carries other flags than silence. */
std::string level_cell(unsigned channel, double rms_dBFS, double peak_dBFS,
                       const channel_levels &flags) {
    auto position = [](double dBFS) {
        const double x = (dBFS - bar_floor_dBFS) / -bar_floor_dBFS * cell_bar_width;
        return std::isnan(x) || x < 0 ? 0
                                      : std::min(cell_bar_width, static_cast<int>(std::lround(x)));
    };
    std::string bar(cell_bar_width, '.');
    std::fill_n(bar.begin(), position(rms_dBFS), '#');
    if (const int peak = position(peak_dBFS); peak > 0)
        bar[peak - 1] = '|';
    const bool marked = flags.clip || flags.dc || flags.same_as >= 0;
    char cell[32];
    snprintf(cell, sizeof(cell), "%3u[%s]%c", channel, bar.c_str(), marked ? '!' : ' ');
    return cell;
}

unsigned display_lines(unsigned channels) {
    return channels <= max_lines_of_channels
               ? channels
               : (channels + cells_per_line - 1) / cells_per_line + 1; /* and the legend */
}

void hold_peak(live_state &state, unsigned c, double peak_dBFS, double now) {
    if (peak_dBFS >= state.held_peak[c] || now - state.held_since[c] > hold_seconds) {
        state.held_peak[c] = peak_dBFS;
        state.held_since[c] = now;
    }
}

/* Several channels a line; the feeds and flags of each are what amuxcheck -m | cat prints. */
void draw_cells(level_meter &window, const level_meter &second, live_state &state, double now) {
    const unsigned n = window.channels();
    for (unsigned first = 0; first < n; first += cells_per_line) {
        std::string line;
        for (unsigned c = first; c < n && c < first + cells_per_line; ++c) {
            const channel_levels levels = window.levels(c);
            hold_peak(state, c, levels.peak_dBFS, now);
            line += level_cell(c, levels.rms_dBFS, state.held_peak[c], second.levels(c));
        }
        screen_line("%s", line.c_str());
    }
    screen_line("[#: rms, |: peak held, -60..0 dBFS; !: clip, dc or same as another channel]");
}

void draw(const char *title, const stream_format &stream, level_meter &window,
          const level_meter &second, live_state &state, binding_view *view, bool first) {
    const double now = now_seconds();
    const unsigned n = window.channels();
    if (!first)
        printf("\x1b[%uA\r", display_lines(n) + 2);
    std::string in_force;
    if (view != nullptr && view->loaded()) {
        view->refresh();
        in_force = ", binding " + std::to_string(view->in_force()) + " of " +
                   std::to_string(view->n_bindings()) + " in force";
    }
    screen_line("%s: %s, %u Hz, %u channels%s", title, snd_pcm_format_name(stream.format),
                stream.rate, n, in_force.c_str());
    if (n > max_lines_of_channels) {
        screen_line("%u channels, %u a line (amuxcheck -m PCM | cat: one line each)", n,
                    cells_per_line);
        draw_cells(window, second, state, now);
        fflush(stdout);
        window.restart();
        return;
    }
    screen_line("%3s %-*s %6s %6s  %-16s%s", "ch", bar_width + 2, "level (-60..0 dBFS)", "peak",
                "rms", "flags", in_force.empty() ? "" : "fed by");
    for (unsigned c = 0; c < n; ++c) {
        const channel_levels levels = window.levels(c);
        hold_peak(state, c, levels.peak_dBFS, now);
        const std::string flags =
            state.flags[c].empty() ? format_flags(second.levels(c)) : state.flags[c];
        const std::string feed = in_force.empty() ? "" : "<- " + view->feed(c);
        screen_line("%3u %s %6s %6s  %-16s%s", c,
                    level_bar(levels.rms_dBFS, state.held_peak[c]).c_str(),
                    format_dBFS(state.held_peak[c]).c_str(), format_dBFS(levels.rms_dBFS).c_str(),
                    flags.c_str(), feed.c_str());
    }
    fflush(stdout);
    window.restart();
}

int run_live(snd_pcm_t *pcm, const char *title, const stream_format &stream, binding_view *view) {
    terminal_guard guard;
    stop_requested = 0;
    reader in(pcm, stream);
    level_meter window(stream.channels, stream.bits()), second(stream.channels, stream.bits());
    const double inf = INFINITY;
    live_state state{std::vector<double>(stream.channels, -inf),
                     std::vector<double>(stream.channels, 0.0),
                     std::vector<std::string>(stream.channels)};
    double next_draw = now_seconds(), next_second = next_draw + 1;
    bool first = true;
    while (!stop_requested) {
        const snd_pcm_sframes_t got = in.read_arrived(static_cast<int>(redraw_seconds * 1000));
        if (got < 0) {
            fprintf(stderr, "\namuxcheck: capture failed: %s\n",
                    snd_strerror(static_cast<int>(got)));
            return 1;
        }
        window.add(in.samples(), static_cast<size_t>(got));
        second.add(in.samples(), static_cast<size_t>(got));
        const double now = now_seconds();
        if (now >= next_second) {
            for (unsigned c = 0; c < stream.channels; ++c)
                state.flags[c] = format_flags(second.levels(c));
            second.restart();
            next_second = now + 1;
        }
        if (now >= next_draw) {
            draw(title, stream, window, second, state, view, first);
            first = false;
            next_draw = now + redraw_seconds;
        }
    }
    return 0;
}

int run_table(snd_pcm_t *pcm, const stream_format &stream, int seconds) {
    reader in(pcm, stream);
    level_meter levels(stream.channels, stream.bits());
    const uint64_t wanted = static_cast<uint64_t>(seconds) * stream.rate;
    while (levels.frames() < wanted) {
        const snd_pcm_sframes_t got = in.read(wanted - levels.frames());
        if (got < 0) {
            fprintf(stderr, "amuxcheck: capture failed: %s\n", snd_strerror(static_cast<int>(got)));
            return 1;
        }
        levels.add(in.samples(), static_cast<size_t>(got));
    }
    for (unsigned c = 0; c < stream.channels; ++c)
        printf("%s\n", table_line(c, levels.levels(c)).c_str());
    return 0;
}

} // namespace

int run(snd_config_t *config, const char *name, const options &options) {
    slave_pcm slave{name, nullptr, config};
    if (options.slave && !find_slave(config, name, slave))
        return 1;
    const std::string title =
        options.slave ? std::string(name) + "'s slave (" + slave.name + ")" : std::string(name);
    snd_pcm_t *opened = nullptr;
    const int err =
        snd_pcm_open_lconf(&opened, slave.name.c_str(), SND_PCM_STREAM_CAPTURE, 0, slave.config);
    if (err < 0) {
        fprintf(stderr, "%s: cannot be opened for capture: %s\n", title.c_str(), snd_strerror(err));
        fprintf(stderr, "  (the lines above are the messages of the module and of libasound)\n");
        return 1;
    }
    pcm_ptr pcm(opened);
    stream_format stream;
    if (const int set = set_up(pcm.get(), stream); set < 0) {
        fprintf(stderr,
                "%s: cannot be set up for interleaved capture in S32_LE, S24_LE, S24_3LE or "
                "S16_LE: %s\n",
                title.c_str(), snd_strerror(set));
        return 1;
    }
    if (options.seconds > 0 || !isatty(STDOUT_FILENO))
        return run_table(pcm.get(), stream, options.seconds > 0 ? options.seconds : 3);
    /* Outlives the view, whose description points into it. */
    const config_ptr definition = options.slave ? nullptr : definition_of(config, name);
    std::unique_ptr<binding_view> view;
    if (!options.slave)
        view = std::make_unique<binding_view>(definition.get(), pcm.get());
    return run_live(pcm.get(), title.c_str(), stream, view.get());
}

} // namespace meter
