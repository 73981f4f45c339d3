// The panel's service script replaced, for the life of the object, by one
// whose first call waits until release() (at most two minutes, a guard
// against a hung test, not a bound any check relies on) and whose
// others return at once: what a slow restart or reload holds up is then
// there to see. A reload succeeds; a restart or try-restart fails, so that
// no run waits for a Postfix that is not there.
#pragma once

#include "support/fs_fixture.h"

#include <string>

namespace testsupport {

class HeldServiceScript {
public:
    HeldServiceScript();
    ~HeldServiceScript();
    HeldServiceScript(const HeldServiceScript&) = delete;
    HeldServiceScript& operator=(const HeldServiceScript&) = delete;

    // Whether the first call has come and is waiting.
    bool waiting() const;
    // Whether the first call has come and is still waiting: neither
    // released nor given up. Checked after another run has ended, it says
    // that run did not wait for this call.
    bool holding() const;
    void release() const;

private:
    std::string started() const { return dir_.file("started"); }
    std::string go() const { return dir_.file("go"); }
    std::string gaveUp() const { return dir_.file("gave-up"); }

    ScratchDir dir_;
    std::string saved_;
};

} // namespace testsupport
