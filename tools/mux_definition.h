// SPDX-License-Identifier: LGPL-2.1-or-later
/* A PCM's definition as the checker's meter reads it: where its slave is, and for a mux PCM
 * what feeds each output under the binding in force. The bindings and selectors are read with
 * the module's own loader and control code, so the meter shows what the module routes. */
#ifndef MUX_DEFINITION_H
#define MUX_DEFINITION_H

#include <alsa/asoundlib.h>
#include <memory>
#include <string>
#include <vector>

#include "plugin_bindings.h"
#include "plugin_control.h"

namespace meter {

struct config_deleter {
    void operator()(snd_config_t *config) const { snd_config_delete(config); }
};
using config_ptr = std::unique_ptr<snd_config_t, config_deleter>;

/* The PCM's definition with its arguments filled in ("NAME:ARGS" as libasound expands it), or
 * null when the configuration has no such PCM. */
config_ptr definition_of(snd_config_t *config, const char *name);
bool is_mux_definition(snd_config_t *definition);

/* How to open a mux PCM's slave alone: a name to open in the configuration `config`, which
 * is the given one or a copy holding an inline slave definition under that name. */
struct slave_pcm {
    std::string name;
    config_ptr own_config; /* set when an inline definition had to be added */
    snd_config_t *config;
};
/* Fails with a message for a PCM that is no mux PCM or has no slave.pcm. */
bool find_slave(snd_config_t *config, const char *name, slave_pcm &slave);

/* The outputs' feeds of an open mux PCM. */
class binding_view {
  public:
    binding_view(snd_config_t *definition, snd_pcm_t *pcm);
    ~binding_view();
    binding_view(const binding_view &) = delete;
    binding_view &operator=(const binding_view &) = delete;

    bool loaded() const { return n_bindings_ > 0; }
    /* Reads the selectors as the module does before every block. */
    void refresh();
    long in_force() const { return in_force_; }
    unsigned n_bindings() const { return n_bindings_; }
    /* "slave 3", "slave 3 at -6.0 dB" or "silence"; with a trim element the gain is the
     * connection's plus the output's trim, clamped to min_dB..max_dB, as the module routes. */
    std::string feed(unsigned output) const;

  private:
    void load_trim(snd_config_t *definition, snd_pcm_t *pcm);

    binding_list bindings_;
    user_control_list selectors_;
    struct gain_table *gains_;
    long selected_ = 0;
    long in_force_ = 0;
    unsigned n_bindings_ = 0;
    std::vector<int32_t> trims_;
    unsigned n_trims_ = 0;
    long min_tenths_ = 0, max_tenths_ = 10;
};

} // namespace meter

#endif
