// SPDX-License-Identifier: LGPL-2.1-or-later
/* How the module tells a user why it refuses something. The error lines are fixed texts that
 * log filters and scripts match, one line per refusal as documented; what the module can add
 * (which key, which value would be taken) goes to LOG_NOTICE. syslog is not where an
 * application looks, so an open or a stream set-up that fails also hands one line to
 * libasound's error handler (arecord prints it): the explanation, or the error line where
 * there is none. */
#ifndef MUX_DIAGNOSTICS_H
#define MUX_DIAGNOSTICS_H

#include <alsa/asoundlib.h>
#include <initializer_list>
#include <span>
#include <string>

namespace mux {

/* Collects what one open or set-up logs while it is alive, on the thread that made it; nested
 * ones see nothing of each other. Lines logged with no collector alive (the exported loaders
 * called directly, by the tests or the checker) go to syslog only. */
class refusal_report {
  public:
    refusal_report();
    ~refusal_report();
    refusal_report(const refusal_report &) = delete;
    refusal_report &operator=(const refusal_report &) = delete;

    /* The first explanation, else the first error line; empty when nothing was logged. */
    const std::string &text() const { return explanation_.empty() ? first_error_ : explanation_; }
    void note_error(const char *text);
    void note_explanation(const char *text);

  private:
    std::string first_error_, explanation_;
    refusal_report *outer_;
};

/* An error line at LOG_ERR, exactly as given. */
__attribute__((format(printf, 1, 2))) void log_error(const char *format, ...);
/* An explanation of the refusal just logged, at LOG_NOTICE. */
__attribute__((format(printf, 1, 2))) void explain(const char *format, ...);

/* The known key nearest to a mistyped one (a letter missing, extra, changed or two swapped,
 * or another case), or nullptr when none is close enough to be meant. */
const char *nearest_key(const char *key, std::span<const char *const> known);
inline const char *nearest_key(const char *key, std::initializer_list<const char *> known) {
    return nearest_key(key, std::span<const char *const>(known.begin(), known.size()));
}
/* The known keys as a list for a message: "slave, bindings, min_dB". */
std::string key_list(std::span<const char *const> known);

} // namespace mux

/* Hands the refusal to libasound's error handler once, from the function that refuses (the
 * open or the set-up), as SNDERR does. */
#define MUX_REPORT_REFUSAL(report)                                                                 \
    do {                                                                                           \
        if (!(report).text().empty())                                                              \
            snd_lib_error(__FILE__, __LINE__, __func__, 0, "%s", (report).text().c_str());         \
    } while (0)

#endif
