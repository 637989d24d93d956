// SPDX-License-Identifier: LGPL-2.1-or-later
/* The poll before every block: the selectors' and the trim's values read from the card. */
#ifndef CONTROL_POLL_H
#define CONTROL_POLL_H

#include "plugin_control.h"

namespace mux {

/* Reads member 0 of every selector into its control_value and every member of the trim element
 * into its trims; 0 or the first read's error. An element that cannot be read keeps its last
 * values and is reported once. */
int read_user_controls(user_control_list user_controls);

} // namespace mux

#endif
