// TCP ports on 127.0.0.1 for the servers a test starts: one free now, and
// waiting until a server accepts on one.
#pragma once

#include <netinet/in.h>

namespace testsupport {

// 127.0.0.1:port; port 0 for one the kernel chooses at bind.
sockaddr_in loopbackAddress(int port);

// A port that nothing listened on a moment ago and that no other test
// process has been handed (a claim held until this process ends).
int freePort();
// The same below 1024, where only root may bind: 0 when none is free.
int freePrivilegedPort();
bool portAccepts(int port);
// Polls until the port accepts or about ten seconds passed.
bool waitForPort(int port);

} // namespace testsupport
