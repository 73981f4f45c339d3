// The poplock map: one record per client address, "<deadline>:<mail name>",
// written by postmap in incremental mode so that a newer login replaces the
// older record. Every failure is logged at LOG_ERR and returned as -1.
#pragma once

#include <cstdint>

// Feeds "<ip> <deadline>:<mailname>\n" to postmap -i -r on the poplock map
// and waits for it: 0 only when postmap took the record and exited with
// status 0. Refused (-1) when the map's folder can be written by others than
// root or its file is a link or not a regular file; a map file that postmap
// cannot open is removed (logged) and the record written into a new map.
// Running out of memory is "insufficient memory" and -1.
int poplockdb_write(const char* ip, int64_t deadline, const char* mailname);

// Gives the map's database file to postfix and group popuser, mode 0460.
int fix_poplock_db_owner();

// Makes the entry poplock.db of the main map folder a symbolic link to the
// poplock map's database file, replacing what was there.
int link_poplock_db();
