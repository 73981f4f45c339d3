// The system account that owns the mailboxes, the delivery files and the
// mail databases, and runs the local delivery and the mail handlers. Its
// user and its group share the name.
#pragma once

namespace vantor {

inline constexpr char mailUser[] = "popuser";
inline constexpr char mailGroup[] = "popuser";

} // namespace vantor
