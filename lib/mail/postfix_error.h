// The exceptions of the Postfix layer: a tool run that ended with a failure
// status, and a lookup-table deletion or batch that could not be made.
// Their texts are the tools' own diagnostics, passed on unchanged.
#pragma once

#include <stdexcept>
#include <string>

namespace vantor::mail::postfix {

namespace msg {
// A failed tool that wrote nothing on its standard error.
inline constexpr char unknownError[] = "unknown error";
inline constexpr char recordCache[] = "unable to form record cache";
} // namespace msg

class PostfixError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A put, rewrite, dump or configuration change whose tool failed.
class PostfixConfigurationError : public PostfixError {
public:
    using PostfixError::PostfixError;
};

// A deletion of lookup-table keys failed, or a batch cache entry cannot be made.
class PostfixDatabaseError : public PostfixError {
public:
    using PostfixError::PostfixError;
};

// A wait status counts as failed when it carries an exit code or a
// terminating signal; the core-dump bit alone does not.
constexpr bool postfixToolFailed(int status)
{
    return (status & 0xff7f) != 0;
}

// Throws PostfixConfigurationError with errors (or "unknown error" when they
// are empty) when status is a failure.
void checkPostfixToolStatus(int status, const std::string& errors);

} // namespace vantor::mail::postfix
