// Service control: fixed argument vectors for the panel's service script and
// registration tool, run through run_utility, and the running test of
// Postfix: the master's pid from its pid file, then a /proc scan for its
// queue manager. A qmgr of another Postfix instance has another parent and
// does not count.
#include "postfix-server/postfix-control/service_control.h"

#include "postfix-server/proc-exec/proc_exec.h"
#include "postfix-server/proc-exec/proc_iterate.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

constexpr int kPostfixStartSeconds = 5;
// iterate_processes flags: the short name and the parent pid.
constexpr int kNameAndParent = 1 | 2;

int run_tool(const char* path, const char* first, const char* second, int quiet)
{
    // run_utility takes a vector of mutable strings that it never changes.
    char* const argv[] = {const_cast<char*>(path), const_cast<char*>(first), const_cast<char*>(second), nullptr};
    return run_utility(path, argv, quiet);
}

int is_postfix_qmgr(process_info_t* record, void* data)
{
    const int master = *static_cast<const int*>(data);
    if (record->ppid == master && record->name != nullptr && std::strcmp(record->name, POSTFIX_QMGR_NAME) == 0)
        return 0;
    return 1;
}

bool postfix_running()
{
    int master = read_postfix_master_pid();
    if (master == -1)
        return false;
    return iterate_processes(kNameAndParent, is_postfix_qmgr, &master) == 0;
}

// The script's status when it failed, else whether Postfix came up.
int then_wait_running(int status)
{
    return status != 0 ? status : wait_postfix_running(kPostfixStartSeconds);
}

} // namespace

int run_service_action_quiet(const char* service, const char* action)
{
    return run_tool(SERVICE_SCRIPT, service, action, 1);
}

int run_service_action(const char* service, const char* action)
{
    return run_tool(SERVICE_SCRIPT, service, action, 0);
}

int postfix_try_restart()
{
    return run_service_action_quiet(POSTFIX_SERVICE, "try-restart");
}

int postfix_reload()
{
    return run_service_action_quiet(POSTFIX_SERVICE, "reload");
}

int postfix_restart()
{
    return then_wait_running(run_service_action_quiet(POSTFIX_SERVICE, "restart"));
}

int postfix_start()
{
    if (wait_postfix_running(0) == 0)
        return 0;
    return then_wait_running(run_service_action_quiet(POSTFIX_SERVICE, "start"));
}

int postfix_stop()
{
    if (wait_postfix_running(0) != 0)
        return 0;
    return run_service_action_quiet(POSTFIX_SERVICE, "stop");
}

int pc_remote_start()
{
    return run_service_action_quiet(PC_REMOTE_SERVICE, "start");
}

int pc_remote_stop()
{
    return run_service_action_quiet(PC_REMOTE_SERVICE, "stop");
}

int pc_remote_status()
{
    return run_service_action_quiet(PC_REMOTE_SERVICE, "status");
}

int pc_remote_restart()
{
    return run_service_action_quiet(PC_REMOTE_SERVICE, "restart");
}

int enable_service(const char* service)
{
    return run_tool(SERVICE_REGISTRATION_TOOL, "--enable", service, 1);
}

int disable_service(const char* service)
{
    return run_tool(SERVICE_REGISTRATION_TOOL, "--disable", service, 1);
}

int read_postfix_master_pid()
{
    // Postfix writes the pid right-aligned in a padded field; operator>>
    // skips the padding.
    std::ifstream file(POSTFIX_MASTER_PID_FILE);
    int pid;
    if (!(file >> pid))
        return -1;
    return pid;
}

int wait_postfix_running(int retries)
{
    for (int slept = 0;; ++slept) {
        if (postfix_running())
            return 0;
        if (slept >= retries)
            return 1;
        // A signal may end a sleep early; the second is still waited out.
        for (unsigned left = 1; left > 0;)
            left = sleep(left);
    }
}

int print_service_state(int stopped)
{
    std::fputs(stopped ? "is stopped\n" : "is running\n", stdout);
    return 0;
}
