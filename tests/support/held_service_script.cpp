// The held service script: a shell script over the sandbox's stand-in, which
// marks its first call by making a folder (atomic, so two calls at once
// cannot both be first) and then polls for the file release() writes; when
// it gives up waiting it leaves a mark, so a test can tell a call still
// held from one that went on by itself.
#include "support/held_service_script.h"

#include "support/run.h"

#include <sys/stat.h>

#include <filesystem>

namespace testsupport {

namespace {

constexpr char kServiceScript[] = "/opt/vnt/admin/sbin/vantorrc";

} // namespace

HeldServiceScript::HeldServiceScript() : saved_(readFile(kServiceScript))
{
    const std::string held = dir_.file("held");
    writeFile(kServiceScript,
              "#!/bin/sh\n"
              "if mkdir '" +
                  held +
                  "' 2>/dev/null; then\n"
                  "  : >'" +
                  started() +
                  "'\n"
                  "  n=0\n"
                  "  while [ ! -e '" +
                  go() +
                  "' ] && [ $n -lt 1200 ]; do\n"
                  "    sleep 0.1; n=$((n + 1))\n"
                  "  done\n"
                  "  [ -e '" +
                  go() + "' ] || : >'" + gaveUp() +
                  "'\n"
                  "fi\n"
                  "[ \"$2\" = reload ]\n");
    ::chmod(kServiceScript, 0755);
}

HeldServiceScript::~HeldServiceScript()
{
    release();
    writeFile(kServiceScript, saved_);
    ::chmod(kServiceScript, 0755);
}

bool HeldServiceScript::waiting() const
{
    return std::filesystem::exists(started());
}

bool HeldServiceScript::holding() const
{
    return waiting() && !std::filesystem::exists(go()) && !std::filesystem::exists(gaveUp());
}

void HeldServiceScript::release() const
{
    writeFile(go(), "");
}

} // namespace testsupport
