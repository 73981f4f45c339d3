// The utility error stream and the last-resort reporters of the mains.
// Reporting never throws; a failing write only leaves the stream's state set.
#include "runtime/error_report.h"

#include "runtime/exceptions.h"
#include "runtime/heap_text.h"
#include "runtime/standard_fds.h"
#include "runtime/traceback.h"

#include <cxxabi.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <typeinfo>

namespace vantor {

UtilityErrorStreamBuf::~UtilityErrorStreamBuf()
{
    // What was written but never flushed still reaches standard output at exit.
    sync();
}

// Text appears twice: on stderr one character at a time as written, on stdout in one piece per
// flush. Always reports success.
int UtilityErrorStreamBuf::sync()
{
    std::cerr.flush();
    std::cout << text_;
    std::cout.flush();
    text_.clear();
    return 0;
}

UtilityErrorStreamBuf::int_type UtilityErrorStreamBuf::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return c;
    // Each character goes to stderr at once and is also kept for the next sync.
    char ch = traits_type::to_char_type(c);
    std::cerr.put(ch);
    text_ += ch;
    return c;
}

// The base is built without a buffer because buf_, a member, is constructed only after its base
// class; it is attached here.
UtilityErrorStream::UtilityErrorStream() : std::ostream(nullptr)
{
    rdbuf(&buf_);
}

UtilityErrorStream utilityErrorStream;

void reportFatalError(const std::exception& e)
{
    const char* name = typeid(e).name();
    // Some ABIs mark a type name with a leading '*'; it is dropped before demangling.
    if (*name == '*')
        ++name;
    int status = -1;
    const vantor::HeapText demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status));

    std::ostream& out = utilityErrorStream;
    // Falls back to the raw type name when demangling failed (status other than 0).
    out << "Fatal error: " << (status == 0 && demangled ? demangled.get() : name) << '(';
    if (const char* text = e.what())
        out << text;
    else
        out.setstate(std::ios::badbit);
    out << ")\n" << std::flush;

    // Only an exception that also derives from Traceback prints one.
    if (auto* traceback = dynamic_cast<const Traceback*>(&e))
        traceback->print(out);
}

void reportUnspecifiedError()
{
    utilityErrorStream << "UNSPECIFIED ERROR OCCURED\n" << std::flush;
}

int runConfiguringMain(const std::function<int()>& body, bool utilityErrorsOnStdout)
{
    // The body never runs when the standard descriptors cannot be set up.
    if (ensure_standard_fds() < 0)
        return 1;
    try {
        return body();
    } catch (const VantorUtilException& e) {
        if (utilityErrorsOnStdout)
            std::cout << e.what() << std::endl;
        std::cerr << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        reportFatalError(e);
        return 1;
    } catch (...) {
        reportUnspecifiedError();
        return 2;
    }
}

} // namespace vantor
