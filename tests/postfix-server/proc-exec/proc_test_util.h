// Small fixtures shared by the process-execution tests: what print_error
// writes, owning malloc'ed texts, shell scripts run with collected output.
#pragma once

#include "postfix-server/proc-exec/proc_exec.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace proctest {

// What print_error writes for a message and the errno it carries.
inline std::string printed(const std::string& message, int err = 0)
{
    std::string text = message;
    if (err != 0)
        text += "\nSystem error " + std::to_string(err) + ": " + std::strerror(err);
    return text.empty() || text.back() != '\n' ? text + "\n" : text;
}

struct FreeText {
    void operator()(char* text) const noexcept { std::free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

inline std::string str(const Text& text)
{
    return text ? std::string(text.get()) : std::string("<null>");
}

struct Collected {
    int result;
    Text out;
    Text err;
};

// /bin/sh -c script through fork_execl_getouterr.
inline Collected shOutErr(const std::string& script)
{
    char* out = nullptr;
    char* err = nullptr;
    const int result = fork_execl_getouterr(&out, &err, "/bin/sh", "sh", "-c", script.c_str(), nullptr);
    return {result, Text(out), Text(err)};
}

} // namespace proctest
