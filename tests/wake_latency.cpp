// SPDX-License-Identifier: LGPL-2.1-or-later
/* How late a poll-driven reader is woken, run by the kernel bench over a card and over the
 * reconnecting source on it: at every wake, the frames available beyond the period the reader
 * waits for are the time the first of them waited after the wake was due.
 * Usage: wake_latency PCM SECONDS   (prints "median M ms, 95th P ms, max X ms over N wakes") */
#include <alsa/asoundlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 3)
        return 2;
    snd_pcm_t *pcm;
    int err = snd_pcm_open(&pcm, argv[1], SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
        fprintf(stderr, "%s: %s\n", argv[1], snd_strerror(err));
        return 1;
    }
    if ((err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                                  48000, 0, 85333)) < 0) { /* four periods of 1024 */
        fprintf(stderr, "set up: %s\n", snd_strerror(err));
        return 1;
    }
    snd_pcm_uframes_t buffer, set_period;
    snd_pcm_get_params(pcm, &buffer, &set_period);
    std::vector<int16_t> frames(buffer * 2);
    std::vector<double> late_ms;
    pollfd fds[4];
    const int n = snd_pcm_poll_descriptors(pcm, fds, 4);
    snd_pcm_start(pcm);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(atoi(argv[2]));
    while (std::chrono::steady_clock::now() < end) {
        if (poll(fds, static_cast<nfds_t>(n), 1000) < 0)
            return 1;
        unsigned short revents = 0;
        snd_pcm_poll_descriptors_revents(pcm, fds, static_cast<unsigned>(n), &revents);
        if (!(revents & POLLIN))
            continue;
        const snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
        if (avail < 0) {
            snd_pcm_recover(pcm, static_cast<int>(avail), 1);
            continue;
        }
        if (static_cast<snd_pcm_uframes_t>(avail) >= set_period)
            late_ms.push_back(static_cast<double>(avail - set_period) * 1000.0 / 48000);
        snd_pcm_readi(pcm, frames.data(), static_cast<snd_pcm_uframes_t>(avail));
    }
    snd_pcm_close(pcm);
    if (late_ms.empty())
        return 1;
    std::sort(late_ms.begin(), late_ms.end());
    printf("median %.1f ms, 95th %.1f ms, max %.1f ms over %zu wakes (period %lu frames)\n",
           late_ms[late_ms.size() / 2], late_ms[late_ms.size() * 95 / 100], late_ms.back(),
           late_ms.size(), static_cast<unsigned long>(set_period));
    return 0;
}
