// IDN conversion through GNU libidn (IDNA 2003, no flags). Failures give null
// and keep libidn's code for the message; an allocation failure inside
// libidn and every failure of the _safe forms end the process with status 1.
#include "runtime/idn.h"

#include <idna.h>
#include <regex.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "runtime/printf_alloc.h"

namespace {

// The code of the last failed conversion, for the reporting wrappers.
int last_result = IDNA_SUCCESS;

constexpr const char* kUrlPattern = "^(ftp://|https?://)?([^@]+@)?([^/:]+)(.*)?$";
// Results are cut to 4095 characters plus the NUL.
constexpr size_t kUrlBufferSize = 4096;

using Conversion = int (*)(const char* input, char** output, int flags);

char* convert(Conversion conversion, const char* name)
{
    char* output = nullptr;
    // On success libidn hands over a heap string that the caller frees.
    int code = conversion(name, &output, 0);
    if (code == IDNA_SUCCESS)
        return output;
    // Status 1 ends the process, so last_result is not set for this code.
    if (code == IDNA_MALLOC_ERROR) {
        errno = ENOMEM;
        print_error(1, "Allocation failed");
    }
    // Set only on failure: a later success leaves the code of the last failure for
    // idn_last_result.
    last_result = code;
    return nullptr;
}

void exit_failed(const char* function, const char* input)
{
    errno = 0; // the cause is libidn's code, not errno
    // Status 1 ends the process; the message names the wrapper, its input and libidn's text for
    // the code.
    print_error(1, "%s(%s) failed: %s", function, input, idn_error_text(last_result));
}

class Regex {
public:
    explicit Regex(const char* pattern)
    {
        // REG_EXTENDED is needed for the ?, | and + of the pattern. A failure ends the process, so
        // get() is only reached with a compiled regex.
        int code = regcomp(&regex_, pattern, REG_EXTENDED);
        if (code != 0) {
            errno = 0;
            print_error(1, "regcomp() failed: %s", describe(code).text);
        }
    }
    ~Regex() { regfree(&regex_); }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    struct Description {
        char text[256];
    };
    Description describe(int code) const
    {
        Description description;
        // regerror cuts the text to 255 characters and NUL-terminates it.
        regerror(code, &regex_, description.text, sizeof description.text);
        return description;
    }
    const regex_t* get() const { return &regex_; }

private:
    regex_t regex_;
};

// Appends to the URL buffer, cut to its size.
void append(char* buffer, size_t& used, const char* text, size_t length)
{
    // One byte is kept for the NUL, so used never passes 4095: with used 4090 and length 10 only 5
    // bytes are copied.
    size_t room = kUrlBufferSize - 1 - used;
    if (length > room)
        length = room;
    memcpy(buffer + used, text, length);
    used += length;
    buffer[used] = '\0';
}

void append_group(char* buffer, size_t& used, const char* text, const regmatch_t& group)
{
    // An optional group that took no part has rm_so -1 and adds nothing.
    if (group.rm_so >= 0)
        append(buffer, used, text + group.rm_so, static_cast<size_t>(group.rm_eo - group.rm_so));
}

} // namespace

const char* idn_error_text(int code)
{
    switch (code) {
    case IDNA_SUCCESS:
        return "Success";
    case IDNA_STRINGPREP_ERROR:
        return "Stringprep error";
    case IDNA_PUNYCODE_ERROR:
        return "Punycode error";
    case IDNA_CONTAINS_NON_LDH:
        return "Contains non-LDH characters";
    case IDNA_CONTAINS_MINUS:
        return "Contains minus";
    case IDNA_INVALID_LENGTH:
        return "Invalid length";
    case IDNA_NO_ACE_PREFIX:
        return "ACE prefix not found";
    case IDNA_ROUNDTRIP_VERIFY_ERROR:
        return "Verify error";
    case IDNA_CONTAINS_ACE_PREFIX:
        return "ACE prefix found";
    case IDNA_ICONV_ERROR:
        return "Iconv error";
    case IDNA_MALLOC_ERROR:
        return "Cannot allocate buffer";
    default:
        return "Unknown error";
    }
}

char* idn_toascii(const char* name)
{
    return convert(idna_to_ascii_8z, name);
}

char* idn_tounicode(const char* name)
{
    return convert(idna_to_unicode_8z8z, name);
}

char* idn_email_toascii(const char* address)
{
    // Only the first '@' splits: the local part is copied unchanged and only the domain is
    // converted.
    const char* at = strchr(address, '@');
    if (at == nullptr)
        return nullptr;
    char* domain = idn_toascii(at + 1);
    if (domain == nullptr)
        return nullptr;
    char* result = printf_alloc("%.*s@%s", static_cast<int>(at - address), address, domain);
    free(domain);
    return result;
}

char* idn_toascii_safe(const char* name)
{
    char* result = idn_toascii(name);
    if (result == nullptr)
        exit_failed("idn_toascii_safe", name);
    return result;
}

char* idn_email_toascii_safe(const char* address)
{
    char* result = idn_email_toascii(address);
    if (result == nullptr)
        exit_failed("idn_email_toascii_safe", address);
    return result;
}

const char* idn_url_toascii(const char* url)
{
    static char buffer[kUrlBufferSize];
    // Compiled on each call and freed by the destructor on every return.
    Regex regex(kUrlPattern);
    regmatch_t groups[5];
    // Five slots: the whole match and the four groups.
    int code = regexec(regex.get(), url, 5, groups, 0);
    errno = 0; // these failures have no system cause
    if (code != 0) {
        print_error(0, "regexec() failed: %s", regex.describe(code).text);
        return nullptr;
    }
    if (groups[3].rm_so < 0) {
        print_error(0, "no hostname found in URL");
        return nullptr;
    }
    size_t host_length = static_cast<size_t>(groups[3].rm_eo - groups[3].rm_so);
    // The host is copied out so libidn sees it alone as a NUL-terminated string.
    char* host = printf_alloc("%.*s", static_cast<int>(host_length), url + groups[3].rm_so);
    char* ascii_host = idn_toascii(host);
    free(host);
    if (ascii_host == nullptr) {
        errno = 0;
        print_error(0, "idn_toascii() failed: %s", idn_error_text(last_result));
        return nullptr;
    }
    size_t used = 0;
    buffer[0] = '\0';
    // Rebuilt in the order scheme, user part, converted host, rest; each piece is cut to the
    // buffer's remaining room.
    append_group(buffer, used, url, groups[1]);
    append_group(buffer, used, url, groups[2]);
    append(buffer, used, ascii_host, strlen(ascii_host));
    free(ascii_host);
    append_group(buffer, used, url, groups[4]);
    return buffer;
}

int idn_last_result()
{
    return last_result;
}
