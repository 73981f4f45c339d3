// Stack capture with backtrace() and printing with backtrace_symbols() and
// __cxa_demangle; any step that fails degrades to the undemangled or raw form.
#include "runtime/traceback.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vantor {

Traceback::Traceback(std::size_t skip)
{
    int captured = backtrace(addresses_, maxFrames);
    count_ = captured < 0 ? 0 : static_cast<std::size_t>(captured);
    skip_ = std::min(skip, count_);
}

Traceback::Traceback(const Traceback& other) : count_(other.count_), skip_(other.skip_)
{
    std::copy_n(other.addresses_, count_, addresses_);
}

Traceback& Traceback::operator=(const Traceback& other)
{
    if (this != &other) {
        std::free(symbols_);
        symbols_ = nullptr;
        count_ = other.count_;
        skip_ = other.skip_;
        std::copy_n(other.addresses_, count_, addresses_);
    }
    return *this;
}

Traceback::~Traceback()
{
    std::free(symbols_);
}

namespace {

// A symbol text reads "module(mangled+offset) [address]"; the mangled name is
// replaced by its demangled form. buffer/size carry __cxa_demangle's reusable
// buffer between frames.
void printFrame(std::ostream& out, std::string_view text, char*& buffer, std::size_t& size)
{
    std::size_t open = text.find('(');
    std::size_t plus = open == std::string_view::npos ? open : text.find('+', open);
    if (plus != std::string_view::npos) {
        std::string mangled(text.substr(open + 1, plus - open - 1));
        int status = -1;
        char* demangled = abi::__cxa_demangle(mangled.c_str(), buffer, &size, &status);
        if (status == 0 && demangled != nullptr) {
            buffer = demangled;
            out << '\t' << text.substr(0, open + 1) << demangled << text.substr(plus) << std::endl;
            return;
        }
    }
    out << '\t' << text << std::endl;
}

} // namespace

std::ostream& Traceback::print(std::ostream& out) const
{
    if (symbols_ == nullptr && count_ > 0)
        symbols_ = backtrace_symbols(addresses_, static_cast<int>(count_));

    if (symbols_ != nullptr && skip_ < count_) {
        out << "Traceback:\n";
        char* buffer = nullptr;
        std::size_t size = 0;
        for (std::size_t i = skip_; i < count_; ++i)
            printFrame(out, symbols_[i], buffer, size);
        std::free(buffer);
    } else {
        out << "Traceback addresses:\n";
        for (std::size_t i = skip_; i < count_; ++i)
            out << '\t' << addresses_[i] << '\n';
    }
    return out;
}

} // namespace vantor
