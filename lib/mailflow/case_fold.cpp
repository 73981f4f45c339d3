// Case folding of addresses through ICU. ICU is loaded only when text beyond
// ASCII is first folded: linked in, its libraries (and a second C++ runtime
// beside the programs' own) would be loaded by every run of the sendmail
// wrapper, whose mail is nearly always ASCII. The case map is made once and
// shared: ICU allows a UCaseMap to be used from several threads once open.
#include "mailflow/case_fold.h"

#include <dlfcn.h>
#include <unicode/ucasemap.h>
#include <unicode/uvernum.h>

#include <cstdint>
#include <mutex>

namespace vantor::mailflow {

namespace {

// ICU's functions carry its major version in their names (ucasemap_open is
// ucasemap_open_72); the macros name the ones of the headers built against.
#define VNT_ICU_NAME2(name) #name
#define VNT_ICU_NAME(name) VNT_ICU_NAME2(name)

constexpr char kIcuLibrary[] = "libicuuc.so." VNT_ICU_NAME(U_ICU_VERSION_MAJOR_NUM);

// The locale Postfix opens its case map with; only tr, az and lt would fold
// differently, and folding ignores the locale but for those.
constexpr char kFoldLocale[] = "en_US";

struct Icu {
    decltype(&ucasemap_utf8FoldCase) fold = nullptr;
    UCaseMap* map = nullptr;
};

// ICU once loaded and its case map open, or null. The library stays loaded
// for the life of the process.
const Icu* icu()
{
    static std::once_flag loaded;
    static Icu icu;
    std::call_once(loaded, [] {
        void* library = dlopen(kIcuLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return;
        const auto open = reinterpret_cast<decltype(&ucasemap_open)>(dlsym(library, VNT_ICU_NAME(ucasemap_open)));
        const auto fold =
            reinterpret_cast<decltype(&ucasemap_utf8FoldCase)>(dlsym(library, VNT_ICU_NAME(ucasemap_utf8FoldCase)));
        if (!open || !fold)
            return;
        UErrorCode error = U_ZERO_ERROR;
        UCaseMap* map = open(kFoldLocale, U_FOLD_CASE_DEFAULT, &error);
        if (U_FAILURE(error) || !map)
            return;
        icu.fold = fold;
        icu.map = map;
    });
    return icu.map ? &icu : nullptr;
}

} // namespace

CaseFoldUnavailable::CaseFoldUnavailable() : std::runtime_error(std::string("cannot load ") + kIcuLibrary) {}

std::string asciiLower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool hasNonAscii(std::string_view text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return true;
    }
    return false;
}

bool validUtf8(std::string_view text)
{
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    for (size_t at = 0; at < text.size();) {
        const unsigned char lead = byte(at);
        size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++at;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0; // overlong below
            else if (lead == 0xED)
                high = 0x9F; // surrogates above
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F; // beyond U+10FFFF above
        } else {
            return false;
        }
        if (text.size() - at < length || byte(at + 1) < low || byte(at + 1) > high)
            return false;
        for (size_t i = 2; i < length; ++i) {
            if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
                return false;
        }
        at += length;
    }
    return true;
}

std::optional<std::string> foldCase(std::string_view text, bool utf8)
{
    if (!utf8 || !hasNonAscii(text))
        return asciiLower(text);
    if (!validUtf8(text) || text.size() > INT32_MAX / 4)
        return std::nullopt;
    const Icu* library = icu();
    if (!library)
        throw CaseFoldUnavailable();
    // A fold is at most three times as long as its text, in UTF-8 too; ICU
    // says how much it needs when that is not enough.
    std::string out(text.size() * 3 + 1, '\0');
    for (int tries = 0; tries < 2; ++tries) {
        UErrorCode error = U_ZERO_ERROR;
        const int32_t needed = library->fold(library->map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                                     static_cast<int32_t>(text.size()), &error);
        if (error == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<size_t>(needed) + 1);
            continue;
        }
        if (U_FAILURE(error))
            return std::nullopt;
        out.resize(static_cast<size_t>(needed));
        return out;
    }
    return std::nullopt;
}

} // namespace vantor::mailflow
