// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mux_definition.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <syslog.h>

#include "feed_description.h"

namespace meter {

namespace {

/* The module takes the last occurrence of a key. */
snd_config_t *last_child(snd_config_t *compound, const char *key) {
    snd_config_t *found = nullptr;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, compound) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        // The loop runs on after a match, so a later entry of the same id replaces an earlier one.
        // The result is null when no entry has the key, and it still belongs to the compound.
        if (snd_config_get_id(n, &id) >= 0 && strcmp(id, key) == 0)
            found = n;
    }
    return found;
}

// Both the id of the added entry and the name to open, so the two have to stay the same string.
constexpr const char inline_slave_name[] = "amuxcheck_slave";

/* An inline slave definition becomes a PCM of its own in a copy of the configuration. */
bool add_inline_slave(snd_config_t *config, snd_config_t *pcm, slave_pcm &slave) {
    snd_config_t *copy = nullptr, *pcms = nullptr, *entry = nullptr;
    if (snd_config_copy(&copy, config) < 0)
        return false;
    // Handed over before the next step can fail, so the copy is freed with the slave_pcm on every
    // path.
    slave.own_config.reset(copy);
    if (snd_config_search(copy, "pcm", &pcms) < 0 || snd_config_copy(&entry, pcm) < 0)
        return false;
    // Until snd_config_add succeeds the entry belongs to no tree and has to be deleted by hand;
    // afterwards the copy owns it. An entry already under this id makes the add fail.
    if (snd_config_set_id(entry, inline_slave_name) < 0 || snd_config_add(pcms, entry) < 0) {
        snd_config_delete(entry);
        return false;
    }
    slave.name = inline_slave_name;
    // A plain pointer to the tree own_config holds, so it is valid only as long as that member
    // keeps it.
    slave.config = copy;
    return true;
}

/* The module has read the definition already and said what it found: only errors here. */
class quiet_log {
  public:
    // setlogmask returns the mask it replaces, which the destructor puts back. The mask belongs to
    // the whole process, so other threads' messages below LOG_ERR are dropped too while this
    // object lives.
    quiet_log() : mask_(setlogmask(LOG_UPTO(LOG_ERR))) {}
    ~quiet_log() { setlogmask(mask_); }
    quiet_log(const quiet_log &) = delete;
    quiet_log &operator=(const quiet_log &) = delete;

  private:
    int mask_;
};

} // namespace

config_ptr definition_of(snd_config_t *config, const char *name) {
    snd_config_t *definition = nullptr;
    if (snd_config_search_definition(config, "pcm", name, &definition) < 0)
        return nullptr;
    // The search hands out an expanded copy that the caller owns, hence the deleting pointer.
    return config_ptr(definition);
}

bool is_mux_definition(snd_config_t *definition) {
    snd_config_t *type;
    const char *text;
    // A null definition, a missing type and a type that is no string all answer false, so the
    // result of definition_of() can be passed unchecked.
    return definition != nullptr && snd_config_search(definition, "type", &type) >= 0 &&
           snd_config_get_string(type, &text) >= 0 && strcmp(text, "mux_alsa_plugin") == 0;
}

slave_found slave_of(snd_config_t *config, snd_config_t *definition, slave_pcm &slave) {
    snd_config_t *slave_node = definition != nullptr ? last_child(definition, "slave") : nullptr;
    config_ptr named_slave; /* slave "NAME" stands for pcm_slave.NAME, as libasound reads it */
    const char *text;
    if (slave_node != nullptr && snd_config_get_string(slave_node, &text) >= 0) {
        snd_config_t *found = nullptr;
        if (snd_config_search_definition(config, "pcm_slave", text, &found) >= 0)
            named_slave.reset(found);
        // Null when the search found nothing, which the check below turns into no_slave_pcm.
        // Otherwise named_slave keeps the node alive until the name or the definition has been
        // copied out of it.
        slave_node = named_slave.get();
    }
    snd_config_t *pcm = nullptr;
    // The order matters: last_child() walks children, so it is reached only for a compound node.
    if (slave_node == nullptr || snd_config_get_type(slave_node) != SND_CONFIG_TYPE_COMPOUND ||
        (pcm = last_child(slave_node, "pcm")) == nullptr)
        return slave_found::no_slave_pcm;
    // A string names a PCM of the given configuration, so no copy is needed and own_config is left
    // alone. Anything else is taken as an inline definition.
    if (snd_config_get_string(pcm, &text) >= 0) {
        slave.name = text;
        slave.config = config;
        return slave_found::yes;
    }
    return add_inline_slave(config, pcm, slave) ? slave_found::yes : slave_found::unreadable;
}

bool find_slave(snd_config_t *config, const char *name, slave_pcm &slave) {
    const config_ptr definition = definition_of(config, name);
    if (!is_mux_definition(definition.get())) {
        fprintf(stderr, "amuxcheck: %s is not a PCM of type mux_alsa_plugin: --slave needs one\n",
                name);
        return false;
    }
    switch (slave_of(config, definition.get(), slave)) {
    case slave_found::yes:
        return true;
    case slave_found::no_slave_pcm:
        fprintf(stderr, "amuxcheck: %s defines no slave.pcm\n", name);
        return false;
    case slave_found::unreadable:
        break;
    }
    fprintf(stderr, "amuxcheck: cannot read the slave definition of %s\n", name);
    return false;
}

mux_description::mux_description(snd_config_t *definition)
    : controls_(plugin_control_new_config_list()), bindings_(plugin_bindings_new_binding_list()) {
    if (!is_mux_definition(definition))
        return;
    const quiet_log quiet;
    const char *name = "";
    snd_config_get_id(definition, &name);
    // load_bindings() works on the config_ that read_plugin_config() fills, so it runs second and
    // only after success. If either fails, loaded_ stays false.
    loaded_ = mux::read_plugin_config(definition, name, config_, controls_) >= 0 &&
              mux::load_bindings(config_, name, &gain_table_, &bindings_, &outputs_, &inputs_) >= 0;
}

mux_description::~mux_description() {
    plugin_bindings_free_binding_list(bindings_);
    plugin_gain_free_gain_table(gain_table_);
}

binding_view::binding_view(snd_config_t *definition, snd_pcm_t *pcm)
    : pcm_(definition), selectors_(plugin_control_new_user_control_list()) {
    if (!pcm_.loaded())
        return;
    // Set before the selectors are loaded, since the call below takes the number. It stays 0 for a
    // refused definition, and loaded() relies on that.
    n_bindings_ = plugin_utils_n_elements(pcm_.bindings());
    {
        const quiet_log quiet;
        // refresh() passes only the selector list and then reads selected_, so the address given
        // here must stay valid as long as the list.
        plugin_control_load_user_controls(pcm_.controls(), pcm, &selectors_, &selected_,
                                          static_cast<int>(n_bindings_), nullptr);
        load_trim(pcm);
    }
    refresh();
}

/* The trim element the module has opened (or made) for this PCM, one member per output. */
void binding_view::load_trim(snd_pcm_t *pcm) {
    const mux::plugin_config &config = pcm_.config();
    /* The module refuses a trim of more outputs than an integer element holds. */
    if (config.trim == nullptr || pcm_.outputs() > 128)
        return;
    // Sized before its address is handed out; resizing it later could move the values away from
    // that address.
    trims_.assign(pcm_.outputs(), 0);
    // Limits in dB become tenths of a dB: -60 turns into -600.
    const trim_range range{config.min_dB * 10, config.max_dB * 10};
    // On failure n_trims_ stays 0 although trims_ has its full size, so test n_trims_ and not the
    // vector before using the values.
    if (plugin_control_load_trim(config.trim, pcm, &selectors_, trims_.data(), pcm_.outputs(),
                                 range) >= 0)
        n_trims_ = pcm_.outputs();
}

binding_view::~binding_view() {
    // Runs before the members are destroyed, so the list goes while the description it was loaded
    // from still exists.
    plugin_control_free_user_control_list(selectors_);
}

/* A value with no binding behind it leaves the binding last in force, as in the module. */
void binding_view::refresh() {
    // Stricter than quiet_log, as even errors are held back: this read is repeated with every
    // refresh.
    const int mask = setlogmask(LOG_MASK(LOG_EMERG));
    plugin_control_read_user_control_values(selectors_);
    setlogmask(mask);
    // With 3 bindings the values 0 to 2 are taken, while -1 or 3 changes nothing. As in_force_
    // starts at 0, it is a valid index whenever something is loaded.
    if (selected_ >= 0 && selected_ < static_cast<long>(n_bindings_))
        in_force_ = selected_;
}

std::string binding_view::feed(unsigned output) const {
    if (!loaded())
        return "";
    char text[64 * MUX_MAX_MIX_TERMS]; /* every term of the longest mix */
    mux::describe_feed(pcm_.bindings()[in_force_]->connections, output,
                       n_trims_ > 0 ? trims_.data() : nullptr, n_trims_, pcm_.gain_table(), text,
                       sizeof(text));
    return text;
}

std::string binding_view::configured_feed(unsigned binding, unsigned output) const {
    // Also covers a description that was not loaded: n_bindings_ is 0 then, so no binding passes.
    if (binding >= n_bindings_)
        return "";
    char text[64 * MUX_MAX_MIX_TERMS]; /* every term of the longest mix */
    mux::describe_feed(pcm_.bindings()[binding]->connections, output, nullptr, 0, pcm_.gain_table(),
                       text, sizeof(text));
    return text;
}

} // namespace meter
