// Test support: a key as Postfix's tcp: table client sends it, so tests of
// srs-table's request loop and of the installed program ask the same way.
#pragma once

#include <string>

namespace testsupport {

// The address with '@', '=', '+' and '/' %XX-encoded.
inline std::string tcpTableEncoded(const std::string& address)
{
    std::string out;
    for (char c : address) {
        if (c == '@')
            out += "%40";
        else if (c == '=')
            out += "%3D";
        else if (c == '+')
            out += "%2B";
        else if (c == '/')
            out += "%2F";
        else
            out += c;
    }
    return out;
}

} // namespace testsupport
