// The utility error stream, the last-resort reporters and traceback printing.
// Reports go to the process-wide stream and descriptors 1 and 2, so each case
// runs in a forked child whose standard output and error are captured.
#include "runtime/error_report.h"
#include "runtime/exceptions.h"
#include "runtime/traceback.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>

using namespace vantor;

namespace {

using File = std::unique_ptr<FILE, decltype(&std::fclose)>;

// The child wrote through descriptors that share this stream's file offset, so the stream is
// rewound before it is read to EOF.
std::string contents(FILE* file)
{
    std::string text;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    return text;
}

struct Output {
    std::string out;
    std::string err;
};

// Runs body in a child that then exits normally, so the stream's destructor
// runs too.
Output runInChild(const std::function<void()>& body)
{
    // tmpfile streams capture the child's output. The parent reads them after the child has
    // finished.
    File out(std::tmpfile(), &std::fclose), err(std::tmpfile(), &std::fclose);
    if (!out || !err)
        throw std::runtime_error("tmpfile");
    // Flushing before fork keeps buffered output of the parent from being written a second time by
    // the child.
    std::cout.flush();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        // Exit code 99 marks a failed dup2. The status check below then fails.
        if (dup2(fileno(out.get()), 1) < 0 || dup2(fileno(err.get()), 2) < 0)
            _exit(99);
        body();
        // std::exit, unlike _exit, runs static destructors, which lets text the stream never
        // flushed still reach stdout.
        std::exit(0);
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return {contents(out.get()), contents(err.get())};
}

// "abc" reaches stderr before the "|" written straight to descriptor 2. On stdout it arrives at
// the first flush, before the "|" on 1. "tail" reaches both streams after the last "|".
TEST(UtilityErrorStream, WritesStderrAtOnceAndStdoutPerFlush)
{
    Output o = runInChild([] {
        utilityErrorStream << "abc";
        (void)!write(2, "|", 1);
        utilityErrorStream << std::flush;
        utilityErrorStream.flush(); // nothing new: nothing more on stdout
        (void)!write(1, "|", 1);
        utilityErrorStream << "tail"; // never flushed: reaches stdout at exit
    });
    EXPECT_EQ(o.err, "abc|tail");
    EXPECT_EQ(o.out, "abc|tail");
}

// Failed is the tag function whose address becomes the Exc template argument, and it then appears
// in the reported type name.
struct ReportProbe {
    static const char* Failed();
};
const char* ReportProbe::Failed()
{
    return "ReportProbe::ExFailed";
}

struct NullWhat : std::exception {
    const char* what() const noexcept override { return nullptr; }
};

struct Traced : std::runtime_error, Traceback {
    Traced() : std::runtime_error("boom"), Traceback(0) {}
};

// Each report is "Fatal error: ", the demangled dynamic type, and what() in brackets. It goes to
// both stderr and stdout. ExSystemError shows EAGAIN's numeric value.
TEST(ReportFatalError, NamesTheDynamicTypeAndText)
{
    struct Case {
        std::function<void()> raise;
        std::string expected;
    };
    const Case cases[] = {
        {[] { throw SystemError("open", ENOENT); },
         std::string("Fatal error: vantor::SystemError(open: ") + std::strerror(ENOENT) + ")\n"},
        {[] { throwSystemError("lock() failed", EAGAIN); },
         std::string("Fatal error: vantor::ExSystemError<11>(lock() failed: ") + std::strerror(EAGAIN) + ")\n"},
        {[] { throw std::runtime_error("plain"); }, "Fatal error: std::runtime_error(plain)\n"},
        {[] { throw VantorUtilException("util"); }, "Fatal error: vantor::VantorUtilException(util)\n"},
        {[] { throw Exc<&ReportProbe::Failed, ExDefault>(ReportProbe::Failed(), "code %1%", 30, "f", "file", 1) % 3; },
         "Fatal error: vantor::Exc<&(anonymous namespace)::ReportProbe::Failed, vantor::ExDefault>(code 3)\n"},
        // A null text leaves the stream bad: nothing after the bracket is written.
        {[] { throw NullWhat(); }, "Fatal error: (anonymous namespace)::NullWhat("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // Each case gets its own child, so one report cannot leak into another case's output.
        Output o = runInChild([&] {
            try {
                c.raise();
            } catch (const std::exception& e) {
                reportFatalError(e);
            }
        });
        EXPECT_EQ(o.err, c.expected);
        EXPECT_EQ(o.out, c.expected);
    }
}

TEST(ReportFatalError, PrintsTheTracebackTheExceptionCarries)
{
    Output o = runInChild([] { reportFatalError(Traced()); });
    // A starting position of 0 for rfind makes this a starts-with check. The first frame line
    // follows the tab.
    EXPECT_EQ(o.err.rfind("Fatal error: (anonymous namespace)::Traced(boom)\nTraceback:\n\t", 0), 0u) << o.err;
    EXPECT_EQ(o.out, o.err);
}

TEST(ReportUnspecifiedError, WritesItsLine)
{
    // The reporter takes no arguments, so it is passed as the body directly.
    Output o = runInChild(reportUnspecifiedError);
    EXPECT_EQ(o.err, "UNSPECIFIED ERROR OCCURED\n");
    EXPECT_EQ(o.out, "UNSPECIFIED ERROR OCCURED\n");
}

// Skipping more frames than the stack holds leaves only the "Traceback addresses:" heading.
TEST(Traceback, EveryFrameSkippedPrintsOnlyTheAddressHeading)
{
    std::ostringstream out;
    Traceback(1000).print(out);
    EXPECT_EQ(out.str(), "Traceback addresses:\n");
}

// Captures the stack from inside std::ostream::put, a mangled symbol of the
// shared libstdc++ that backtrace_symbols() can name.
class CapturingBuf : public std::streambuf {
public:
    std::unique_ptr<Traceback> traceback;

protected:
    // A plain streambuf has no put area, so put has to call overflow. The stack is captured while
    // std::ostream::put is on it. Returning c reports success.
    int_type overflow(int_type c) override
    {
        traceback = std::make_unique<Traceback>(0);
        return c;
    }
};

TEST(Traceback, PrintsDemangledFrames)
{
    CapturingBuf buf;
    // The temporary ostream writes one character through buf and is then destroyed.
    std::ostream(&buf).put('x');
    ASSERT_TRUE(buf.traceback);

    std::ostringstream out;
    buf.traceback->print(out);
    const std::string text = out.str();
    ASSERT_EQ(text.rfind("Traceback:\n", 0), 0u) << text;
    EXPECT_NE(text.find("(std::ostream::put(char)+0x"), std::string::npos) << text;
    EXPECT_EQ(text.find("_ZNSo3putEc"), std::string::npos) << text;
    // Every line after the heading has to start with a tab.
    std::istringstream lines(text.substr(text.find('\n') + 1));
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind('\t', 0), 0u) << line;

    std::ostringstream copied;
    // A copy-constructed traceback prints the same frames as the one it was copied from.
    Traceback(*buf.traceback).print(copied);
    EXPECT_EQ(copied.str(), text);
}

} // namespace
