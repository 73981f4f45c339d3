// What Postfix's tools say about a run: whether their standard error
// reports an error, and what a postmap query found. Kept apart from the map
// store, so that a program that only asks postmap links none of the store's
// locking and digests.
#pragma once

#include <string>

namespace vantor::mail::postfix {

// True when no line of a Postfix tool's standard error reports an error
// ("panic:", "fatal:" or "error:" as the severity word); with strict, every
// line with a severity word must be a warning.
bool isHarmlessPostfixOutput(const std::string& text, bool strict);

// What a "postmap -q" run said about its key, from its wait status and its
// standard error: found (exit 0), absent (exit 1 and no error line: postmap
// exits 1 for a key that is not there, and a warning, such as a main.cf
// parameter set twice, rides along on every run), or failed (an error line,
// any other exit code, or a signal).
enum class PostmapQuery { found, absent, failed };
PostmapQuery judgePostmapQuery(int status, const std::string& errors);

} // namespace vantor::mail::postfix
