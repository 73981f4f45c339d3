// Test helpers for the mail-handler tests: real /bin/sh handler scripts in a
// scratch folder, and small owners of the results the runtime hands out.
#pragma once

#include <sys/stat.h>

#include <string>

#include "mailflow/mail_handler.h"
#include "support/fs_fixture.h"
#include "support/run.h"

namespace handler_test {

// An executable script "#!/bin/sh\n" + body at dir/name; its path.
inline std::string write_script(const testsupport::ScratchDir& dir, const std::string& name, const std::string& body)
{
    const std::string path = dir.file(name);
    testsupport::writeFile(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
}

struct ResultQueue {
    mh_result_queue_t queue;
    ResultQueue() { mh_result_queue_init(&queue); }
    ~ResultQueue() { mh_result_queue_free(&queue); }
    ResultQueue(const ResultQueue&) = delete;
    ResultQueue& operator=(const ResultQueue&) = delete;
};

} // namespace handler_test
