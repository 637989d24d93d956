// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mux_definition.h"

#include "route.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace meter {

namespace {

/* The module takes the last occurrence of a key. */
snd_config_t *last_child(snd_config_t *compound, const char *key) {
    snd_config_t *found = nullptr;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, compound) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) >= 0 && strcmp(id, key) == 0)
            found = n;
    }
    return found;
}

constexpr const char inline_slave_name[] = "amuxcheck_slave";

/* An inline slave definition becomes a PCM of its own in a copy of the configuration. */
bool add_inline_slave(snd_config_t *config, snd_config_t *pcm, slave_pcm &slave) {
    snd_config_t *copy = nullptr, *pcms = nullptr, *entry = nullptr;
    if (snd_config_copy(&copy, config) < 0)
        return false;
    slave.own_config.reset(copy);
    if (snd_config_search(copy, "pcm", &pcms) < 0 || snd_config_copy(&entry, pcm) < 0)
        return false;
    if (snd_config_set_id(entry, inline_slave_name) < 0 || snd_config_add(pcms, entry) < 0) {
        snd_config_delete(entry);
        return false;
    }
    slave.name = inline_slave_name;
    slave.config = copy;
    return true;
}

} // namespace

config_ptr definition_of(snd_config_t *config, const char *name) {
    snd_config_t *definition = nullptr;
    if (snd_config_search_definition(config, "pcm", name, &definition) < 0)
        return nullptr;
    return config_ptr(definition);
}

bool is_mux_definition(snd_config_t *definition) {
    snd_config_t *type;
    const char *text;
    return definition != nullptr && snd_config_search(definition, "type", &type) >= 0 &&
           snd_config_get_string(type, &text) >= 0 && strcmp(text, "mux_alsa_plugin") == 0;
}

bool find_slave(snd_config_t *config, const char *name, slave_pcm &slave) {
    const config_ptr definition = definition_of(config, name);
    if (!is_mux_definition(definition.get())) {
        fprintf(stderr, "amuxcheck: %s is not a PCM of type mux_alsa_plugin: --slave needs one\n",
                name);
        return false;
    }
    snd_config_t *slave_node = last_child(definition.get(), "slave");
    config_ptr named_slave; /* slave "NAME" stands for pcm_slave.NAME, as libasound reads it */
    const char *text;
    if (slave_node != nullptr && snd_config_get_string(slave_node, &text) >= 0) {
        snd_config_t *found = nullptr;
        if (snd_config_search_definition(config, "pcm_slave", text, &found) >= 0)
            named_slave.reset(found);
        slave_node = named_slave.get();
    }
    snd_config_t *pcm = nullptr;
    if (slave_node == nullptr || snd_config_get_type(slave_node) != SND_CONFIG_TYPE_COMPOUND ||
        (pcm = last_child(slave_node, "pcm")) == nullptr) {
        fprintf(stderr, "amuxcheck: %s defines no slave.pcm\n", name);
        return false;
    }
    if (snd_config_get_string(pcm, &text) >= 0) {
        slave.name = text;
        slave.config = config;
        return true;
    }
    if (add_inline_slave(config, pcm, slave))
        return true;
    fprintf(stderr, "amuxcheck: cannot read the slave definition of %s\n", name);
    return false;
}

binding_view::binding_view(snd_config_t *definition, snd_pcm_t *pcm)
    : bindings_(plugin_bindings_new_binding_list()),
      selectors_(plugin_control_new_user_control_list()),
      gains_(plugin_gain_new_gain_table(-90, 90)) {
    if (!is_mux_definition(definition))
        return;
    snd_config_t *bindings = last_child(definition, "bindings");
    /* The module has loaded these already and said what it found: only errors here. */
    const int mask = setlogmask(LOG_UPTO(LOG_ERR));
    if (bindings == nullptr || gains_ == nullptr ||
        !plugin_bindings_load(bindings, gains_, &bindings_)) {
        setlogmask(mask);
        return;
    }
    n_bindings_ = plugin_utils_n_elements(bindings_);
    config_list controls = plugin_control_new_config_list();
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, definition) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0 || strcmp(id, "controls") != 0 ||
            snd_config_get_type(n) != SND_CONFIG_TYPE_COMPOUND)
            continue;
        snd_config_iterator_t j, next_j;
        snd_config_for_each(j, next_j, n) {
            controls = plugin_control_add_config(controls, snd_config_iterator_entry(j));
        }
    }
    plugin_control_load_user_controls(controls, pcm, &selectors_, &selected_,
                                      static_cast<int>(n_bindings_), nullptr);
    plugin_control_free_config_list(controls);
    load_trim(definition, pcm);
    setlogmask(mask);
    refresh();
}

/* The trim element the module has opened (or made) for this PCM, one member per output. */
void binding_view::load_trim(snd_config_t *definition, snd_pcm_t *pcm) {
    long limit;
    snd_config_t *node = last_child(definition, "min_dB");
    if (node != nullptr && snd_config_get_integer(node, &limit) >= 0)
        min_tenths_ = limit * 10;
    node = last_child(definition, "max_dB");
    if (node != nullptr && snd_config_get_integer(node, &limit) >= 0)
        max_tenths_ = limit * 10;
    snd_config_t *trim = last_child(definition, "trim");
    if (trim == nullptr)
        return;
    uint32_t outputs = 0, inputs = 0;
    if (!mux::verify_channels(bindings_, mux::max_channels, &outputs, &inputs) || outputs > 128)
        return;
    trims_.assign(outputs, 0);
    const trim_range range{static_cast<int>(min_tenths_), static_cast<int>(max_tenths_)};
    if (plugin_control_load_trim(trim, pcm, &selectors_, trims_.data(), outputs, range) >= 0)
        n_trims_ = outputs;
}

binding_view::~binding_view() {
    plugin_bindings_free_binding_list(bindings_);
    plugin_control_free_user_control_list(selectors_);
    plugin_gain_free_gain_table(gains_);
}

/* A value with no binding behind it leaves the binding last in force, as in the module. */
void binding_view::refresh() {
    const int mask = setlogmask(LOG_MASK(LOG_EMERG));
    plugin_control_read_user_control_values(selectors_);
    setlogmask(mask);
    if (selected_ >= 0 && selected_ < static_cast<long>(n_bindings_))
        in_force_ = selected_;
}

std::string binding_view::feed(unsigned output) const {
    if (!loaded())
        return "";
    const connection *feeding = nullptr;
    for (connection_list c = bindings_[in_force_]->connections; *c != nullptr; ++c)
        if ((*c)->dst_channel == static_cast<int32_t>(output))
            feeding = *c; /* the last connection to an output counts */
    if (feeding == nullptr || feeding->src_channel < 0)
        return "silence";
    std::string text = "slave " + std::to_string(feeding->src_channel);
    long tenths = feeding->gain_tenthdB;
    if (output < n_trims_)
        tenths = std::clamp(tenths + trims_[output], min_tenths_, max_tenths_);
    if (tenths != 0) {
        char gain[32];
        snprintf(gain, sizeof(gain), " at %+.1f dB", static_cast<double>(tenths) / 10.0);
        text += gain;
    }
    return text;
}

} // namespace meter
