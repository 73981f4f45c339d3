// Case folding as Postfix folds the keys of its look-ups: ASCII letters
// only, or (where smtputf8_enable is on) Unicode's default full case
// folding of UTF-8 text through ICU, as Postfix itself folds it. Text that is
// not well-formed UTF-8 has no folded form then: Postfix finds nothing for
// it. Nothing here logs; ICU that cannot be loaded is CaseFoldUnavailable.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantor::mailflow {

// ICU's library is missing or unusable: text beyond ASCII cannot be folded.
struct CaseFoldUnavailable : std::runtime_error {
    CaseFoldUnavailable();
};

// ASCII upper-case letters made lower case; every other byte kept.
std::string asciiLower(std::string_view text);

// Whether text has a byte outside ASCII.
bool hasNonAscii(std::string_view text);

// Whether text is well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool validUtf8(std::string_view text);

// The fold of text with utf8 on: ASCII text as asciiLower, other text
// through ICU's default case folding ("ẞ" and "ß" fold to "ss", "ς" to
// "σ", "İ" to "i" and a combining dot); nullopt when the text is not
// well-formed UTF-8. With utf8 off, asciiLower. Throws CaseFoldUnavailable
// (ICU is loaded at the first text beyond ASCII with utf8 on).
std::optional<std::string> foldCase(std::string_view text, bool utf8);

} // namespace vantor::mailflow
