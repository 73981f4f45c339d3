// Postfix's settings and tables as the address readers need them: postconf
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

// The parameters asked of postconf, in the order of its answer.
constexpr const char* kParameters[] = {
    "myorigin",         "myhostname",          "mydomain",         "empty_address_recipient",
    "append_at_myorigin", "append_dot_mydomain", "swap_bangpath",   "allow_percent_hack",
    "resolve_dequoted_address", "resolve_null_domain", "resolve_numeric_domain", "mydestination",
    "inet_interfaces",  "proxy_interfaces",    "inet_protocols",   "smtputf8_enable",
    "recipient_delimiter", "milter_content_timeout", "milter_command_timeout", "allow_min_user",
};
constexpr size_t kParameterCount = sizeof kParameters / sizeof kParameters[0];

vantor::process::RunResult runQuiet(std::vector<const char*> argv)
{
    argv.push_back(nullptr);
    char* const emptyEnvironment[] = {nullptr};
    vantor::process::ProgramRun run;
    run.path = argv[0];
    run.argv = const_cast<char* const*>(argv.data());
    run.environment = emptyEnvironment;
    run.stdinCode = vantor::process::FdDevNull;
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
    const PostfixRoutingSettings* settings() override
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

private:
    static bool load(PostfixRoutingSettings& settings)
    {
        std::vector<const char*> argv = {kPostconf, "-hx"};
        argv.insert(argv.end(), std::begin(kParameters), std::end(kParameters));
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
        if (values.size() != kParameterCount) {
            log_hooks.log(LOG_ERR, msg::settingsUnreadable, kPostconf, msg::settingsUnexpected);
            return false;
        }
        settings.myorigin = values[0];
        settings.myhostname = values[1];
        settings.mydomain = values[2];
        settings.emptyAddressRecipient = values[3];
        settings.appendAtMyorigin = yes(values[4]);
        settings.appendDotMydomain = yes(values[5]);
        settings.swapBangpath = yes(values[6]);
        settings.percentHack = yes(values[7]);
        settings.resolveDequoted = yes(values[8]);
        settings.resolveNullDomain = yes(values[9]);
        settings.resolveNumericDomain = yes(values[10]);
        settings.mydestination = values[11];
        settings.inetInterfaces = values[12];
        settings.proxyInterfaces = values[13];
        settings.inetProtocols = values[14];
        settings.smtputf8 = yes(values[15]);
        settings.recipientDelimiter = values[16];
        settings.milterContentTimeout = values[17];
        settings.milterCommandTimeout = values[18];
        settings.allowMinUser = yes(values[19]);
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
    PostfixRoutingSettings settings_;
};

} // namespace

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
