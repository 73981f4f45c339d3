// quelby's messages, shared by the program and its tests.
#pragma once

namespace quelby::msg {

inline constexpr char usageLine[] = "Usage: quelby <hostname>";
// On standard error when the service script's try-restart failed.
inline constexpr char notRestarted[] =
    "Postfix was not restarted: the service script's try-restart failed. "
    "Restart Postfix by hand so that it uses the new host name.";
// SystemError texts; the argument is the file's path.
inline constexpr char namesRead[] = "Unable to read ";
inline constexpr char namesWrite[] = "Unable to write ";
inline constexpr char namesRemove[] = "Unable to remove ";
inline constexpr char namesNotRegular[] = "Not a regular file: ";
inline constexpr char namesTooLong[] = "Longer than a list of host names can be: ";

} // namespace quelby::msg
