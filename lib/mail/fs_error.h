// The exception with which the mail library reports a file-system failure it
// detects itself, naming the domain, mailbox or file concerned. An errno of 0
// becomes ECANCELED, so the error code never reads as success.
#pragma once

#include <filesystem>
#include <string>

namespace vantor::mail {

class FSError : public std::filesystem::filesystem_error {
public:
    // A failed operation ("chown", "rename", ...) on one path or two.
    FSError(const std::string& operation, const std::filesystem::path& path, int err);
    FSError(const std::string& operation, const std::filesystem::path& path, const std::filesystem::path& second,
            int err);
    // "<message> for <domain> (<domainDir>)", without path objects. Pass the
    // domain as a std::string: a bare const char* is ambiguous with the
    // two-path form.
    FSError(const std::string& message, const std::filesystem::path& domainDir, const std::string& domain, int err);
    // "<message> for <mailname>@<domain> (<mailnameDir>)", without path objects.
    FSError(const std::string& message, const std::filesystem::path& mailnameDir, const std::string& domain,
            const std::string& mailname, int err);
    ~FSError() override;
};

} // namespace vantor::mail
