// SPDX-License-Identifier: LGPL-2.1-or-later
/* The heap an open and prepared mux PCM holds, through the real libasound: bytes in use
 * (glibc's mallinfo2) after open, hw_params and prepare, less what they were before; the
 * allocations the open makes (to show that they are counted) and those made while it then
 * reads 64 periods (none: the transfer allocates nothing).
 *
 *   bench_memory [MODULE SOURCE]
 *
 * The two paths default to this build's module and the tests' source; another build's module
 * (an older one, say) gives its figures for the same cases. */
#include <alsa/asoundlib.h>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <vector>

namespace {

/* Counts the allocations made while `counting` is set. */
bool counting = false;
size_t allocations = 0;

struct shape {
    unsigned slave, outputs;
    snd_pcm_format_t format;
    bool crossfade;
};

std::string definition(const shape &s, const char *module, const char *source) {
    std::string bindings = "0 { ";
    for (unsigned d = 0; d < s.outputs; ++d)
        bindings +=
            std::to_string(d) + " { channel " + std::to_string(s.slave - 1 - d) + " gain -3.0 } ";
    bindings += "} 1 { ";
    for (unsigned d = 0; d < s.outputs; ++d)
        bindings += std::to_string(d) + " { channel " + std::to_string(d % s.slave) + " } ";
    bindings += "}";
    std::string text = std::string("pcm_type.mux_alsa_plugin { lib \"") + module + "\" }\n" +
                       "pcm_type.mux_test_source { lib \"" + source + "\" }\n" +
                       "pcm.measured { type mux_alsa_plugin min_dB -6 ";
    if (s.slave > 32 || s.outputs > 32)
        text += "max_channels " + std::to_string(std::max(s.slave, s.outputs)) + " ";
    if (s.crossfade)
        text += "crossfade_ms 20 ";
    return text + "slave.pcm { type mux_test_source fill_once 1 channels_min " +
           std::to_string(s.slave) + " channels_max " + std::to_string(s.slave) + " } bindings { " +
           bindings + " } }\n";
}

snd_config_t *parse(const std::string &text) {
    snd_config_t *top;
    snd_input_t *in;
    snd_config_top(&top);
    snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size()));
    const int err = snd_config_load(top, in);
    snd_input_close(in);
    return err < 0 ? nullptr : top;
}

size_t in_use() {
    return mallinfo2().uordblks;
}

/* Bytes held by the prepared PCM and allocations while reading; false when it cannot open. */
bool measure(const shape &s, const char *module, const char *source, size_t &bytes, size_t &at_open,
             size_t &during_reads) {
    snd_config_t *config = parse(definition(s, module, source));
    if (config == nullptr)
        return false;
    snd_pcm_t *pcm = nullptr;
    const size_t before = in_use();
    allocations = 0;
    counting = true;
    const int opened = snd_pcm_open_lconf(&pcm, "measured", SND_PCM_STREAM_CAPTURE, 0, config);
    counting = false;
    at_open = allocations;
    if (opened < 0) {
        snd_config_delete(config);
        return false;
    }
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm, hw);
    snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    snd_pcm_hw_params_set_format(pcm, hw, s.format);
    snd_pcm_hw_params_set_channels(pcm, hw, s.outputs);
    snd_pcm_hw_params_set_rate(pcm, hw, 48000, 0);
    snd_pcm_uframes_t period = 1024, buffer = 4096;
    snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
    snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    bool ok = snd_pcm_hw_params(pcm, hw) >= 0 && snd_pcm_prepare(pcm) >= 0;
    std::vector<char> out(period * s.outputs * 4);
    bytes = in_use() - before;
    allocations = 0;
    counting = true; /* from the first read, which starts the stream */
    for (int k = 0; ok && k < 64; ++k)
        ok = snd_pcm_readi(pcm, out.data(), period) > 0;
    counting = false;
    during_reads = allocations;
    snd_pcm_close(pcm);
    snd_config_delete(config);
    return ok;
}

} // namespace

extern "C" void *__libc_malloc(size_t);
extern "C" void *malloc(size_t n) {
    if (counting)
        ++allocations;
    return __libc_malloc(n);
}

int main(int argc, char **argv) {
    const char *module = argc > 2 ? argv[1] : MUX_MODULE_PATH;
    const char *source = argc > 2 ? argv[2] : MUX_SOURCE_PATH;
    const shape shapes[] = {
        {8, 2, SND_PCM_FORMAT_S16_LE, false},   {8, 2, SND_PCM_FORMAT_S32_LE, true},
        {32, 32, SND_PCM_FORMAT_S16_LE, false}, {32, 32, SND_PCM_FORMAT_S32_LE, true},
        {64, 2, SND_PCM_FORMAT_S32_LE, true},   {128, 8, SND_PCM_FORMAT_S32_LE, true},
        {256, 256, SND_PCM_FORMAT_S32_LE, true}};
    printf("heap held by an open, prepared PCM (bytes, with libasound's and the slave's), and "
           "allocations in 64 reads of 1024 frames\n");
    printf("%-10s %-7s %-10s %12s %14s %12s\n", "shape", "format", "crossfade", "bytes",
           "allocs at open", "in reads");
    int status = 0;
    size_t ignored[3];
    measure(shapes[0], module, source, ignored[0], ignored[1], ignored[2]); /* loads the modules */
    for (const shape &s : shapes) {
        size_t bytes = 0, at_open = 0, during = 0;
        const std::string name = std::to_string(s.slave) + "->" + std::to_string(s.outputs);
        if (!measure(s, module, source, bytes, at_open, during)) {
            printf("%-10s %-7s %-10s %12s %14s %12s\n", name.c_str(), snd_pcm_format_name(s.format),
                   s.crossfade ? "20 ms" : "none", "-", "-", "-");
            continue;
        }
        printf("%-10s %-7s %-10s %12zu %14zu %12zu\n", name.c_str(), snd_pcm_format_name(s.format),
               s.crossfade ? "20 ms" : "none", bytes, at_open, during);
        status |= during != 0;
    }
    return status;
}
