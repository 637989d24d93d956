// SPDX-License-Identifier: LGPL-2.1-or-later
/* Live switching under load, on the kernel bench's card: two processes capture through two
 * mux instances that share one selector element, while amixer flips the element continuously,
 * values with no binding behind them included (the element is made beforehand with a wider
 * range). Every block must be exactly one binding's output; refused values keep the binding
 * in force; the capture never stops.
 *
 *   live_switch SECONDS     (exit status 0 when every check held) */
#include <alsa/asoundlib.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "pcm_fixture.h"
#include "plugin_gain.h"
#include "routing_model.h"
#include "source_pattern.h"
#include "syslog_capture.h"

namespace {

constexpr int card = 1;
constexpr const char *element = "Load Select";
constexpr unsigned block = 256;

const std::vector<std::vector<model_connection>> bindings = {
    {{0, 0, 0}, {1, 1, 0}},
    {{1, 0, -60}, {0, 1, 60}},
    {{-1, 0, 0}, {2, 1, 0}},
};

uint32_t multiplier_of(int tenths) {
    static gain_table *table = plugin_gain_new_gain_table(-90, 90);
    return plugin_gain_tenthdB_to_multiplier(table, tenths);
}

void make_wide_element() {
    snd_ctl_t *ctl;
    if (snd_ctl_open(&ctl, "hw:1", 0) < 0)
        return;
    snd_ctl_elem_info_t *info;
    snd_ctl_elem_id_t *id;
    snd_ctl_elem_info_alloca(&info);
    snd_ctl_elem_id_alloca(&id);
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, element);
    snd_ctl_elem_info_set_id(info, id);
    if (snd_ctl_elem_info(ctl, info) < 0 &&
        snd_ctl_add_integer_elem_set(ctl, info, 1, 1, 0, 9, 1) == 0)
        snd_ctl_elem_unlock(ctl, id);
    snd_ctl_close(ctl);
}

void set_selector(int value) {
    std::string command = "amixer -q -c "; /* built by appending: GCC 12 warns on the sum */
    command += std::to_string(card) + " cset name='" + element + "' " + std::to_string(value);
    if (std::system(command.c_str()) != 0)
        fprintf(stderr, "amixer failed: %s\n", command.c_str());
}

/* Which binding produced this block of frames, -1 if none did for every frame. */
int binding_of(const std::vector<int16_t> &frames, uint64_t first, int seed) {
    for (int b = 0; b < 3; ++b) {
        bool all = true;
        for (unsigned f = 0; all && f < block; ++f) {
            int16_t slave[3];
            for (unsigned c = 0; c < 3; ++c)
                slave[c] = pattern_sample<int16_t>(seed, first + f, c);
            const auto expected = model_frame<int16_t>(bindings[b], slave, 3, 2, multiplier_of);
            all = frames[2 * f] == expected[0] && frames[2 * f + 1] == expected[1];
        }
        if (all)
            return b;
    }
    return -1;
}

struct capture {
    test_pcm pcm;
    capture_params params;
    uint64_t position = 0;
    int seed;
    explicit capture(int seed_) : seed(seed_) {
        params.channels = 2;
        params.period = block;
        params.periods = 4;
    }
    bool open() {
        const std::string slave =
            "slave { pcm { type mux_test_source channels_min 3 channels_max 3 "
            "seed " +
            std::to_string(seed) + " } }\n";
        return pcm.open("type mux_alsa_plugin min_dB -6 max_dB 6\n" + slave +
                        "bindings { 0 { 0 { channel 0 } 1 { channel 1 } }"
                        " 1 { 0 { channel 1 gain -6.0 } 1 { channel 0 gain 6.0 } }"
                        " 2 { 0 { } 1 { channel 2 } } }\n"
                        "controls { load { name \"Load Select\" card 1 } }") == 0 &&
               set_params(pcm.pcm, params) == 0;
    }
    /* The binding of the next block, or -1 (a mixed or wrong block) or -2 (a read error). */
    int next() {
        std::vector<int16_t> frames;
        if (read_frames(pcm.pcm, params, block, frames, block) < 0)
            return -2;
        const int b = binding_of(frames, position, seed);
        position += block;
        return b;
    }
};

/* One capturing process: reads for the given time; returns the number of failures. */
int capture_for(double seconds, int seed, const char *who) {
    capture cap(seed);
    if (!cap.open()) {
        fprintf(stderr, "%s: cannot open the mux PCM\n", who);
        return 1;
    }
    long counts[3] = {}, switches = 0, failures = 0;
    int last = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const int b = cap.next();
        if (b < 0) {
            fprintf(stderr, "%s: block at frame %llu is %s\n", who,
                    static_cast<unsigned long long>(cap.position - block),
                    b == -2 ? "a read error" : "no binding's output");
            if (++failures > 5)
                break;
            continue;
        }
        ++counts[b];
        switches += last >= 0 && b != last;
        last = b;
    }
    printf(
        "INFO %s: %llu frames in %ld blocks: binding 0 %ld, 1 %ld, 2 %ld; %ld switches; %zu values "
        "refused\n",
        who, static_cast<unsigned long long>(cap.position), counts[0] + counts[1] + counts[2],
        counts[0], counts[1], counts[2], switches, log_at(LOG_ERR).size());
    if (switches < 3 || counts[0] == 0 || counts[1] == 0 || counts[2] == 0) {
        fprintf(stderr, "%s: too few switches seen\n", who);
        ++failures;
    }
    return static_cast<int>(failures);
}

/* After the flipping: a refused value leaves the binding of the value before it in force. */
int check_refused_values_keep_the_binding() {
    capture cap(9);
    if (!cap.open())
        return 1;
    int failures = 0;
    for (auto [valid, refused] : {std::pair{1, 8}, std::pair{2, 5}, std::pair{0, 3}}) {
        set_selector(valid);
        cap.next();
        set_selector(refused);
        for (int k = 0; k < 4; ++k)
            if (const int b = cap.next(); b != valid) {
                fprintf(stderr, "after %d then %d the block came from binding %d\n", valid, refused,
                        b);
                ++failures;
            }
    }
    return failures;
}

} // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 20;
    make_wide_element();
    set_selector(0);

    const pid_t flipper = fork();
    if (flipper == 0) {
        const int values[] = {1, 7, 2, 9, 0, 4, 2, 1, 5, 0, 6, 1, 3, 2};
        for (;;)
            for (int v : values)
                set_selector(v);
    }
    const pid_t second = fork();
    if (second == 0) {
        const int result = capture_for(seconds, 4, "second instance");
        fflush(stdout);
        _exit(result == 0 ? 0 : 1);
    }
    int failures = capture_for(seconds, 3, "first instance");
    int status = 0;
    waitpid(second, &status, 0);
    failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    kill(flipper, SIGKILL);
    waitpid(flipper, nullptr, 0);

    failures += check_refused_values_keep_the_binding();
    printf("INFO %s\n", failures == 0 ? "live switching: ok" : "live switching: FAILED");
    return failures == 0 ? 0 : 1;
}
