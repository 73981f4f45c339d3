// DomainKeys directories under /etc/domainkeys. Domain and key names come
// from the panel and become path components, so each is checked before a
// path is built: no name can reach the key root itself or anything above
// it. The standard file-system operations throw filesystem_error.
#include "mail/domain_keys.h"

#include <sys/types.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "runtime/dir_tree.h"
#include "runtime/file_copy.h"
#include "runtime/file_util.h"
#include "runtime/mail_user.h"
#include "runtime/name_check.h"
#include "runtime/user.h"

namespace fs = std::filesystem;

namespace vantor::mail {

namespace {

constexpr mode_t DOMAIN_DIR_MODE = 0755;
constexpr mode_t KEY_FILE_MODE = 0640;

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// An embedded NUL would let the check see less than the path gets.
bool plain_text(const std::string& text)
{
    return text.find('\0') == std::string::npos;
}

fs::path domain_dir(const std::string& domain)
{
    if (!plain_text(domain) || !is_valid_domain_name(domain.c_str()))
        throw std::invalid_argument(domain_keys_msg::invalidDomainName + domain + "'");
    return fs::path(DOMAIN_KEYS_ROOT) / domain;
}

fs::path key_file(const std::string& domain, const std::string& key)
{
    fs::path dir = domain_dir(domain);
    if (!plain_text(key) || key.empty() || key == "." || key == ".." || key.find('/') != std::string::npos)
        throw std::invalid_argument(domain_keys_msg::invalidKeyName + key + "'");
    return dir / key;
}

// popuser's primary group. A missing popuser is a failure (reported by the
// look-up): group 0 in its place would hide the keys from the mail service.
std::optional<gid_t> pop_group()
{
    gid_t gid;
    if (get_user_info(vantor::mailUser, nullptr, &gid, nullptr) != 0)
        return std::nullopt;
    return gid;
}

} // namespace

bool copyDomainKeys(const std::string& sourceDomain, const std::string& targetDomain)
{
    const std::string source_name = lower(sourceDomain);
    const std::string target_name = lower(targetDomain);
    const fs::path source = domain_dir(source_name);
    const fs::path target = domain_dir(target_name);
    // A tree copied onto itself would only fail half way through.
    if (source_name == target_name || !fs::exists(fs::status(source)))
        return true;
    const std::optional<gid_t> group = pop_group();
    if (!group)
        return false;
    fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return chown_chmod_tree(target.c_str(), 0, *group, KEY_FILE_MODE, DOMAIN_DIR_MODE, 0) == 0;
}

bool removeDomainKeys(const std::string& domain)
{
    return fs::remove_all(domain_dir(domain)) > 0;
}

bool removeDomainKey(const std::string& domain, const std::string& keyName)
{
    return fs::remove(key_file(domain, keyName));
}

bool installDomainKey(const std::string& domain, const std::string& sourceFile, const std::string& keyName)
{
    const fs::path key = key_file(domain, keyName);
    const std::optional<gid_t> group = pop_group();
    if (!group)
        return false;
    mkdir_p_owner(key.parent_path().c_str(), 0, 0, DOMAIN_DIR_MODE);
    return copy_file_atomic(sourceFile.c_str(), key.c_str(), 0, *group, KEY_FILE_MODE) == 0;
}

bool renameDomainKeys(const std::string& oldDomain, const std::string& newDomain)
{
    const fs::path from = domain_dir(lower(oldDomain));
    const fs::path to = domain_dir(lower(newDomain));
    if (fs::exists(from))
        fs::rename(from, to);
    return true;
}

} // namespace vantor::mail
