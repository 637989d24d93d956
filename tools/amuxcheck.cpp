// SPDX-License-Identifier: LGPL-2.1-or-later
/* amuxcheck: opens a capture PCM the way an application would and tells, on the terminal, what
 * the mux module said about it and what the PCM accepts.
 *
 *   amuxcheck [-v] [-f FILE] PCM
 *   amuxcheck --meter [--slave] [--seconds N] [-f FILE] PCM
 *
 * The module reports through syslog, which a user of arecord never sees; this tool opens its
 * syslog with LOG_PERROR so that every line also reaches stderr. */
#include <alsa/asoundlib.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <syslog.h>
#include <getopt.h>
#include <unistd.h>
#include <vector>

#include "meter.h"

namespace {

void usage() {
    fprintf(stderr,
            "Usage: amuxcheck [-v] [-f FILE] [--pipewire] PCM\n"
            "       amuxcheck --meter [--slave] [--seconds N] [-f FILE] PCM\n"
            "  -v          also show the module's debug lines (every binding and connection,\n"
            "              the binding names and the trims in force)\n"
            "  -f FILE     read this configuration file on top of the system's\n"
            "  --pipewire  print a PipeWire snippet that makes the PCM a source\n"
            "  --meter     show every channel's level (live on a terminal, else a table)\n"
            "  --slave     with --meter: the mux PCM's slave alone, the device's own channels\n"
            "  --seconds N with --meter: a table of N seconds of capture (default 3)\n");
}

/* The PCM's channel map as ALSA names the positions, or "" when it reports none. */
std::vector<std::string> channel_positions(snd_pcm_t *pcm, unsigned channels) {
    std::vector<std::string> names;
    snd_pcm_chmap_query_t **maps = snd_pcm_query_chmaps(pcm);
    for (auto **m = maps; m != nullptr && *m != nullptr && names.empty(); ++m)
        if ((*m)->map.channels == channels)
            for (unsigned c = 0; c < channels; ++c) {
                const char *name = snd_pcm_chmap_name(static_cast<snd_pcm_chmap_position>(
                    (*m)->map.pos[c] & SND_CHMAP_POSITION_MASK));
                names.push_back(name != nullptr ? name : "UNKNOWN");
            }
    snd_pcm_free_chmaps(maps);
    return names;
}

/* A context.objects entry for PipeWire: the PCM as an ALSA source node, its positions in
 * PipeWire's names (ALSA's, with AUXn for positions ALSA has no name for). */
void print_pipewire_snippet(const char *name, unsigned channels,
                            const std::vector<std::string> &positions, int card) {
    std::string position_list;
    for (unsigned c = 0; c < channels; ++c) {
        std::string p = c < positions.size() ? positions[c] : "UNKNOWN";
        if (p == "UNKNOWN" || p == "NA")
            p = "AUX" + std::to_string(c);
        position_list += (c ? " " : "") + p;
    }
    printf("# ~/.config/pipewire/pipewire.conf.d/%s.conf (or /etc/pipewire/pipewire.conf.d/)\n",
           name);
    if (card >= 0)
        printf(
            "# The module opens card %d itself: keep PipeWire's own node for that card's capture\n"
            "# device off it (a WirePlumber rule setting node.disabled, see the README).\n",
            card);
    printf("context.objects = [\n"
           "    { factory = adapter\n"
           "        args = {\n"
           "            factory.name     = api.alsa.pcm.source\n"
           "            node.name        = \"%s\"\n"
           "            node.description = \"%s (mux)\"\n"
           "            media.class      = \"Audio/Source\"\n"
           "            api.alsa.path    = \"%s\"\n"
           "            audio.channels   = %u\n"
           "            audio.position   = [ %s ]\n"
           "        }\n"
           "    }\n"
           "]\n",
           name, name, name, channels, position_list.c_str());
}

/* The system's configuration with the file's definitions added. */
snd_config_t *configuration(const char *file) {
    snd_config_t *top = nullptr;
    if (snd_config_update_ref(&top) < 0)
        return nullptr;
    if (file == nullptr)
        return top;
    snd_config_t *copy = nullptr;
    snd_config_copy(&copy, top);
    snd_config_unref(top);
    snd_input_t *in = nullptr;
    int err = snd_input_stdio_open(&in, file, "r");
    if (err >= 0) {
        err = snd_config_load(copy, in);
        snd_input_close(in);
    }
    if (err < 0) {
        fprintf(stderr, "amuxcheck: cannot read %s: %s\n", file, snd_strerror(err));
        snd_config_delete(copy);
        return nullptr;
    }
    return copy;
}

bool params_work(snd_pcm_t *pcm, unsigned channels, snd_pcm_format_t format, unsigned rate) {
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    return snd_pcm_hw_params_any(pcm, hw) >= 0 &&
           snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
           snd_pcm_hw_params_set_channels(pcm, hw, channels) >= 0 &&
           snd_pcm_hw_params_set_format(pcm, hw, format) >= 0 &&
           snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) >= 0 && snd_pcm_hw_params(pcm, hw) >= 0;
}

/* The slave's channel count as the PCM's own dump states it after set-up. */
std::string slave_channels(snd_pcm_t *pcm) {
    snd_output_t *out;
    if (snd_output_buffer_open(&out) < 0)
        return "?";
    snd_pcm_dump(pcm, out);
    char *text = nullptr;
    snd_output_buffer_string(out, &text);
    std::string dump = text != nullptr ? text : "";
    snd_output_close(out);
    const size_t slave = dump.find("Slave:");
    const size_t at = slave == std::string::npos ? slave : dump.find("channels", slave);
    if (at == std::string::npos)
        return "?";
    const size_t colon = dump.find(':', at);
    return std::to_string(atoi(dump.c_str() + colon + 1));
}

} // namespace

int main(int argc, char **argv) {
    bool verbose = false, pipewire = false, meter = false;
    meter::options meter_options;
    const char *file = nullptr;
    static const option long_options[] = {
        {"pipewire", no_argument, nullptr, 'p'},      {"help", no_argument, nullptr, 'h'},
        {"meter", no_argument, nullptr, 'm'},         {"slave", no_argument, nullptr, 's'},
        {"seconds", required_argument, nullptr, 'S'}, {nullptr, 0, nullptr, 0}};
    int opt;
    while ((opt = getopt_long(argc, argv, "vf:h", long_options, nullptr)) != -1) {
        if (opt == 'v')
            verbose = true;
        else if (opt == 'f')
            file = optarg;
        else if (opt == 'p')
            pipewire = true;
        else if (opt == 'm')
            meter = true;
        else if (opt == 's')
            meter_options.slave = true;
        else if (opt == 'S' && (meter_options.seconds = atoi(optarg)) > 0)
            continue;
        else {
            usage();
            return opt == 'h' ? 0 : 2;
        }
    }
    if (optind + 1 != argc || (meter_options.slave && !meter)) {
        usage();
        return 2;
    }
    const char *name = argv[optind];
    openlog("amuxcheck", LOG_PERROR, LOG_USER);
    setlogmask(verbose ? LOG_UPTO(LOG_DEBUG) : LOG_UPTO(LOG_ERR));

    snd_config_t *config = configuration(file);
    if (config == nullptr)
        return 1;
    if (meter) {
        const int status = meter::run(config, name, meter_options);
        snd_config_unref(config);
        return status;
    }
    snd_pcm_t *pcm = nullptr;
    int err = snd_pcm_open_lconf(&pcm, name, SND_PCM_STREAM_CAPTURE, 0, config);
    if (err < 0) {
        printf("%s: cannot be opened for capture: %s\n", name, snd_strerror(err));
        printf("  (the lines above are the messages of the module and of libasound)\n");
        snd_config_unref(config);
        return 1;
    }
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm, hw);
    unsigned min = 0, max = 0;
    snd_pcm_hw_params_get_channels_min(hw, &min);
    snd_pcm_hw_params_get_channels_max(hw, &max);
    const std::vector<std::string> positions = channel_positions(pcm, min);
    if (pipewire) {
        snd_pcm_info_t *info;
        snd_pcm_info_alloca(&info);
        const int card = snd_pcm_info(pcm, info) >= 0 ? snd_pcm_info_get_card(info) : -1;
        print_pipewire_snippet(name, min, positions, card);
        snd_pcm_close(pcm);
        snd_config_unref(config);
        return 0;
    }

    /* Probing asks for what may be refused: keep the refusals off the terminal. */
    setlogmask(LOG_MASK(LOG_EMERG));
    const snd_pcm_format_t formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_LE,
                                        SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_FLOAT_LE};
    const unsigned rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000};
    std::string accepted_formats, accepted_rates;
    for (auto format : formats)
        if (params_work(pcm, min, format, 48000))
            accepted_formats.append(" ").append(snd_pcm_format_name(format));
    for (unsigned rate : rates)
        if (params_work(pcm, min, SND_PCM_FORMAT_S16_LE, rate))
            accepted_rates.append(" ").append(std::to_string(rate));
    setlogmask(verbose ? LOG_UPTO(LOG_DEBUG) : LOG_UPTO(LOG_ERR));
    const bool usable = params_work(pcm, min, SND_PCM_FORMAT_S16_LE, 48000) ||
                        params_work(pcm, min, SND_PCM_FORMAT_S32_LE, 48000);
    printf("%s: opened for capture (%s)\n", name, snd_pcm_type_name(snd_pcm_type(pcm)));
    if (min == max)
        printf("  application side: %u channels\n", min);
    else
        printf("  application side: %u..%u channels\n", min, max);
    printf("  slave side:       %s channels (as set up for S16_LE at 48000 Hz)\n",
           usable ? slave_channels(pcm).c_str() : "?");
    std::string map;
    for (const auto &p : positions)
        map += " " + p;
    printf("  channel map:     %s\n", map.empty() ? " none reported" : map.c_str());
    printf("  formats accepted:%s\n",
           accepted_formats.empty() ? " none" : accepted_formats.c_str());
    printf("  rates accepted:  %s\n", accepted_rates.empty() ? " none" : accepted_rates.c_str());
    snd_pcm_close(pcm);
    snd_config_unref(config);
    if (!usable) {
        printf("  no usable parameters: the slave does not provide what the bindings need\n");
        return 1;
    }
    return 0;
}
