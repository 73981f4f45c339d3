// IDN conversions of names, addresses and URLs, their failure reports and
// the exits of the _safe forms.
#include "runtime/idn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/forked_run.h"

using testsupport::ForkedRun;
using testsupport::run_forked;

namespace {

// The conversions return text allocated with malloc, so free releases it.
struct FreeDeleter {
    void operator()(char* text) const { free(text); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// Takes ownership of the result and gives "(null)" for a null pointer, so failures can be compared
// as text.
std::string text_or_null(char* result)
{
    HeapText owned(result);
    return owned ? std::string(owned.get()) : "(null)";
}

const std::string kLongLabel(64, 'a'); // one more than a DNS label may hold
const char* const kBadUtf8 = "\xff\xfe.example";

// Non-ASCII labels become xn-- labels. On failure, such as a 64-character label or the bad-UTF-8
// input, the result is null. The email form needs an '@' and keeps the local part as given, and
// the _safe forms give the same text as the plain ones on success.
TEST(Idn, ConvertsNamesAndAddresses)
{
    struct Case {
        char* (*convert)(const char*);
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {idn_toascii,
         "b\xc3\xbc"
         "cher.example",
         "xn--bcher-kva.example"},
        // Nameprep lower-cases the label it converts; ASCII labels stay as given.
        {idn_toascii, "M\xc3\xbcnchen.DE", "xn--mnchen-3ya.DE"},
        {idn_toascii, "example.com", "example.com"},
        {idn_toascii, kLongLabel + ".com", "(null)"},
        {idn_toascii, kBadUtf8, "(null)"},
        {idn_tounicode, "xn--bcher-kva.example",
         "b\xc3\xbc"
         "cher.example"},
        {idn_tounicode, "example.com", "example.com"},
        {idn_tounicode, kBadUtf8, "(null)"},
        {idn_email_toascii, "no-at-sign.example", "(null)"},
        {idn_email_toascii, "User.Name@example.com", "User.Name@example.com"},
        // Only the domain after the first '@' is converted.
        {idn_email_toascii,
         "j\xc3\xb6rg@b\xc3\xbc"
         "cher.example",
         "j\xc3\xb6rg@xn--bcher-kva.example"},
        {idn_email_toascii, "user@" + kLongLabel + ".com", "(null)"},
        {idn_toascii_safe,
         "b\xc3\xbc"
         "cher.example",
         "xn--bcher-kva.example"},
        {idn_email_toascii_safe,
         "a@b\xc3\xbc"
         "cher.example",
         "a@xn--bcher-kva.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(text_or_null(c.convert(c.input.c_str())), c.expected);
    }
}

// On failure the _safe forms end the process with code 1. They write the same line, naming the
// function, its input and the libidn error text, to both standard error and standard output.
TEST(Idn, SafeFormsExitNamingTheLibidnError)
{
    struct Case {
        char* (*convert)(const char*);
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {idn_toascii_safe, kLongLabel + ".com", "idn_toascii_safe(" + kLongLabel + ".com) failed: Invalid length\n"},
        {idn_email_toascii_safe, "u@" + kLongLabel + ".com",
         "idn_email_toascii_safe(u@" + kLongLabel + ".com) failed: Invalid length\n"},
        {idn_email_toascii_safe, std::string("u@") + kBadUtf8,
         std::string("idn_email_toascii_safe(u@") + kBadUtf8 + ") failed: Iconv error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ForkedRun run = run_forked([&] {
            errno = ENOENT; // a stale errno must not show in the report
            free(c.convert(c.input.c_str()));
        });
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, c.expected);
        EXPECT_EQ(run.out, c.expected);
    }
}

// Scheme, user and password, port, path, query and fragment are copied unchanged, even the
// non-ASCII path. A bare host and a user@host without a scheme also have their host converted.
TEST(IdnUrl, ConvertsOnlyTheHost)
{
    struct Case {
        std::string url;
        std::string expected;
    };
    const Case cases[] = {
        {"https://user:pw@b\xc3\xbc"
         "cher.example:8080/p\xc3\xa4th?q=1#f",
         "https://user:pw@xn--bcher-kva.example:8080/p\xc3\xa4th?q=1#f"},
        {"ftp://b\xc3\xbc"
         "cher.example/",
         "ftp://xn--bcher-kva.example/"},
        {"http://example.com", "http://example.com"},
        {"b\xc3\xbc"
         "cher.example",
         "xn--bcher-kva.example"},
        {"mailer@b\xc3\xbc"
         "cher.example",
         "mailer@xn--bcher-kva.example"},
        // The fixed result buffer holds 4095 characters.
        {"http://example.com/" + std::string(5000, 'p'),
         ("http://example.com/" + std::string(5000, 'p')).substr(0, 4095)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 60));
        // The result is not freed because it points into a fixed buffer.
        const char* result = idn_url_toascii(c.url.c_str());
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(std::string(result), c.expected);
    }
}

// Input the URL pattern does not match gives the regexec text, and a host that cannot be converted
// gives the idn_toascii text. Each text is written to both streams and the result is null.
TEST(IdnUrl, FailuresAreReportedAndGiveNull)
{
    struct Case {
        std::string url;
        std::string message;
    };
    const Case cases[] = {
        {"", "regexec() failed: No match\n"},
        {"/path/only", "regexec() failed: No match\n"},
        {"http://" + kLongLabel + ".example/", "idn_toascii() failed: Invalid length\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        ForkedRun run = run_forked([&] {
            // EBADF is set beforehand, and the expected text carries no errno text.
            errno = EBADF;
            _exit(idn_url_toascii(c.url.c_str()) == nullptr ? 0 : 1);
        });
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.err, c.message);
        EXPECT_EQ(run.out, c.message);
    }
}

// Codes 0 to 9 and 201 have texts of their own; 202, 10 and -1 all give "Unknown error".
TEST(Idn, ErrorTexts)
{
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {0, "Success"},
        {1, "Stringprep error"},
        {2, "Punycode error"},
        {3, "Contains non-LDH characters"},
        {4, "Contains minus"},
        {5, "Invalid length"},
        {6, "ACE prefix not found"},
        {7, "Verify error"},
        {8, "ACE prefix found"},
        {9, "Iconv error"},
        {201, "Cannot allocate buffer"},
        {202, "Unknown error"},
        {10, "Unknown error"},
        {-1, "Unknown error"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(idn_error_text(c.code), c.text) << c.code;
}

} // namespace
