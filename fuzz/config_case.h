// SPDX-License-Identifier: LGPL-2.1-or-later
/* One fuzz case: bytes taken as the body of a mux_alsa_plugin PCM definition over ALSA's null
 * PCM, opened for capture through the real libasound, read for a few blocks and closed. The
 * slave is forced to null and every other definition is dropped, so that the fuzzer explores
 * the module's own grammar and not other plugins. Shared by the fuzzer and the replay test. */
#ifndef CONFIG_CASE_H
#define CONFIG_CASE_H

#include <alsa/asoundlib.h>
#include <string>
#include <vector>

inline snd_config_t *load_text(const std::string &text) {
    snd_config_t *top = nullptr;
    snd_input_t *in = nullptr;
    snd_config_top(&top);
    if (snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size())) < 0) {
        snd_config_delete(top);
        return nullptr;
    }
    const int err = snd_config_load(top, in);
    snd_input_close(in);
    if (err < 0) {
        snd_config_delete(top);
        return nullptr;
    }
    return top;
}

/* Deletes the children of a compound for which drop(id) holds, or whose id cannot be read. */
template <typename Drop> void delete_children(snd_config_t *compound, Drop drop) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, compound) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0 || drop(std::string(id)))
            snd_config_delete(n);
    }
}

/* The child with that id when it is a compound, else nullptr. */
inline snd_config_t *compound_child(snd_config_t *config, const char *id) {
    snd_config_t *node = nullptr;
    if (snd_config_search(config, id, &node) < 0 ||
        snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND)
        return nullptr;
    return node;
}

/* Keeps pcm.fuzz only, with the null slave. Returns false when there is no such PCM. */
inline bool confine(snd_config_t *top, const char *module) {
    delete_children(top, [](const std::string &id) { return id != "pcm"; });
    snd_config_t *pcms = compound_child(top, "pcm");
    if (pcms == nullptr)
        return false;
    delete_children(pcms, [](const std::string &id) { return id != "fuzz"; });
    snd_config_t *pcm = compound_child(pcms, "fuzz");
    if (pcm == nullptr)
        return false;
    /* Definitions with arguments ("@args") are libasound's business, and its expansion of a
     * malformed one stops the process on an assertion before any plugin is opened. */
    delete_children(pcm, [](const std::string &id) { return id[0] == '@'; });
    snd_config_t *node = nullptr;
    while (snd_config_search(pcm, "slave", &node) >= 0)
        snd_config_delete(node);
    while (snd_config_search(pcm, "type", &node) >= 0)
        snd_config_delete(node);
    snd_config_t *fixed = load_text("pcm_type.mux_alsa_plugin { lib \"" + std::string(module) +
                                    "\" }\nx { type mux_alsa_plugin slave { pcm { type null } } }");
    if (fixed == nullptr)
        return false;
    for (const char *key : {"x.type", "x.slave"}) {
        snd_config_search(fixed, key, &node);
        snd_config_remove(node);
        snd_config_add(pcm, node);
    }
    snd_config_search(fixed, "pcm_type", &node);
    snd_config_remove(node);
    snd_config_add(top, node);
    snd_config_delete(fixed);
    return true;
}

inline void run_config_case(const char *module, const std::string &body) {
    snd_config_t *top = load_text("pcm.fuzz {\n" + body + "\n}\n");
    if (top == nullptr)
        return;
    snd_pcm_t *pcm = nullptr;
    if (confine(top, module) &&
        snd_pcm_open_lconf(&pcm, "fuzz", SND_PCM_STREAM_CAPTURE, 0, top) == 0) {
        snd_pcm_hw_params_t *hw;
        snd_pcm_hw_params_alloca(&hw);
        unsigned channels = 1;
        snd_pcm_hw_params_any(pcm, hw);
        snd_pcm_hw_params_get_channels_min(hw, &channels);
        snd_pcm_uframes_t period = 64, buffer = 256;
        if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) == 0 &&
            snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) == 0 &&
            snd_pcm_hw_params_set_channels(pcm, hw, channels) == 0 &&
            snd_pcm_hw_params_set_rate(pcm, hw, 48000, 0) == 0 &&
            snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr) == 0 &&
            snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer) == 0 &&
            snd_pcm_hw_params(pcm, hw) == 0) {
            std::vector<int16_t> frames(64 * channels);
            for (int block = 0; block < 3; ++block)
                if (snd_pcm_readi(pcm, frames.data(), 64) < 0)
                    break;
        }
        snd_pcm_close(pcm);
    }
    snd_config_delete(top);
}

#endif
