// SPDX-License-Identifier: LGPL-2.1-or-later
/* Parses configuration text with libasound's own parser. */
#ifndef ALSA_CONFIG_H
#define ALSA_CONFIG_H

#include <alsa/asoundlib.h>
#include <memory>
#include <string>

// Turns configuration text into a libasound tree owned by a smart pointer, so the whole tree is
// freed with it, and looks up nodes inside.
struct config_deleter {
    void operator()(snd_config_t *config) const { snd_config_delete(config); }
};
using config_ptr = std::unique_ptr<snd_config_t, config_deleter>;

inline config_ptr parse_config(const std::string &text) {
    snd_config_t *top = nullptr;
    snd_input_t *input = nullptr;
    if (snd_config_top(&top) < 0)
        return nullptr;
    // Owned from here on, so the early returns below free the tree, even one half filled by a
    // failed load.
    config_ptr config(top);
    if (snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size())) < 0)
        return nullptr;
    const int err = snd_config_load(top, input);
    snd_input_close(input);
    // The move is needed: the conditional would otherwise copy a unique_ptr, which cannot compile.
    return err < 0 ? nullptr : std::move(config);
}

/* The child of a compound by key, or nullptr. */
inline snd_config_t *child(snd_config_t *config, const char *key) {
    snd_config_t *node = nullptr;
    // The node still belongs to the tree: don't delete it or use it after the config_ptr is gone.
    return snd_config_search(config, key, &node) < 0 ? nullptr : node;
}

#endif
