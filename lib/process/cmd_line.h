// The abstract command line: a program with arguments and environment entries
// that can be run to completion. ExecCmd is its one implementation; callers
// that only build and run a command can hold it through this interface.
#pragma once

#include <string>

namespace vantor {

class CmdLine {
public:
    virtual ~CmdLine() = default;

    virtual CmdLine& addArg(const std::string& arg) = 0;
    virtual void setEnv(const std::string& name, const std::string& value) = 0;
    // Runs the command; a non-zero result raises the command's failure exception.
    virtual void run() = 0;
    // Runs the command and returns its result; never throws.
    virtual int runNoThrow() = 0;
    // Runs the command and returns its result; failures to start it throw.
    virtual int execute() = 0;
};

} // namespace vantor
