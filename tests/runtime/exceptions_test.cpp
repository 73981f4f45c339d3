// System errors, their errno mapping and the traceable exceptions: texts,
// format fallbacks, copies and visitor order.
#include "runtime/exceptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <typeinfo>

using namespace vantor;

namespace {

// Probe::Failed supplies the tag text. Its address is the template argument of ProbeExc.
struct Probe {
    static const char* Failed();
};
const char* Probe::Failed()
{
    return "Probe::ExFailed";
}

using ProbeExc = Exc<&Probe::Failed, ExDefault>;

ProbeExc makeExc(const std::string& message)
{
    return ProbeExc(Probe::Failed(), message, 30, "void run()", "lib/run", 76);
}

// This builds the text a SystemError is expected to give: the message, ": ", and strerror of the
// error.
std::string systemText(const std::string& message, int err)
{
    return message + ": " + std::strerror(err);
}

// throwSystemError throws ExSystemError<err> for EPERM, ENOENT, EINTR, ECHILD and EAGAIN, and a
// plain SystemError otherwise. An err of 0 takes its value from errno.
TEST(ThrowSystemError, PicksTheClassByTheArgument)
{
    struct Case {
        int err;
        int errnoBefore;
        const std::type_info& type;
        int errnoValue;
    };
    const Case cases[] = {
        {EPERM, 0, typeid(ExSystemError<EPERM>), EPERM},
        {ENOENT, 0, typeid(ExSystemError<ENOENT>), ENOENT},
        {EINTR, 0, typeid(ExSystemError<EINTR>), EINTR},
        {ECHILD, 0, typeid(ExSystemError<ECHILD>), ECHILD},
        {EAGAIN, 0, typeid(ExSystemError<EAGAIN>), EAGAIN},
        {EACCES, 0, typeid(SystemError), EACCES},
        // err 0 picks the plain class even when errno holds a mapped value.
        {0, ENOENT, typeid(SystemError), ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        // errno is set beforehand because an err of 0 reads it.
        errno = c.errnoBefore;
        try {
            throwSystemError("lock() failed", c.err);
            // This is reached only if throwSystemError returned without throwing.
            ADD_FAILURE() << "no exception";
        } catch (const SystemError& e) {
            // typeid of a reference gives the dynamic type, which is what separates the mapped
            // classes.
            EXPECT_EQ(typeid(e), c.type);
            EXPECT_EQ(e.errnoValue(), c.errnoValue);
            EXPECT_EQ(e.what(), systemText("lock() failed", c.errnoValue));
        }
    }
}

TEST(ThrowSystemError, MappedErrorIsCaughtByItsOwnType)
{
    EXPECT_THROW(throwSystemError("x", EAGAIN), ExSystemError<EAGAIN>);
}

TEST(SystemError, Texts)
{
    // An empty message gives strerror alone, without ": ".
    EXPECT_STREQ(SystemError("", ENOENT).what(), std::strerror(ENOENT));
    EXPECT_EQ(SystemError("read", EIO).what(), systemText("read", EIO));

    // errno is read when the error is built, so the later change to EINVAL does not show.
    errno = EBADF;
    SystemError current("close", 0);
    errno = EINVAL;
    EXPECT_EQ(current.errnoValue(), EBADF);
    EXPECT_EQ(current.what(), systemText("close", EBADF));
    // Built once: a second call gives the same text.
    EXPECT_EQ(current.what(), current.what());
}

TEST(Exc, RendersFedArguments)
{
    // Each % feeds the next argument. The empty third argument leaves the newline at the end.
    ProbeExc e = makeExc("Execution of %1% failed with return code %2%.\n%3%") % "ls -l" % 2 % "";
    EXPECT_STREQ(e.what(), "Execution of ls -l failed with return code 2.\n");
    EXPECT_EQ(e.code(), 30);
    // The std::runtime_error base keeps the tag, while what() gives the rendered message.
    EXPECT_STREQ(e.std::runtime_error::what(), "Probe::ExFailed");
}

TEST(Exc, WithoutArgumentsKeepsTheMessageVerbatim)
{
    // With nothing fed to it, the message is not formatted, so "%1%" and the lone "%" remain.
    EXPECT_STREQ(makeExc("needs %1% and 100%").what(), "needs %1% and 100%");
}

// On a format error, what() becomes boost's error text, ": ", and the raw message. The cases are
// one argument too few, one too many, and an unterminated directive.
TEST(Exc, FormatErrorsFallBackToErrorAndMessage)
{
    struct Case {
        const char* message;
        int arguments;
        std::string error;
    };
    const Case cases[] = {
        {"%1% and %2%", 1, boost::io::too_few_args(1, 2).what()},
        {"only %1%", 2, boost::io::too_many_args(1, 1).what()},
        {"broken %1", 1, boost::io::bad_format_string(0, 0).what()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ProbeExc fed = makeExc(c.message);
        // The case is fed 0, 1 and so on up to the required count.
        for (int i = 0; i < c.arguments; ++i)
            fed % i;
        const std::string expected = c.error + ": " + c.message;
        EXPECT_EQ(fed.what(), expected);
        // A copy (as made by a throw) must not prefix the error twice.
        EXPECT_EQ(ProbeExc(fed).what(), expected);
    }
}

// Feeding one argument too many still throws the Exc, with the error text in place of the rendered
// message.
TEST(Exc, ThrowingWithTooManyArgumentsStillThrowsItself)
{
    try {
        throw makeExc("only %1%") % 1 % 2;
    } catch (const IExTraceable& e) {
        EXPECT_EQ(e.code(), 30);
        EXPECT_EQ(e.what(), std::string(boost::io::too_many_args(1, 1).what()) + ": only %1%");
    }
}

TEST(Exc, CopiesKeepTheRenderedText)
{
    ProbeExc e = makeExc("code %1%") % 7;
    std::unique_ptr<IExTraceable> copy(e.clone());
    // clone keeps the dynamic type behind the interface pointer.
    EXPECT_EQ(typeid(*copy), typeid(ProbeExc));
    EXPECT_STREQ(copy->what(), "code 7");
    // The copy's own message is the rendered text, not the format.
    EXPECT_STREQ(dynamic_cast<ProbeExc&>(*copy).ExTraceableBase<ExDefault>::what(), "code 7");
    EXPECT_STREQ(copy->std::runtime_error::what(), "Probe::ExFailed");
    EXPECT_EQ(copy->code(), 30);

    // The thrown object is copied from the fed one the same way.
    try {
        throw makeExc("thrown %1%") % "x";
    } catch (const ProbeExc& caught) {
        EXPECT_STREQ(caught.ExTraceableBase<ExDefault>::what(), "thrown x");
        EXPECT_STREQ(caught.what(), "thrown x");
    }
}

// Every hook is mocked, so the StrictMock below fails on any visit the test does not expect.
class MockVisitor : public ExVisitor {
public:
    MOCK_METHOD(void, visitTag, (const std::string&), (override));
    MOCK_METHOD(void, visitMessage, (const std::string&), (override));
    MOCK_METHOD(void, visitFunction, (const std::string&), (override));
    MOCK_METHOD(void, visitFile, (const std::string&), (override));
    MOCK_METHOD(void, visitLine, (int), (override));
    MOCK_METHOD(void, enterIncluded, (), (override));
    MOCK_METHOD(void, visitCode, (int), (override));
};

// The location, that is the function, file and line, comes first, followed by the tag, the code
// and the message.
TEST(ExVisitable, ExcVisitsLocationThenTagCodeMessage)
{
    testing::StrictMock<MockVisitor> visitor;
    testing::InSequence order;
    EXPECT_CALL(visitor, visitFunction("void run()"));
    EXPECT_CALL(visitor, visitFile("lib/run"));
    EXPECT_CALL(visitor, visitLine(76));
    EXPECT_CALL(visitor, visitTag("Probe::ExFailed"));
    EXPECT_CALL(visitor, visitCode(30));
    EXPECT_CALL(visitor, visitMessage("rc 3"));
    (makeExc("rc %1%") % 3).accept(visitor);
}

TEST(ExVisitable, IncludedExceptionIsEnteredAndSurvivesCopies)
{
    using Includable = ExTaggedIncludableBase<ExDefault>;
    // The outer exception owns a clone of a fed Exc as its included exception.
    auto outer = std::make_unique<Includable>("Outer", "outer text", 1,
                                              std::unique_ptr<IExTraceable>((makeExc("inner %1%") % 2).clone()));
    std::unique_ptr<IExTraceable> copy(outer->clone());
    // The original is destroyed before accept, so the copy must hold an included exception of its
    // own.
    outer.reset();

    testing::StrictMock<MockVisitor> visitor;
    testing::InSequence order;
    // The outer exception's tag, code and message come first. Then enterIncluded precedes the
    // inner exception's full sequence.
    EXPECT_CALL(visitor, visitTag("Outer"));
    EXPECT_CALL(visitor, visitCode(1));
    EXPECT_CALL(visitor, visitMessage("outer text"));
    EXPECT_CALL(visitor, enterIncluded());
    EXPECT_CALL(visitor, visitFunction("void run()"));
    EXPECT_CALL(visitor, visitFile("lib/run"));
    EXPECT_CALL(visitor, visitLine(76));
    EXPECT_CALL(visitor, visitTag("Probe::ExFailed"));
    EXPECT_CALL(visitor, visitCode(30));
    EXPECT_CALL(visitor, visitMessage("inner 2"));
    copy->accept(visitor);
}

} // namespace
