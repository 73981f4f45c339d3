// The error vocabulary of the class layer: the plain utility exception, the
// errno-carrying system error (one subclass per errno value callers catch by
// type) and the traceable exceptions (tag, message, code, Boost.Format
// arguments, raising location). Building or reporting them never throws.
#pragma once

#include <boost/format.hpp>

#include <memory>
#include <stdexcept>
#include <string>

// Anything that can copy itself through a base pointer; the caller owns the copy.
class Cloneable {
public:
    virtual ~Cloneable() = default;
    virtual Cloneable* clone() const = 0;
};

namespace vantor {

// A failure whose text is shown to the user as it is.
class VantorUtilException : public std::runtime_error {
public:
    explicit VantorUtilException(const std::string& message) : std::runtime_error(message) {}
};

// A failed system call: what() is "<message>: <strerror(err)>", or the
// strerror text alone when the message is empty.
class SystemError : public std::runtime_error {
public:
    // err 0 takes the errno current at construction.
    SystemError(const std::string& what, int err);

    const char* what() const noexcept override;
    int errnoValue() const noexcept { return errno_; }

private:
    int errno_;
    mutable std::string text_; // built by the first what()
};

// The system error of one errno value, so that callers can catch e.g.
// ExSystemError<EAGAIN> alone. throwSystemError raises the instances for
// EPERM, ENOENT, EINTR, ECHILD and EAGAIN.
template <int N>
class ExSystemError : public SystemError {
public:
    explicit ExSystemError(const std::string& what) : SystemError(what, N) {}
};

// Throws ExSystemError<err> for the errno values above and a plain SystemError
// otherwise. err 0 always gives a plain SystemError carrying the current errno.
[[noreturn]] void throwSystemError(const std::string& message, int err);

// Receives the parts of a traceable exception, see ExVisitable::accept.
class ExVisitor {
public:
    virtual ~ExVisitor() = default;
    virtual void visitTag(const std::string& tag) = 0;
    virtual void visitMessage(const std::string& message) = 0;
    virtual void visitFunction(const std::string& function) = 0;
    virtual void visitFile(const std::string& file) = 0;
    virtual void visitLine(int line) = 0;
    virtual void enterIncluded() = 0;
    virtual void visitCode(int) {}
};

class ExVisitable {
public:
    virtual ~ExVisitable() = default;
    virtual void accept(ExVisitor& visitor) const = 0;
};

// Root of the traceable exceptions. The tag is the std::runtime_error text
// (reachable through a qualified std::runtime_error::what()); the virtual
// what() is the message.
class IExTraceable : public Cloneable, public ExVisitable, public std::runtime_error {
public:
    IExTraceable* clone() const override = 0;
    virtual int code() const = 0;

protected:
    explicit IExTraceable(const std::string& tag) : std::runtime_error(tag) {}
};

// The only policy of the traceable exceptions.
struct ExDefault {};

template <class Policy>
class ExTraceableBase : public IExTraceable {
public:
    ExTraceableBase(const std::string& tag, const std::string& message, int code);
    // The copy's message is the source's what(), so a copy of a formatted
    // exception keeps its rendered text.
    ExTraceableBase(const ExTraceableBase& other);

    ExTraceableBase* clone() const override;
    int code() const override;
    const char* what() const noexcept override;
    // visitTag, visitCode, visitMessage.
    void accept(ExVisitor& visitor) const override;

private:
    std::string message_;
    int code_;
};

// Adds an owned included exception (the cause), copied by cloning.
template <class Policy>
class ExTaggedIncludableBase : public ExTraceableBase<Policy> {
public:
    ExTaggedIncludableBase(const std::string& tag, const std::string& message, int code,
                           std::unique_ptr<IExTraceable> included = nullptr);
    ExTaggedIncludableBase(const ExTaggedIncludableBase& other);

    ExTaggedIncludableBase* clone() const override;
    // The base's visits, then enterIncluded and the included exception's own
    // accept when there is one.
    void accept(ExVisitor& visitor) const override;

private:
    std::unique_ptr<IExTraceable> included_;
};

extern template class ExTraceableBase<ExDefault>;
extern template class ExTaggedIncludableBase<ExDefault>;

// The tag function only gives each exception kind its own type. A new kind is
// declared by a static function of the raising class, for example
//
//     class ExecCmd { public: static const char *Failed(); ... };
//     const char *ExecCmd::Failed() { return "ExecCmd::ExFailed"; }
//
// and raised as
//
//     throw Exc<&ExecCmd::Failed, ExDefault>(ExecCmd::Failed(), "ran %1%", 30,
//                                            __PRETTY_FUNCTION__, __FILE__, __LINE__)
//         % command;
//
// The tag function must be defined, since its address is used.
using ExTagFunction = const char* (*)();

// A traceable exception whose message is a Boost.Format format string, fed
// with operator%. Format errors (too few or too many arguments, a bad format
// string) never escape: what() then reports "<format error>: <message>".
template <ExTagFunction Tag, class Policy>
class Exc : public ExTaggedIncludableBase<Policy> {
public:
    Exc(const std::string& tag, const std::string& message, int code, const std::string& function,
        const std::string& file, int line)
        : ExTaggedIncludableBase<Policy>(tag, message, code), function_(function), file_(file), line_(line)
    {
    }

    // The copy's message is already the source's rendered text (see
    // ExTraceableBase), so the copy shows it as it is: rendering a failed
    // format again would put the error in front of it a second time.
    Exc(const Exc& other)
        : ExTaggedIncludableBase<Policy>(other), format_(other.format_), formatUsed_(other.formatUsed_),
          messageRendered_(other.formatUsed_), feedError_(other.feedError_), rendered_(other.rendered_),
          function_(other.function_), file_(other.file_), line_(other.line_)
    {
    }

    // The message is parsed as a format only when the first argument comes,
    // so a message that is never fed is shown verbatim even with "%1%" in it.
    template <class T>
    Exc& operator%(const T& argument)
    {
        try {
            if (!formatUsed_) {
                formatUsed_ = true;
                format_.parse(ExTraceableBase<Policy>::what());
            }
            if (feedError_.empty())
                format_ % argument;
        } catch (const boost::io::format_error& e) {
            // Kept for what(): throwing here would replace the exception being raised.
            if (feedError_.empty())
                feedError_ = e.what();
        }
        return *this;
    }

    Exc* clone() const override { return new Exc(*this); }

    // Renders on every call, except in a copy, whose message is the rendering.
    const char* what() const noexcept override
    {
        const char* message = ExTraceableBase<Policy>::what();
        if (!formatUsed_ || messageRendered_)
            return message;
        try {
            if (!feedError_.empty())
                rendered_ = fallback(feedError_, message);
            else
                rendered_ = format_.str();
        } catch (const boost::io::format_error& e) {
            rendered_ = fallback(e.what(), message);
        }
        return rendered_.c_str();
    }

    // visitFunction, visitFile, visitLine, then the base's visits.
    void accept(ExVisitor& visitor) const override
    {
        visitor.visitFunction(function_);
        visitor.visitFile(file_);
        visitor.visitLine(line_);
        ExTaggedIncludableBase<Policy>::accept(visitor);
    }

private:
    static std::string fallback(const std::string& error, const char* message)
    {
        return (boost::format("%1%: %2%") % error % message).str();
    }

    boost::format format_;
    bool formatUsed_ = false;
    bool messageRendered_ = false;
    std::string feedError_; // first format error met while feeding
    mutable std::string rendered_;
    std::string function_;
    std::string file_;
    int line_;
};

} // namespace vantor
