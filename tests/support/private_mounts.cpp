// Private mount namespaces for single tests: unshare(CLONE_NEWNS) in a forked
// child, then the mounts the test asks for. Mount failures are printed on
// the child's standard error.
#include "support/private_mounts.h"

#include "support/run.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace testsupport {

ForkedRun run_with_private_mounts(const std::function<bool()>& setup, const std::function<void()>& body)
{
    return run_forked([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            perror("run_with_private_mounts: unshare");
            _exit(90);
        }
        if (!setup())
            _exit(90);
        body();
    });
}

bool mount_empty_dir(const std::string& dir)
{
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        perror(("mount_empty_dir: " + dir).c_str());
        return false;
    }
    return true;
}

bool hide_user(const std::string& user, const std::string& copy)
{
    std::istringstream lines(readFile("/etc/passwd"));
    std::string passwd;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(user + ":", 0) != 0)
            passwd += line + "\n";
    writeFile(copy, passwd);
    if (mount(copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
        perror("hide_user: mount");
        return false;
    }
    return true;
}

} // namespace testsupport
