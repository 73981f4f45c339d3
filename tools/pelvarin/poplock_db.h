// The poplock map: one record per client address, "<deadline>:<mail name>",
// written by postmap in incremental mode so that a newer login replaces the
// older record. Every failure is logged at LOG_ERR and returned as -1.
#pragma once

#include <chrono>
#include <cstdint>

// How long postmap may take to store a record: a map that others could hold
// locked is no more (see poplockdb_write), so past this a postmap waits on
// the milter's look-ups, each ended at its own deadline, or on a stalled
// disk, and the map is made anew.
inline constexpr std::chrono::seconds poplockWriteDeadline{15};

// Feeds "<ip> <deadline>:<mailname>\n" to postmap -i -r on the poplock map
// and waits for it, for postmapDeadline at most: 0 only when postmap took
// the record and exited with status 0. Refused (-1) when the map's folder can
// be written by others than root or its file is a link or not a regular
// file. A new map is made aside with its owner and mode (fix_poplock_db_owner)
// and then put in place, so that no other account ever opens it; a map file
// that postmap cannot open or did not update in time, or that is not the
// map's owner's with the map's mode, is replaced (logged) by a new map
// holding the record (and, for the last, the records postmap -s reads from
// it within postmapDeadline). Running out of memory is "insufficient memory" and -1.
int poplockdb_write(const char* ip, int64_t deadline, const char* mailname,
                    std::chrono::milliseconds postmapDeadline = poplockWriteDeadline);

// Gives the map's database file to postfix and group popuser, mode 0460.
int fix_poplock_db_owner();

// Makes the entry poplock.db of the main map folder a symbolic link to the
// poplock map's database file, replacing what was there.
int link_poplock_db();
