// Shell quoting for command lines that are shown to people (never run):
// backslash escapes, single quoting and a test for text needing neither.
#pragma once

#include <string>

namespace vantor {

std::string shellEscape(const std::string& text);
std::string shellQuote(const std::string& text);
// True when text needs no escaping; otherwise throws std::runtime_error.
bool checkShellSafe(const std::string& text);

} // namespace vantor

// 1 when text is null, empty or needs no escaping, else 0.
int is_shell_safe(const char* text);

// Heap copy of text with a backslash before each character found in
// characters; null when either is null or memory runs out.
char* backslash_escape(const char* characters, const char* text);
