// SPDX-License-Identifier: LGPL-2.1-or-later
#include "reconnect_definition.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <unistd.h>

#include "reconnect/state_file.h"

namespace reconnect_check {
namespace {

std::string dump_of(snd_pcm_t *pcm) {
    snd_output_t *out;
    if (snd_output_buffer_open(&out) < 0)
        return "";
    snd_pcm_dump(pcm, out);
    char *text = nullptr;
    snd_output_buffer_string(out, &text);
    // The text belongs to the output buffer, so it is copied before the close frees it.
    std::string dump = text != nullptr ? text : "";
    snd_output_close(out);
    return dump;
}

/* "hw:USB8,1" into "USB8" and 1; the card part may be a number, an id or a control path. */
bool split_device(const char *device, std::string &card, int &number) {
    std::string text = device;
    if (text.rfind("hw:", 0) == 0)
        text = text.substr(3);
    // Without a comma the device number stays 0, so "USB8" means device 0 of that card.
    number = 0;
    const size_t comma = text.find(',');
    if (comma != std::string::npos) {
        number = atoi(text.c_str() + comma + 1);
        text = text.substr(0, comma);
    }
    if (text.rfind("CARD=", 0) == 0)
        text = text.substr(5);
    card = text;
    // Refuses an empty card, as in "hw:" or "hw:,1", and a negative device, as in "hw:2,-1".
    return !card.empty() && number >= 0;
}

/* The /dev/snd/by-id links to the card's control device, which stay when its number changes. */
std::vector<std::string> stable_links(int card) {
    std::vector<std::string> links;
    char control[32];
    snprintf(control, sizeof(control), "controlC%d", card);
    for (const char *dir : {"/dev/snd/by-id", "/dev/snd/by-path"}) {
        DIR *d = opendir(dir);
        // Either directory may be absent, for instance with no such device plugged in; the other
        // is still searched.
        if (d == nullptr)
            continue;
        while (const dirent *entry = readdir(d)) {
            const std::string path = std::string(dir) + "/" + entry->d_name;
            char target[256];
            // readlink() writes no terminator, so one byte is kept back for it. It fails on
            // entries that are no links, such as "." and "..", and these are skipped.
            const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            // Links are usually relative, like "../controlC2", so only the last part is compared.
            // It has to match whole: controlC1 must not find controlC10.
            const char *base = strrchr(target, '/');
            if (strcmp(base != nullptr ? base + 1 : target, control) == 0)
                links.push_back(path);
        }
        closedir(d);
    }
    return links;
}

/* The widest of the formats the source runs; 48 kHz when the device has it, else its highest. */
struct offer {
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    unsigned rate = 0, channels = 0;
};

bool probe(snd_pcm_t *pcm, offer &o) {
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm, hw) < 0)
        return false;
    // Ordered by preference, and the first format the device takes wins. If none fits, the format
    // stays UNKNOWN and the probe fails at the end.
    for (auto f : {SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S24_3LE,
                   SND_PCM_FORMAT_S16_LE})
        if (snd_pcm_hw_params_test_format(pcm, hw, f) == 0) {
            o.format = f;
            break;
        }
    unsigned rate_max = 0;
    int dir = 0;
    snd_pcm_hw_params_get_rate_max(hw, &rate_max, &dir);
    // A device reaching 96000 that also runs 48000 gets 48000; one that stops at 44100 gets 44100.
    o.rate = snd_pcm_hw_params_test_rate(pcm, hw, 48000, 0) == 0 ? 48000 : rate_max;
    snd_pcm_hw_params_get_channels_max(hw, &o.channels);
    return o.format != SND_PCM_FORMAT_UNKNOWN && o.rate > 0 && o.channels > 0;
}

std::string pcm_name_for(const std::string &id) {
    std::string name;
    // "USB8" becomes "usb8_source" and "My-Card" becomes "my_card_source". The cast to unsigned
    // char is needed because isalnum() is undefined for negative values.
    for (char c : id)
        name +=
            std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    return name + "_source";
}

std::string first_line(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    // A file that cannot be opened gives an empty line, which described_state() answers with an
    // empty text.
    std::getline(in, line);
    return line;
}

/* "SINCE RETRIES STATE" of the file into the line shown: the state, since when and how long,
 * and the tries while it is away. */
std::string described_state(const std::string &line) {
    long long since = 0;
    unsigned retries = 0;
    int used = 0;
    // The %n is not counted in the result, hence 2 and not 3. It stores where the state text
    // starts: for "100 5 away (absent)" used is 6, and the rest from there is "away (absent)".
    if (sscanf(line.c_str(), "%lld %u %n", &since, &retries, &used) != 2 || used == 0)
        return "";
    const std::string state = line.substr(static_cast<size_t>(used));
    const time_t at = static_cast<time_t>(since);
    tm local;
    char clock[32] = "?";
    // If the time cannot be converted, the clock stays "?" and the line is still shown.
    if (localtime_r(&at, &local) != nullptr)
        strftime(clock, sizeof(clock), "%Y-%m-%d %H:%M:%S", &local);
    char text[160];
    snprintf(text, sizeof(text), " since %s (%lld s)", clock,
             static_cast<long long>(time(nullptr)) - since);
    std::string described = state + text;
    // Tries are added only to a state that begins with "away"; for others the number read is
    // dropped.
    if (state.rfind("away", 0) == 0)
        described += ", " + std::to_string(retries) + " retries";
    return described;
}

/* The states other processes' sources of that name publish: "source in 1234 (arecord): ...". */
std::vector<std::string> running_states(const std::string &pcm_name) {
    std::vector<std::string> lines;
    const std::string directory = reconnect::state_directory();
    DIR *d = directory.empty() ? nullptr : opendir(directory.c_str());
    if (d == nullptr)
        return lines;
    // With process 0 the file name ends in the single character "0". Cutting that off leaves the
    // part shared by every process's file for this PCM.
    const std::string prefix = reconnect::state_file_name(pcm_name, 0);
    const std::string stem = prefix.substr(0, prefix.size() - 1); /* "NAME." */
    while (const dirent *entry = readdir(d)) {
        const std::string file = entry->d_name;
        if (file.rfind(stem, 0) != 0)
            continue;
        char *end = nullptr;
        const long pid = strtol(file.c_str() + stem.size(), &end, 10);
        // The rest of the name has to be a number and nothing else: "1234" passes, "1234.tmp" and
        // an empty rest do not. This process is left out because source_state() already has its
        // source from the dump.
        if (pid <= 0 || *end != '\0' || pid == static_cast<long>(getpid()))
            continue;
        const std::string proc = "/proc/" + std::to_string(pid);
        if (access(proc.c_str(), F_OK) != 0) /* left by a process that ended without closing */
            continue;
        const std::string described = described_state(first_line(directory + "/" + file));
        // An empty or malformed state file is passed over without a line.
        if (!described.empty())
            lines.push_back("source in " + std::to_string(pid) + " (" + first_line(proc + "/comm") +
                            "): " + described);
    }
    closedir(d);
    return lines;
}

} // namespace

std::vector<std::string> source_state(snd_pcm_t *pcm) {
    static const char source_header[] = "Tovren ALSA mux reconnecting source ";
    std::vector<std::string> lines;
    std::string name;
    const std::string dump = dump_of(pcm);
    size_t at = 0;
    // Takes the dump line by line. The last line may lack its newline: end is npos then, the rest
    // is taken whole and the loop stops.
    while (at < dump.size()) {
        const size_t end = dump.find('\n', at);
        const std::string line = dump.substr(at, end == std::string::npos ? end : end - at);
        /* Under a mux the source's first line follows the mux's "Slave: ". */
        const size_t header = line.find(source_header);
        if (header != std::string::npos) {
            lines.push_back(line.substr(header));
            // The PCM's name runs from the end of the header to the next colon. It is the key to
            // the state files of other processes.
            const size_t name_at = header + strlen(source_header);
            const size_t colon = line.find(':', name_at);
            if (colon != std::string::npos)
                name = line.substr(name_at, colon - name_at);
        } else if (line.rfind("source: ", 0) == 0) {
            lines.push_back(line);
        }
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    // No header means no reconnecting source in this PCM, so the state directory is not searched
    // and the result is empty.
    if (!name.empty())
        for (const auto &running : running_states(name))
            lines.push_back(running);
    return lines;
}

int print_definition(const char *device) {
    std::string card_text;
    int number;
    if (!split_device(device, card_text, number)) {
        fprintf(stderr, "amuxcheck: %s is not a capture device such as hw:2 or hw:USB8,0\n",
                device);
        return 1;
    }
    // Turns a number, an id or a control device path into the card's present number; negative when
    // there is no such card.
    const int card = snd_card_get_index(card_text.c_str());
    if (card < 0) {
        fprintf(stderr, "amuxcheck: no card %s here now: plug it in to get its definition\n",
                card_text.c_str());
        return 1;
    }
    char hw[32];
    snprintf(hw, sizeof(hw), "hw:%d,%d", card, number);
    snd_ctl_t *ctl = nullptr;
    snd_ctl_card_info_t *info;
    snd_ctl_card_info_alloca(&info);
    char control[16];
    snprintf(control, sizeof(control), "hw:%d", card);
    // The open may succeed and the query still fail, so the error path closes the handle only if
    // there is one.
    if (snd_ctl_open(&ctl, control, 0) < 0 || snd_ctl_card_info(ctl, info) < 0) {
        fprintf(stderr, "amuxcheck: cannot ask card %d for its id\n", card);
        if (ctl != nullptr)
            snd_ctl_close(ctl);
        return 1;
    }
    // Copied into strings of their own, as the id goes into the definition: unlike the number in
    // hw, it does not depend on the order in which cards appear.
    const std::string id = snd_ctl_card_info_get_id(info);
    const std::string long_name = snd_ctl_card_info_get_name(info);
    snd_ctl_close(ctl);
    snd_pcm_t *pcm = nullptr;
    // Without SND_PCM_NONBLOCK the open could wait for a device another program is using. With it
    // the call returns an error, which ends in the message below.
    int err = snd_pcm_open(&pcm, hw, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
        fprintf(stderr, "amuxcheck: cannot open %s for capture: %s\n", hw, snd_strerror(err));
        return 1;
    }
    offer o;
    const bool usable = probe(pcm, o);
    // Closed before the result is looked at, so both outcomes release the device.
    snd_pcm_close(pcm);
    if (!usable) {
        fprintf(stderr,
                "amuxcheck: %s runs none of S16_LE, S24_3LE, S24_LE and S32_LE: a reconnecting "
                "source cannot take it\n",
                hw);
        return 1;
    }
    // The remarks begin with "#", a comment in ALSA configuration, so the whole output can go into
    // a configuration file as it is.
    printf("# A reconnecting source for %s (card %d, \"%s\") as it offers itself now: found\n"
           "# again by its id when it comes back, also under another number.\n",
           hw, card, long_name.c_str());
    for (const auto &link : stable_links(card))
        printf("# Also stable: card \"%s\"\n", link.c_str());
    // The arguments follow the order of the placeholders, with PCM name and id each used twice.
    // The temporary strings behind c_str() live until the call has ended.
    printf("pcm.%s {\n"
           "    type mux_reconnect\n"
           "    card \"%s\"\n"
           "    device %d\n"
           "    format %s\n"
           "    rate %u\n"
           "    channels %u\n"
           "    retry_ms 500\n"
           "}\n"
           "# Under a mux: slave.pcm \"%s\", and card \"%s\" in each entry of its controls.\n",
           pcm_name_for(id).c_str(), id.c_str(), number, snd_pcm_format_name(o.format), o.rate,
           o.channels, pcm_name_for(id).c_str(), id.c_str());
    return 0;
}

} // namespace reconnect_check
