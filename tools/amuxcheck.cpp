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
#include "mux_definition.h"
#include "pcm_mux_setup.h"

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

/* SPA_AUDIO_MAX_CHANNELS: the most channels a PipeWire audio node's format holds. */
constexpr unsigned pipewire_max_channels = 64;

/* A context.objects entry for PipeWire: the PCM as an ALSA source node, its positions in
 * PipeWire's names (ALSA's, with AUXn for positions ALSA has no name for). */
void print_pipewire_snippet(const char *name, const std::string &description, unsigned channels,
                            const std::vector<std::string> &positions, int card,
                            const std::string &format, unsigned rate) {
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
           "            node.description = \"%s\"\n"
           "            media.class      = \"Audio/Source\"\n"
           "            api.alsa.path    = \"%s\"\n"
           "            audio.format     = \"%s\"\n"
           "            audio.rate       = %u\n"
           "            audio.channels   = %u\n"
           "            audio.position   = [ %s ]\n"
           "        }\n"
           "    }\n"
           "]\n",
           name, description.empty() ? (std::string(name) + " (mux)").c_str() : description.c_str(),
           name, format.c_str(), rate, channels, position_list.c_str());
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

/* Each probe opens the PCM afresh: a card's device keeps what the probe before set up while it
 * stays open (snd-aloop's cable holds the next probe to that rate and format, also one the
 * module refused after the slave had been set up). The last probe's PCM stays open. */
struct prober {
    const char *name;
    snd_config_t *config;
    snd_pcm_t *pcm;
    bool works(unsigned channels, snd_pcm_format_t format, unsigned rate) {
        if (pcm != nullptr)
            snd_pcm_close(pcm);
        if (snd_pcm_open_lconf(&pcm, name, SND_PCM_STREAM_CAPTURE, 0, config) < 0) {
            pcm = nullptr;
            return false;
        }
        return params_work(pcm, channels, format, rate);
    }
};

/* The channels the slave runs under the PCM set up at `rate` and `format` with `channels`, from
 * the slave's own hw_params, opened alone and set up as the module sets it up: at least the
 * channels the bindings read, in the format the module has it run. Another PCM's slave is
 * asked for the channels nearest the PCM's. */
std::string slave_channels(snd_config_t *config, snd_config_t *definition,
                           const meter::mux_description &pcm, unsigned channels, unsigned rate,
                           snd_pcm_format_t format) {
    meter::slave_pcm slave{"", nullptr, nullptr};
    snd_pcm_t *opened = nullptr;
    if (meter::slave_of(config, definition, slave) != meter::slave_found::yes ||
        snd_pcm_open_lconf(&opened, slave.name.c_str(), SND_PCM_STREAM_CAPTURE, 0, slave.config) <
            0)
        return "?";
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    bool set_up = snd_pcm_hw_params_any(opened, hw) >= 0;
    if (set_up && pcm.loaded()) {
        const snd_pcm_format_t fixed = mux::fixed_slave_format(mux::slave_formats_offered(opened));
        unsigned least = pcm.inputs(), most = mux::max_channels;
        set_up = snd_pcm_hw_params_set_channels_minmax(opened, hw, &least, &most) >= 0 &&
                 snd_pcm_hw_params_set_format(
                     opened, hw, fixed != SND_PCM_FORMAT_UNKNOWN ? fixed : format) >= 0;
    } else if (set_up) {
        set_up = snd_pcm_hw_params_set_channels_near(opened, hw, &channels) >= 0 &&
                 snd_pcm_hw_params_set_format(opened, hw, format) >= 0;
    }
    set_up = set_up && snd_pcm_hw_params_set_rate(opened, hw, rate, 0) >= 0 &&
             snd_pcm_hw_params(opened, hw) >= 0 &&
             snd_pcm_hw_params_get_channels(hw, &channels) >= 0;
    snd_pcm_close(opened);
    return set_up ? std::to_string(channels) : "?";
}

/* What the slave itself offers, opened alone once the mux PCM is closed. */
struct slave_offer {
    bool opened = false;
    std::string formats;
    unsigned channels_min = 0, channels_max = 0, rate_min = 0, rate_max = 0;
    bool converted = false; /* has a format the module converts */
};

slave_offer probe_slave(snd_config_t *config, snd_config_t *definition) {
    slave_offer offer;
    meter::slave_pcm found{"", nullptr, nullptr};
    snd_pcm_t *slave = nullptr;
    if (meter::slave_of(config, definition, found) != meter::slave_found::yes ||
        snd_pcm_open_lconf(&slave, found.name.c_str(), SND_PCM_STREAM_CAPTURE, 0, found.config) < 0)
        return offer;
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(slave, hw) >= 0) {
        offer.opened = true;
        snd_pcm_format_mask_t *mask;
        snd_pcm_format_mask_alloca(&mask);
        snd_pcm_hw_params_get_format_mask(hw, mask);
        for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
            const auto format = static_cast<snd_pcm_format_t>(f);
            if (!snd_pcm_format_mask_test(mask, format))
                continue;
            offer.formats.append(" ").append(snd_pcm_format_name(format));
            offer.converted |= mux::slave_format_converted(format);
        }
        snd_pcm_hw_params_get_channels_min(hw, &offer.channels_min);
        snd_pcm_hw_params_get_channels_max(hw, &offer.channels_max);
        snd_pcm_hw_params_get_rate_min(hw, &offer.rate_min, nullptr);
        snd_pcm_hw_params_get_rate_max(hw, &offer.rate_max, nullptr);
    }
    snd_pcm_close(slave);
    return offer;
}

/* Why no parameters work, as far as the slave's own offer tells it. */
void report_unusable(const mux::highest_source &highest, const slave_offer &slave) {
    printf("  no usable parameters:");
    if (!slave.opened) {
        printf(" the slave cannot be opened alone to tell why (it may be busy)\n");
        return;
    }
    if (highest.channel >= 0 && static_cast<unsigned>(highest.channel) >= slave.channels_max)
        printf(" binding %d uses slave channel %d: the slave has channels 0..%u\n", highest.binding,
               highest.channel, slave.channels_max - 1);
    else if (!slave.converted)
        printf(" the slave offers none of S16_LE, S24_3LE, S24_LE and S32_LE (its formats:%s);"
               " put plughw: or plug under the mux\n",
               slave.formats.c_str());
    else
        printf(" the slave runs none of the rates the PCM accepts (the rates key sets them)\n");
}

/* The module tells the application why a rate is refused; probing asks for refusals. */
extern "C" void quiet_lib_error(const char *, int, const char *, int, const char *, ...) {}

/* A format and rate the PCM accepts for a PipeWire node: S16LE at 48000 Hz when it can. */
bool pipewire_format(prober &probe, unsigned channels, std::string &format, unsigned &rate) {
    const snd_pcm_format_t formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE};
    const unsigned rates[] = {48000, 44100, 96000, 88200, 192000, 32000, 16000, 8000};
    for (unsigned r : rates)
        for (auto f : formats)
            if (probe.works(channels, f, r)) {
                format = f == SND_PCM_FORMAT_S16_LE ? "S16LE" : "S32LE";
                rate = r;
                return true;
            }
    return false;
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
    const meter::config_ptr definition = meter::definition_of(config, name);
    const meter::mux_description described(definition.get());
    const char *hint = definition != nullptr ? mux::hint_description(definition.get()) : nullptr;
    const std::string description = hint != nullptr ? hint : "";
    if (pipewire && min > pipewire_max_channels) {
        fprintf(stderr,
                "%s: %u output channels, and a PipeWire node carries at most %u: split the "
                "outputs over several mux PCMs of %u or fewer, each over one dsnoop of the "
                "card (see examples/two-apps-dsnoop.conf), and make a node of each with "
                "amuxcheck --pipewire\n",
                name, min, pipewire_max_channels, pipewire_max_channels);
        snd_pcm_close(pcm);
        snd_config_unref(config);
        return 1;
    }
    if (pipewire) {
        snd_pcm_info_t *info;
        snd_pcm_info_alloca(&info);
        const int card = snd_pcm_info(pcm, info) >= 0 ? snd_pcm_info_get_card(info) : -1;
        setlogmask(LOG_MASK(LOG_EMERG));
        snd_lib_error_set_handler(quiet_lib_error);
        std::string format;
        unsigned rate = 0;
        snd_pcm_close(pcm);
        prober probe{name, config, nullptr};
        const bool works = pipewire_format(probe, min, format, rate);
        if (probe.pcm != nullptr)
            snd_pcm_close(probe.pcm);
        snd_config_unref(config);
        if (!works) {
            fprintf(stderr,
                    "%s: takes neither S16_LE nor S32_LE at any usual rate; run "
                    "amuxcheck %s to see why\n",
                    name, name);
            return 1;
        }
        print_pipewire_snippet(name, description, min, positions, card, format, rate);
        return 0;
    }

    /* Probing asks for what may be refused: keep the refusals off the terminal. */
    setlogmask(LOG_MASK(LOG_EMERG));
    snd_lib_error_set_handler(quiet_lib_error);
    const snd_pcm_format_t formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_LE,
                                        SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S32_LE,
                                        SND_PCM_FORMAT_FLOAT_LE};
    const unsigned rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 192000};
    std::string accepted_formats, accepted_rates;
    unsigned first_rate = 0;
    const std::string type = snd_pcm_type_name(snd_pcm_type(pcm));
    snd_pcm_close(pcm);
    prober probe{name, config, nullptr};
    for (unsigned rate : rates)
        if (probe.works(min, SND_PCM_FORMAT_S16_LE, rate) ||
            probe.works(min, SND_PCM_FORMAT_S32_LE, rate)) {
            accepted_rates.append(" ").append(std::to_string(rate));
            if (first_rate == 0 || rate == 48000)
                first_rate = rate;
        }
    for (auto format : formats)
        if (probe.works(min, format, first_rate != 0 ? first_rate : 48000))
            accepted_formats.append(" ").append(snd_pcm_format_name(format));
    snd_pcm_format_t set_up_format = SND_PCM_FORMAT_S16_LE;
    bool usable = first_rate != 0 && probe.works(min, set_up_format, first_rate);
    if (first_rate != 0 && !usable)
        usable = probe.works(min, set_up_format = SND_PCM_FORMAT_S32_LE, first_rate);
    if (probe.pcm != nullptr)
        snd_pcm_close(probe.pcm);
    /* The slave is opened alone to tell its channels, once the mux PCM has let it go. */
    const std::string slave_side =
        usable ? slave_channels(config, definition.get(), described, min, first_rate, set_up_format)
               : "";
    setlogmask(verbose ? LOG_UPTO(LOG_DEBUG) : LOG_UPTO(LOG_ERR));
    snd_lib_error_set_handler(nullptr);
    printf("%s: opened for capture (%s)\n", name, type.c_str());
    if (min == max)
        printf("  application side: %u channels\n", min);
    else
        printf("  application side: %u..%u channels\n", min, max);
    if (usable)
        printf("  slave side:       %s channels (as set up at %u Hz)\n", slave_side.c_str(),
               first_rate);
    else
        printf("  slave side:       ? channels\n");
    std::string map;
    for (const auto &p : positions)
        map += " " + p;
    printf("  channel map:     %s\n", map.empty() ? " none reported" : map.c_str());
    printf("  formats accepted:%s\n",
           accepted_formats.empty() ? " none" : accepted_formats.c_str());
    printf("  rates accepted:  %s\n", accepted_rates.empty() ? " none" : accepted_rates.c_str());
    const slave_offer slave = probe_slave(config, definition.get());
    snd_config_unref(config);
    if (slave.opened) {
        printf("  the slave offers: formats%s, channels %u..%u, rates %u..%u Hz\n",
               slave.formats.c_str(), slave.channels_min, slave.channels_max, slave.rate_min,
               slave.rate_max);
    }
    if (!usable) {
        report_unusable(mux::highest_slave_channel(described.bindings()), slave);
        return 1;
    }
    return 0;
}
