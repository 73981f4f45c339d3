// System errors and the traceable exception bases; see exceptions.h.
// what() never throws: a text that cannot be built falls back to the bare message.
#include "runtime/exceptions.h"

#include <cerrno>
#include <cstring>

namespace vantor {

// When err is 0, errno is read here, at construction. Any call made between the failing system
// call and this constructor must leave errno alone, or the caller must pass the value itself.
SystemError::SystemError(const std::string& what, int err) : std::runtime_error(what), errno_(err != 0 ? err : errno)
{
}

const char* SystemError::what() const noexcept
{
    // The text is built once and cached in text_, so the pointer handed out stays valid for the
    // object's lifetime and later calls do no work.
    if (!text_.empty())
        return text_.c_str();
    const char* message = std::runtime_error::what();
    try {
        std::string text = message;
        // With an empty message only the strerror text remains. For example, ("open /x", ENOENT)
        // gives "open /x: " followed by strerror(ENOENT), while ("", ENOENT) gives the strerror
        // text alone.
        if (!text.empty())
            text += ": ";
        text += std::strerror(errno_);
        text_ = std::move(text);
        return text_.c_str();
    } catch (...) {
        return message;
    }
}

void throwSystemError(const std::string& message, int err)
{
    // Only these five values get a type of their own; every other value, including 0, reaches the
    // plain SystemError.
    switch (err) {
    case EPERM:
        throw ExSystemError<EPERM>(message);
    case ENOENT:
        throw ExSystemError<ENOENT>(message);
    case EINTR:
        throw ExSystemError<EINTR>(message);
    case ECHILD:
        throw ExSystemError<ECHILD>(message);
    case EAGAIN:
        throw ExSystemError<EAGAIN>(message);
    default:
        throw SystemError(message, err);
    }
}

template <class Policy>
ExTraceableBase<Policy>::ExTraceableBase(const std::string& tag, const std::string& message, int code)
    : IExTraceable(tag), message_(message), code_(code)
{
}

// other.what() is a virtual call on a fully built object, so it dispatches to the source's dynamic
// type (for an Exc, its rendered text).
template <class Policy>
ExTraceableBase<Policy>::ExTraceableBase(const ExTraceableBase& other)
    : IExTraceable(other), message_(other.what()), code_(other.code_)
{
}

template <class Policy>
ExTraceableBase<Policy>* ExTraceableBase<Policy>::clone() const
{
    // Returns a new heap object that the caller owns, copying only this class's part; each derived
    // class shown overrides clone to copy itself whole.
    return new ExTraceableBase(*this);
}

template <class Policy>
int ExTraceableBase<Policy>::code() const
{
    return code_;
}

template <class Policy>
const char* ExTraceableBase<Policy>::what() const noexcept
{
    return message_.c_str();
}

template <class Policy>
void ExTraceableBase<Policy>::accept(ExVisitor& visitor) const
{
    // The qualified call bypasses the virtual what() and reads the tag stored in
    // std::runtime_error; the message comes last, through the virtual what().
    visitor.visitTag(std::runtime_error::what());
    visitor.visitCode(code_);
    visitor.visitMessage(what());
}

template <class Policy>
ExTaggedIncludableBase<Policy>::ExTaggedIncludableBase(const std::string& tag, const std::string& message, int code,
                                                       std::unique_ptr<IExTraceable> included)
    : ExTraceableBase<Policy>(tag, message, code), included_(std::move(included))
{
}

// The included exception is deep-copied through clone, so each copy owns its own cause, and a null
// cause stays null.
template <class Policy>
ExTaggedIncludableBase<Policy>::ExTaggedIncludableBase(const ExTaggedIncludableBase& other)
    : ExTraceableBase<Policy>(other), included_(other.included_ ? other.included_->clone() : nullptr)
{
}

template <class Policy>
ExTaggedIncludableBase<Policy>* ExTaggedIncludableBase<Policy>::clone() const
{
    return new ExTaggedIncludableBase(*this);
}

template <class Policy>
void ExTaggedIncludableBase<Policy>::accept(ExVisitor& visitor) const
{
    // The outer exception's parts come first, and enterIncluded marks the step down. A chain of
    // included exceptions is walked recursively, one level per accept.
    ExTraceableBase<Policy>::accept(visitor);
    if (included_) {
        visitor.enterIncluded();
        included_->accept(visitor);
    }
}

// The member definitions exist only in this file, so these explicit instantiations, matched by the
// extern declarations in the header, make ExDefault the only usable policy.
template class ExTraceableBase<ExDefault>;
template class ExTaggedIncludableBase<ExDefault>;

} // namespace vantor
