// Postfix's settings and tables as the mail-flow programs need them: postconf
// -hx asked once for every parameter at a time (so $name is expanded as
// Postfix expands it), postmap -q per key. Both run through runQuiet: no
// environment, no terminal, a deadline, and killed with the caller. A tool
// that fails, answers in an unexpected shape or misses its deadline is
// logged at LOG_ERR and reported to the caller as unreadable.
#include "mailflow/postfix_settings.h"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "mail/postfix_output.h"
#include "mailflow/message_messages.h"
#include "process/run_program.h"
#include "runtime/log.h"
#include "runtime/text_trim.h"

namespace vantor::mailflow {

namespace {

constexpr char kPostconf[] = "/usr/sbin/postconf";
constexpr char kPostmap[] = "/usr/sbin/postmap";

using Settings = PostfixSettings;

// The one list of what is asked of postconf and where each answer goes.
constexpr PostfixParameter kParameters[] = {
    {"myorigin", &Settings::myorigin},
    {"myhostname", &Settings::myhostname},
    {"mydomain", &Settings::mydomain},
    {"empty_address_recipient", &Settings::emptyAddressRecipient},
    {"append_at_myorigin", &Settings::appendAtMyorigin},
    {"append_dot_mydomain", &Settings::appendDotMydomain},
    {"swap_bangpath", &Settings::swapBangpath},
    {"allow_percent_hack", &Settings::percentHack},
    {"resolve_dequoted_address", &Settings::resolveDequoted},
    {"resolve_null_domain", &Settings::resolveNullDomain},
    {"resolve_numeric_domain", &Settings::resolveNumericDomain},
    {"mydestination", &Settings::mydestination},
    {"inet_interfaces", &Settings::inetInterfaces},
    {"proxy_interfaces", &Settings::proxyInterfaces},
    {"inet_protocols", &Settings::inetProtocols},
    {"smtputf8_enable", &Settings::smtputf8},
    {"recipient_delimiter", &Settings::recipientDelimiter},
    {"double_bounce_sender", &Settings::doubleBounceSender},
    {"owner_request_special", &Settings::ownerRequestSpecial},
    {"virtual_alias_maps", &Settings::virtualAliasMaps},
    {"virtual_mailbox_maps", &Settings::virtualMailboxMaps},
    {"alias_maps", &Settings::aliasMaps},
    {"milter_content_timeout", &Settings::milterContentTimeout},
    {"milter_command_timeout", &Settings::milterCommandTimeout},
    {"allow_min_user", &Settings::allowMinUser},
};

vantor::process::RunResult runQuiet(std::vector<const char*> argv, std::string_view input = {})
{
    argv.push_back(nullptr);
    char* const emptyEnvironment[] = {nullptr};
    vantor::process::ProgramRun run;
    run.path = argv[0];
    run.argv = const_cast<char* const*>(argv.data());
    run.environment = emptyEnvironment;
    run.stdinCode = input.empty() ? vantor::process::FdDevNull : vantor::process::FdCallback;
    run.input = input;
    run.stdoutCode = vantor::process::FdCallback;
    run.stderrCode = vantor::process::FdCallback;
    // A table someone holds locked would otherwise hold the message too.
    run.deadline = vantor::process::lookupDeadline;
    run.endWithCaller = true;
    return vantor::process::runProgram(run);
}

// The first line of a run's error output, or why it did not run, for a log.
std::string failureText(const vantor::process::RunResult& result)
{
    if (result.timedOut()) {
        char text[128];
        std::snprintf(text, sizeof text, msg::toolTimedOut,
                      static_cast<long long>(vantor::process::lookupDeadline.count()));
        return text;
    }
    if (!result.started())
        return std::strerror(result.error);
    const std::string first = result.errors.substr(0, result.errors.find('\n'));
    return escape_controls(first.empty() ? "exit status not 0" : first.c_str());
}

bool yes(const std::string& value)
{
    return strcasecmp(value.c_str(), "yes") == 0;
}

class HostPostfix final : public PostfixLookups {
public:
    const PostfixSettings* settings() override
    {
        if (loaded_.load(std::memory_order_acquire))
            return &settings_;
        // A reading that failed (postconf past its deadline, say) is tried
        // again a while later: kept for the life of a daemon, it would leave
        // every later message without the host's settings (and the milter
        // without Postfix's waiting times).
        const std::lock_guard<std::mutex> hold(read_);
        const auto now = std::chrono::steady_clock::now();
        if (!loaded_.load(std::memory_order_relaxed) && now >= retry_) {
            retry_ = now + kSettingsRetry;
            loaded_.store(load(settings_), std::memory_order_release);
        }
        return loaded_.load(std::memory_order_relaxed) ? &settings_ : nullptr;
    }

    int lookup(const std::string& table, const std::string& key) override
    {
        const vantor::process::RunResult result = runQuiet({kPostmap, "-q", key.c_str(), table.c_str()});
        if (result.started() && result.failed == vantor::process::RunStep::none) {
            switch (vantor::mail::postfix::judgePostmapQuery(result.status, result.errors)) {
            case vantor::mail::postfix::PostmapQuery::found:
                return 1;
            case vantor::mail::postfix::PostmapQuery::absent:
                return 0;
            case vantor::mail::postfix::PostmapQuery::failed:
                break;
            }
        }
        log_hooks.log(LOG_ERR, msg::tableLookupFailed, escape_controls(key.c_str()).c_str(),
                      escape_controls(table.c_str()).c_str(), failureText(result).c_str());
        return -1;
    }

    std::optional<std::map<std::string, std::string>> find(const std::string& table,
                                                           const std::vector<std::string>& keys) override
    {
        // One postmap for every key: each run costs far more than a key.
        std::string input;
        for (const std::string& key : keys) {
            if (key.find('\n') == std::string::npos)
                input += key + "\n";
        }
        std::map<std::string, std::string> found;
        if (input.empty())
            return found;
        const vantor::process::RunResult result = runQuiet({kPostmap, "-q", "-", table.c_str()}, input);
        if (result.started() && result.failed == vantor::process::RunStep::none &&
            vantor::mail::postfix::judgePostmapQuery(result.status, result.errors) !=
                vantor::mail::postfix::PostmapQuery::failed) {
            // Each line is a key found, a tab and its value; a key may
            // hold a tab itself, so the line is matched against the keys.
            for (size_t begin = 0; begin < result.output.size();) {
                size_t end = result.output.find('\n', begin);
                if (end == std::string::npos)
                    end = result.output.size();
                const std::string_view line(result.output.data() + begin, end - begin);
                for (const std::string& key : keys) {
                    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '\t')
                        found.try_emplace(key, line.substr(key.size() + 1));
                }
                begin = end + 1;
            }
            return found;
        }
        log_hooks.log(LOG_ERR, msg::tableLookupFailed, escape_controls(keys.empty() ? "" : keys[0].c_str()).c_str(),
                      escape_controls(table.c_str()).c_str(), failureText(result).c_str());
        return std::nullopt;
    }

private:
    static bool load(PostfixSettings& settings)
    {
        std::vector<const char*> argv = {kPostconf, "-hx"};
        for (const PostfixParameter& parameter : kParameters)
            argv.push_back(parameter.name);
        const vantor::process::RunResult result = runQuiet(argv);
        if (!result.started() || result.failed != vantor::process::RunStep::none || result.status != 0) {
            log_hooks.log(LOG_ERR, msg::settingsUnreadable, kPostconf, failureText(result).c_str());
            return false;
        }
        std::vector<std::string> values;
        for (size_t begin = 0; begin < result.output.size();) {
            const size_t end = result.output.find('\n', begin);
            if (end == std::string::npos)
                break;
            values.push_back(result.output.substr(begin, end - begin));
            begin = end + 1;
        }
        if (values.size() != std::size(kParameters)) {
            log_hooks.log(LOG_ERR, msg::settingsUnreadable, kPostconf, msg::settingsUnexpected);
            return false;
        }
        for (size_t i = 0; i < values.size(); ++i) {
            std::visit(
                [&](auto field) {
                    if constexpr (std::is_same_v<decltype(field), bool Settings::*>)
                        settings.*field = yes(values[i]);
                    else
                        settings.*field = values[i];
                },
                kParameters[i].field);
        }
        // Debian's Postfix takes myorigin from the first line of a file
        // named there.
        if (!settings.myorigin.empty() && settings.myorigin[0] == '/') {
            std::ifstream file(settings.myorigin);
            std::string line;
            if (!file || (!std::getline(file, line) && !file.eof()) ||
                (line = std::string(trim_space(line.data()))).empty()) {
                log_hooks.log(LOG_ERR, msg::myoriginUnreadable, settings.myorigin.c_str());
                return false;
            }
            settings.myorigin = line;
        }
        return true;
    }

    static constexpr std::chrono::seconds kSettingsRetry{5};
    std::mutex read_;
    std::atomic<bool> loaded_{false};
    std::chrono::steady_clock::time_point retry_;
    PostfixSettings settings_;
};

} // namespace

std::vector<std::string> postfixListWords(std::string_view list)
{
    constexpr std::string_view separators = ", \t\r\n";
    std::vector<std::string> words;
    for (size_t at = 0;;) {
        at = list.find_first_not_of(separators, at);
        if (at == std::string_view::npos || list[at] == '#')
            return words;
        // A word ends at a separator outside braces ("{ inline:... }").
        size_t end = at;
        for (int level = 0; end < list.size(); ++end) {
            const char c = list[end];
            if (c == '{')
                ++level;
            else if (level > 0 && c == '}')
                --level;
            else if (level == 0 && separators.find(c) != std::string_view::npos)
                break;
        }
        words.emplace_back(list.substr(at, end - at));
        at = end;
    }
}

std::span<const PostfixParameter> postfixParameters()
{
    return kParameters;
}

std::unique_ptr<PostfixLookups> hostPostfixLookups()
{
    return std::make_unique<HostPostfix>();
}

PostfixLookups& processPostfixLookups()
{
    static PostfixLookups& postfix = *hostPostfixLookups().release();
    return postfix;
}

} // namespace vantor::mailflow
