// SPDX-License-Identifier: LGPL-2.1-or-later
/* A PCM's definition as the checker reads it: where its slave is, and for a mux PCM the
 * description the module itself reads (its bindings, controls, trim and gain range) and what
 * feeds each output under the binding in force. The module's own configuration, loader and
 * control code do the reading, so the checker shows what the module routes. */
#ifndef MUX_DEFINITION_H
#define MUX_DEFINITION_H

#include <alsa/asoundlib.h>
#include <memory>
#include <string>
#include <vector>

#include "plugin_config.h"

namespace meter {

struct config_deleter {
    void operator()(snd_config_t *config) const { snd_config_delete(config); }
};
using config_ptr = std::unique_ptr<snd_config_t, config_deleter>;

/* The PCM's definition with its arguments filled in ("NAME:ARGS" as libasound expands it), or
 * null when the configuration has no such PCM. */
config_ptr definition_of(snd_config_t *config, const char *name);
bool is_mux_definition(snd_config_t *definition);

/* How to open a PCM's slave alone: a name to open in the configuration `config`, which is the
 * given one or a copy holding an inline slave definition under that name. */
struct slave_pcm {
    std::string name;
    config_ptr own_config; /* set when an inline definition had to be added */
    snd_config_t *config;
};
enum class slave_found { yes, no_slave_pcm, unreadable };
/* The slave.pcm of any PCM's definition (slave "NAME" stands for pcm_slave.NAME). */
slave_found slave_of(snd_config_t *config, snd_config_t *definition, slave_pcm &slave);
/* Fails with a message for a PCM that is no mux PCM or has no slave.pcm. */
bool find_slave(snd_config_t *config, const char *name, slave_pcm &slave);

/* A mux PCM's definition read as the module reads it at open, quietly: the module has said
 * what it found already. Nothing is loaded for another PCM or a definition the module refuses.
 * The description's nodes (config().trim, ...) point into the definition, which must outlive it. */
class mux_description {
  public:
    explicit mux_description(snd_config_t *definition);
    ~mux_description();
    mux_description(const mux_description &) = delete;
    mux_description &operator=(const mux_description &) = delete;

    bool loaded() const { return loaded_; }
    const mux::plugin_config &config() const { return config_; }
    config_list controls() const { return controls_.get(); }
    binding_list bindings() const { return bindings_; }
    const struct gain_table *gain_table() const { return gain_table_; }
    uint32_t outputs() const { return outputs_; }
    uint32_t inputs() const { return inputs_; } /* the slave channels the bindings need */

  private:
    mux::plugin_config config_;
    mux::config_list_ptr controls_;
    struct gain_table *gain_table_ = nullptr;
    binding_list bindings_;
    uint32_t outputs_ = 0, inputs_ = 0;
    bool loaded_ = false;
};

/* The outputs' feeds of an open mux PCM. */
class binding_view {
  public:
    binding_view(snd_config_t *definition, snd_pcm_t *pcm); /* `definition` outlives it */
    ~binding_view();
    binding_view(const binding_view &) = delete;
    binding_view &operator=(const binding_view &) = delete;

    bool loaded() const { return n_bindings_ > 0; }
    /* Reads the selectors as the module does before every block. */
    void refresh();
    long in_force() const { return in_force_; }
    unsigned n_bindings() const { return n_bindings_; }
    /* What feeds the output under the binding in force, as the module routes it. */
    std::string feed(unsigned output) const;
    /* What feeds the output under a binding as configured, without the trims. */
    std::string configured_feed(unsigned binding, unsigned output) const;

    const mux_description &description() const { return pcm_; }
    /* The selectors and the trim element as the module found (or made) them, their values as
     * last read. */
    user_control_list controls() const { return selectors_; }
    long selected() const { return selected_; }
    const int32_t *trims() const { return trims_.data(); }
    unsigned n_trims() const { return n_trims_; }

  private:
    void load_trim(snd_pcm_t *pcm);

    mux_description pcm_;
    user_control_list selectors_;
    long selected_ = 0;
    long in_force_ = 0;
    unsigned n_bindings_ = 0;
    std::vector<int32_t> trims_;
    unsigned n_trims_ = 0;
};

} // namespace meter

#endif
