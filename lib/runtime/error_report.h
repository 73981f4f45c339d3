// The last-resort reporters of the configuring programs' mains and the stream
// they write to, which copies every report to standard error at once and to
// standard output at each flush. Stream failures only set the stream state.
#pragma once

#include <exception>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>

namespace vantor {

// No put area: every character goes through overflow() straight to std::cerr
// and is kept until sync() hands the whole text to std::cout.
class UtilityErrorStreamBuf : public std::streambuf {
public:
    ~UtilityErrorStreamBuf() override;

protected:
    int sync() override;
    int_type overflow(int_type c) override;

private:
    std::string text_;
};

class UtilityErrorStream : public std::ostream {
public:
    UtilityErrorStream();

private:
    UtilityErrorStreamBuf buf_;
};

// Lives until exit; text not yet flushed reaches standard output then.
extern UtilityErrorStream utilityErrorStream;

// Writes "Fatal error: <dynamic type>(<what()>)" and, when e carries a
// Traceback, its stack. The caller then exits with status 1.
void reportFatalError(const std::exception& e);

// Writes "UNSPECIFIED ERROR OCCURED" for an exception of unknown type. The
// caller then exits with status 2.
void reportUnspecifiedError();

// The whole of a configuring program's main. The standard descriptors are
// made sure of first, so that no lock file, pipe or socket opened later can
// become one; then body runs, and what escapes it ends the program: a
// VantorUtilException's text on standard error (and on standard output too
// when utilityErrorsOnStdout) and status 1, any other exception reported by
// reportFatalError and status 1, anything else reported by
// reportUnspecifiedError and status 2.
int runConfiguringMain(const std::function<int()>& body, bool utilityErrorsOnStdout = false);

} // namespace vantor
