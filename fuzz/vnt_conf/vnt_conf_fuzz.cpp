// The vnt.conf reader on any file content, then look-ups of known names and
// of the names the input itself starts its lines with. The table must hold
// only well-formed names with trimmed, non-empty values, one entry per name,
// sorted for the binary search, so that every look-up answers as a plain
// scan would; written back one "NAME value" line per entry and read again,
// it must be the same table.
#include "fuzz_input.h"
#include "runtime/log.h"
#include "runtime/vnt_conf.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

using fuzz::fail;

struct TableDeleter {
    void operator()(vnt_conf_t* conf) const { vnt_conf_free(conf); }
};
using Table = std::unique_ptr<vnt_conf_t, TableDeleter>;

// One private file for the whole run, rewritten for every read: making and
// removing a file for each read costs more than the reading itself.
class ScratchFile {
public:
    ScratchFile()
    {
        char name[] = "/tmp/vnt-fuzz-XXXXXX";
        fd_ = mkstemp(name);
        if (fd_ < 0)
            fail("mkstemp");
        path_ = name;
    }
    ~ScratchFile()
    {
        close(fd_);
        unlink(path_.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const char* hold(const std::string& text)
    {
        // Written over the old content, then cut to length: the file keeps
        // its block, and the mount's discard never runs per input.
        if (pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
            ftruncate(fd_, static_cast<off_t>(text.size())) != 0)
            fail("cannot write the scratch file");
        return path_.c_str();
    }

private:
    int fd_;
    std::string path_;
};

Table readTable(const std::string& text)
{
    static ScratchFile file;
    Table conf(static_cast<vnt_conf_t*>(std::calloc(1, sizeof(vnt_conf_t))));
    if (!conf)
        fail("calloc");
    if (vnt_conf_parse(file.hold(text), conf.get()) != 0)
        fail("a readable file was refused");
    return conf;
}

bool isSpace(char c)
{
    return std::isspace(static_cast<unsigned char>(c));
}

void checkTable(const vnt_conf_t& conf)
{
    if (!conf.sorted || conf.count > conf.capacity || conf.entries == nullptr)
        fail("table not sorted or over its capacity");
    for (size_t i = 0; i < conf.count; ++i) {
        const char* name = conf.entries[i].name;
        const char* value = conf.entries[i].value;
        if (*name == '\0')
            fail("an empty name was stored");
        for (const char* p = name; *p != '\0'; ++p)
            if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_')
                fail(std::string("a name with a character outside letters, digits and '_': ") + name);
        const size_t length = std::strlen(value);
        if (length == 0 || isSpace(value[0]) || isSpace(value[length - 1]) || std::strchr(value, '#') != nullptr ||
            std::strchr(value, '\n') != nullptr)
            fail(std::string("a value not trimmed or holding a comment: ") + name + "=" + value);
        if (i > 0 && std::strcmp(conf.entries[i - 1].name, name) >= 0)
            fail(std::string("names out of order or repeated at ") + name);
    }
}

// What a scan of the entries finds, the answer the binary search must give.
const char* scan(const vnt_conf_t& conf, const char* name)
{
    for (size_t i = 0; i < conf.count; ++i)
        if (std::strcmp(conf.entries[i].name, name) == 0)
            return conf.entries[i].value;
    return nullptr;
}

void expectFound(const vnt_conf_t& conf, const std::string& name)
{
    if (vnt_conf_find(name.c_str(), &conf) != scan(conf, name.c_str()))
        fail("look-up of '" + name + "' differs from a scan of the table");
}

// The first word of every line, as far as it goes without blanks or NULs:
// the names the file means to define, and broken ones.
std::vector<std::string> namesOf(const std::string& text)
{
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= text.size() && names.size() < 64) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        size_t first = start;
        while (first < end && isSpace(text[first]))
            ++first;
        size_t last = first;
        while (last < end && !isSpace(text[last]) && text[last] != '\0')
            ++last;
        names.push_back(text.substr(first, last - first));
        start = end + 1;
    }
    return names;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLogHooks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::asText(data, size);
    Table conf = readTable(text);
    checkTable(*conf);

    for (const char* known : {"VANTOR_MAILNAMES_D", "MYSQL_SOCKET", "HTTPD_VHOSTS_D", "PRODUCT_ROOT_D", ""})
        expectFound(*conf, known);
    const std::vector<std::string> names = namesOf(text);
    for (const std::string& name : names)
        expectFound(*conf, name);

    // Written back and read again: the same entries, value for value.
    std::string written;
    for (size_t i = 0; i < conf->count; ++i)
        written += std::string(conf->entries[i].name) + " " + conf->entries[i].value + "\n";
    Table again = readTable(written);
    if (again->count != conf->count)
        fail("the table written back reads with another number of entries:\n" + written);
    for (size_t i = 0; i < conf->count; ++i)
        if (std::strcmp(again->entries[i].name, conf->entries[i].name) != 0 ||
            std::strcmp(again->entries[i].value, conf->entries[i].value) != 0)
            fail("the table written back reads differently:\n" + written);

    // A set after the load leaves the table unsorted: look-ups scan, and a
    // name set again keeps one entry.
    if (!names.empty() && !names.front().empty() && names.front().find('\0') == std::string::npos) {
        const size_t before = conf->count;
        const bool present = scan(*conf, names.front().c_str()) != nullptr;
        if (vnt_conf_set(names.front().c_str(), "/srv/x", conf.get()) != 0)
            fail("set failed");
        if (conf->count != before + (present ? 0 : 1))
            fail("set of '" + names.front() + "' changed the count wrongly");
        const char* found = vnt_conf_find(names.front().c_str(), conf.get());
        if (found == nullptr || std::strcmp(found, "/srv/x") != 0)
            fail("a value just set is not found");
        for (const std::string& name : names)
            expectFound(*conf, name);
    }
    return 0;
}
