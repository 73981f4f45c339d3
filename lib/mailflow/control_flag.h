// Control flags: empty files "<name>.flag" under /var/lib/vantor by which the
// panel switches mail-flow behaviour on and off without a configuration
// reload. Nothing fails: an unusable path counts as an absent flag (LOG_WARNING).
#pragma once

inline constexpr char CONTROL_FLAG_DIR[] = "/var/lib/vantor";

// True when "<CONTROL_FLAG_DIR>/<name>.flag" is a regular file; a symbolic
// link does not count.
bool control_flag_exists(const char* name);
