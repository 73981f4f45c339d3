// Judging a Postfix tool's wait status; a failure becomes
// PostfixConfigurationError carrying the tool's standard error.
#include "mail/postfix_error.h"

namespace vantor::mail::postfix {

void checkPostfixToolStatus(int status, const std::string& errors)
{
    if (postfixToolFailed(status))
        throw PostfixConfigurationError(errors.empty() ? msg::unknownError : errors);
}

} // namespace vantor::mail::postfix
