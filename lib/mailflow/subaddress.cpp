// Address extensions split off as Postfix's look-ups split them, and the
// mailbox-folder test that keeps an extended name with a mailbox of its own
// whole. The folder's path is made of text the sender chose: a name that
// could climb out of the mailbox tree is never looked at.
#include "mailflow/subaddress.h"

#include <sys/stat.h>

#include <climits>
#include <optional>
#include <string>

#include "mailflow/case_fold.h"

namespace vantor::mailflow {

namespace {

// Postfix's own names that no delimiter ever splits.
constexpr std::string_view kPostmaster = "postmaster";
constexpr std::string_view kMailerDaemon = "mailer-daemon";

// double_bounce_sender as the folded local part would hold it.
std::string foldedName(const std::string& name, bool utf8)
{
    if (!hasNonAscii(name))
        return asciiLower(name);
    try {
        if (std::optional<std::string> folded = foldCase(name, utf8))
            return std::move(*folded);
    } catch (const CaseFoldUnavailable&) {
    }
    return asciiLower(name);
}

bool usableComponent(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) ==
                                                                std::string_view::npos;
}

} // namespace

size_t extensionStart(std::string_view localPart, const PostfixSettings& settings)
{
    const std::string& delimiters = settings.recipientDelimiter;
    if (delimiters.empty())
        return std::string_view::npos;
    // The local part is folded already; these compare without case.
    const std::string local = asciiLower(localPart);
    if (local == kPostmaster || local == kMailerDaemon || local == foldedName(settings.doubleBounceSender, settings.smtputf8))
        return std::string_view::npos;
    // Mailing-list names of old, kept whole where '-' would split them.
    if (delimiters.find('-') != std::string::npos && settings.ownerRequestSpecial) {
        constexpr std::string_view owner = "owner-", request = "-request";
        if (local.starts_with(owner) || (local.size() > request.size() && local.ends_with(request)))
            return std::string_view::npos;
    }
    // Postfix never leaves a name empty: "+tag" stays whole.
    const size_t start = localPart.find_first_of(delimiters);
    return start == 0 ? std::string_view::npos : start;
}

bool hasMailboxFolder(const std::string& root, std::string_view domain, std::string_view localPart)
{
    if (!usableComponent(domain) || !usableComponent(localPart))
        return false;
    std::string path = root;
    path.append("/").append(domain).append("/").append(localPart).append("/");
    if (path.size() >= PATH_MAX)
        return false;
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool strip_subaddress(std::string& address, const PostfixSettings& settings, const std::string& mailnamesRoot)
{
    const size_t at = address.rfind('@');
    if (at == std::string::npos)
        return false;
    const std::string_view local = std::string_view(address).substr(0, at);
    const size_t start = extensionStart(local, settings);
    if (start == std::string_view::npos ||
        hasMailboxFolder(mailnamesRoot, std::string_view(address).substr(at + 1), local))
        return false;
    address.erase(start, at - start);
    return true;
}

} // namespace vantor::mailflow
