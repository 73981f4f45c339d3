// FSError: std::filesystem::filesystem_error built from an errno value, with
// the domain or mailbox folded into the text when no path object fits.
#include "mail/fs_error.h"

#include <cerrno>
#include <system_error>

namespace vantor::mail {

namespace {

// A failure whose errno was lost must still read as a failure.
std::error_code codeOf(int err)
{
    return std::error_code(err != 0 ? err : ECANCELED, std::system_category());
}

} // namespace

FSError::FSError(const std::string& operation, const std::filesystem::path& path, int err)
    : filesystem_error(operation, path, codeOf(err))
{
}

FSError::FSError(const std::string& operation, const std::filesystem::path& path, const std::filesystem::path& second,
                 int err)
    : filesystem_error(operation, path, second, codeOf(err))
{
}

FSError::FSError(const std::string& message, const std::filesystem::path& domainDir, const std::string& domain, int err)
    : filesystem_error(message + " for " + domain + " (" + domainDir.string() + ")", codeOf(err))
{
}

FSError::FSError(const std::string& message, const std::filesystem::path& mailnameDir, const std::string& domain,
                 const std::string& mailname, int err)
    : filesystem_error(message + " for " + mailname + "@" + domain + " (" + mailnameDir.string() + ")", codeOf(err))
{
}

FSError::~FSError() = default;

} // namespace vantor::mail
