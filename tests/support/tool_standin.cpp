// Tool stand-ins: unshare(CLONE_NEWNS) in a forked child, the real program
// bind-mounted aside, the script bind-mounted over it. Both files live in a
// scratch folder of the parent, which removes it after the child is gone.
#include "support/tool_standin.h"

#include "support/fs_fixture.h"
#include "support/run.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

ForkedRun run_with_standin(const std::string& tool, const std::string& script, const std::function<void()>& body)
{
    ScratchDir dir;
    const std::string real = dir.file("real-tool");
    const std::string standin = dir.file("standin");
    writeFile(real, "");
    writeFile(standin, "#!/bin/sh\n" + script + "\n");
    chmod(standin.c_str(), 0755);
    return run_forked([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(tool.c_str(), real.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(standin.c_str(), tool.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            perror("run_with_standin: mount");
            _exit(90);
        }
        setenv("REAL_TOOL", real.c_str(), 1);
        body();
    });
}

} // namespace testsupport
