// vnt-pc-remote: the milter that Postfix's SMTP server consults for every
// message it receives; runs the panel's mail handlers at DATA and at the end
// of the message. Exit status: 64 bad usage, 70 socket or timeout set-up
// failed (the socket cannot be opened, a port in use among them), 69
// registration, daemonising, pid file or user switch failed, otherwise the
// result of libmilter's main loop. In the background the starting process
// exits with that status too, 0 only once the daemon runs.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <libmilter/mfapi.h>

#include "callbacks.h"
#include "daemon_setup.h"
#include "milter_messages.h"
#include "runtime/log.h"
#include "runtime/standard_fds.h"

namespace milter = vantor::milter;
namespace msg = vantor::milter::msg;

namespace {

constexpr int kUsage = 64;
constexpr int kSetupFailed = 70;
constexpr int kStartFailed = 69;

int usage(const char* program)
{
    std::fprintf(stderr, msg::usage, program);
    return kUsage;
}

bool is_decimal(const char* text)
{
    if (!*text)
        return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (ensure_standard_fds() < 0)
        return kSetupFailed;
    const char* program = argv[0] ? argv[0] : milter::logIdent;
    const char* socket = nullptr;
    const char* pidfile = nullptr;
    const char* user = nullptr;
    const char* group = nullptr;
    bool foreground = false;
    int option;
    while ((option = getopt(argc, argv, "p:t:shbnP:u:g:v")) != -1) {
        switch (option) {
        case 'p':
            if (!*optarg) {
                std::fprintf(stderr, msg::illegalSocket, optarg);
                return kUsage;
            }
            if (smfi_setconn(optarg) != MI_SUCCESS) {
                std::fputs(msg::setconnFailed, stderr);
                return kSetupFailed;
            }
            // Handlers run with the daemon's rights: only Postfix on the
            // network side is expected, never a local socket others may reach.
            // libmilter takes an address without a type before its ':' for a
            // unix socket too.
            if (strncasecmp(optarg, "unix:", 5) == 0 || strncasecmp(optarg, "local:", 6) == 0 || optarg[0] == ':' ||
                !std::strchr(optarg, ':')) {
                std::fputs(msg::unsupportedSocket, stderr);
                return kSetupFailed;
            }
            socket = optarg;
            break;
        case 't':
            // A timeout that is not a number would silently become 0.
            if (!is_decimal(optarg) || std::strlen(optarg) > 9) {
                std::fprintf(stderr, msg::illegalTimeout, optarg);
                return kUsage;
            }
            if (smfi_settimeout(std::atoi(optarg)) != MI_SUCCESS) {
                std::fputs(msg::settimeoutFailed, stderr);
                return kSetupFailed;
            }
            break;
        case 's':
            milter_options.shortnames = true;
            break;
        case 'b':
            milter_options.poplock = true;
            break;
        case 'n':
            foreground = true;
            break;
        case 'P':
            if (!*optarg) {
                std::fputs(msg::emptyPidfile, stderr);
                return kUsage;
            }
            pidfile = optarg;
            break;
        case 'u':
            user = optarg;
            break;
        case 'g':
            group = optarg;
            break;
        case 'v':
            setenv(milter::logLevelVariable, "7", 1);
            break;
        default:
            return usage(program);
        }
    }
    if (!socket) {
        std::fprintf(stderr, msg::missingSocket, program);
        return usage(program);
    }

    if (smfi_register(milter_description) != MI_SUCCESS) {
        std::fputs(msg::registerFailed, stderr);
        return kStartFailed;
    }
    // Everything that can keep the daemon from serving is done before the
    // starting process exits, so that its status says whether it runs: the
    // socket is bound while still root (a port below 1024, a port in use),
    // the pid file is claimed, and the child that is to be the daemon
    // switches the user and group and reports. The starting process stays
    // root, so that it can take away the pid file of a start that failed.
    errno = 0;
    if (smfi_opensocket(false) != MI_SUCCESS) {
        std::fprintf(stderr, msg::opensocketFailed, errno ? std::strerror(errno) : msg::noReason);
        return kSetupFailed;
    }
    PidFile pid_file;
    BackgroundStart background;
    if (!foreground && pidfile && pid_file.claim(pidfile) != 0)
        return kStartFailed;
    if (!foreground && background.detach(pidfile ? &pid_file : nullptr) != 0)
        return kStartFailed;
    if (switch_user_group(user, group) != 0)
        return kStartFailed;

    log_init(nullptr, LOG_INFO | LOG_LEVEL_FROM_ENV, LOG_MAIL, 0, milter::logIdent);
    if (geteuid() == 0)
        log_hooks.log(LOG_WARNING, msg::stillRoot);
    if (!foreground && background.report_running() != 0)
        return kStartFailed;
    // The pid file goes when main returns: after a stop by SIGTERM, SIGINT
    // or SIGHUP, which libmilter's own thread turns into the end of
    // smfi_main.
    return smfi_main();
}
