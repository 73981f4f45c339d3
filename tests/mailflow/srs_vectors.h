// Test support: SRS hashes, stamps and addresses computed by Python's hmac
// and base64 modules, independently of the codec under test.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "support/run.h"

namespace srstest {

inline const char kPythonSrs[] = R"PY(
import base64, hashlib, hmac, sys, time
B32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'
def digest(secret, texts):
    data = b''.join(t.encode().lower() for t in texts)
    return base64.b64encode(hmac.new(secret.encode(), data, hashlib.sha1).digest()).decode().rstrip('=')
def stamp(days_ago):
    day = (int(time.time()) // 86400 - days_ago) % 1024
    return B32[day >> 5] + B32[day & 31]
what, args = sys.argv[1], sys.argv[2:]
if what == 'hash':
    print(digest(args[0], args[1:]))
elif what == 'stamp':
    print(stamp(int(args[0])))
elif what == 'srs0':
    secret, days_ago, host, user, alias = args
    s = stamp(int(days_ago))
    print('SRS0=%s=%s=%s=%s@%s' % (digest(secret, [s, host, user])[:4], s, host, user, alias))
)PY";

inline std::string python(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kPythonSrs};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::RunResult result = testsupport::run(argv);
    if (result.exitCode != 0 || result.out.empty())
        throw std::runtime_error("python3 failed: " + result.err);
    return result.out.substr(0, result.out.size() - 1);
}

// The full 27-character hash of the texts.
inline std::string hash(const std::string& secret, const std::vector<std::string>& texts)
{
    std::vector<std::string> args = {"hash", secret};
    args.insert(args.end(), texts.begin(), texts.end());
    return python(args);
}

inline std::string stamp(int daysAgo)
{
    return python({"stamp", std::to_string(daysAgo)});
}

// "SRS0=" hash "=" stamp "=" host "=" user "@" alias, stamped daysAgo days ago.
inline std::string srs0(const std::string& secret, int daysAgo, const std::string& host, const std::string& user,
                        const std::string& alias = "forwarder.example")
{
    return python({"srs0", secret, std::to_string(daysAgo), host, user, alias});
}

} // namespace srstest
