// Logical lines of main.cf and the parameters they set. Postfix joins a
// continuation line to the line before it with one blank, after dropping the
// white space at the join; a program that read main.cf line by line would
// see another value than Postfix for the same file.
#include "mailflow/main_cf_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "mailflow/message_messages.h"
#include "runtime/log.h"

namespace msg = vantor::mailflow::msg;

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string trimmed(const std::string& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin]))
        ++begin;
    while (end > begin && is_space(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// One logical line: "name = value", or a line Postfix would warn about and
// ignore (no '=', no name).
void add_entry(const std::string& logical, std::vector<main_cf_entry>& entries)
{
    const size_t equals = logical.find('=');
    if (equals == std::string::npos)
        return;
    std::string name = trimmed(logical.substr(0, equals));
    if (name.empty())
        return;
    entries.push_back({std::move(name), trimmed(logical.substr(equals + 1))});
}

bool read_logical_lines(const char* path, std::vector<main_cf_entry>& entries)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "re"), std::fclose);
    if (!file) {
        log_hooks.log(LOG_ERR, msg::mainCfOpen, path, std::strerror(errno));
        return false;
    }
    std::string logical;
    bool open_line = false;
    struct line_buffer {
        char* text = nullptr;
        size_t capacity = 0;
        ~line_buffer() { std::free(text); }
    } raw;
    ssize_t got;
    while ((got = getline(&raw.text, &raw.capacity, file.get())) >= 0) {
        const std::string line(raw.text, static_cast<size_t>(got));
        const std::string text = trimmed(line);
        // Blank lines and comments neither end a logical line nor join it.
        if (text.empty() || text[0] == '#')
            continue;
        if (is_space(line[0])) {
            // A continuation with no line to continue is ignored by Postfix
            // (with a warning).
            if (open_line)
                logical = trimmed(logical) + " " + text;
            continue;
        }
        if (open_line)
            add_entry(logical, entries);
        logical = line;
        open_line = true;
    }
    if (open_line)
        add_entry(logical, entries);
    return true;
}

} // namespace

bool read_main_cf(const char* path, std::vector<main_cf_entry>& entries)
{
    // The milter calls this from C callbacks: no exception leaves here.
    try {
        return read_logical_lines(path, entries);
    } catch (const std::bad_alloc&) {
        log_hooks.log(LOG_ERR, msg::systemError, std::strerror(ENOMEM));
        return false;
    }
}

int read_main_cf_param(const char* path, const char* name, char* buffer, size_t size, const char* default_value)
{
    std::vector<main_cf_entry> entries;
    if (!read_main_cf(path, entries))
        return 1;
    const main_cf_entry* found = nullptr;
    for (const main_cf_entry& entry : entries) {
        if (entry.name != name)
            continue;
        if (found)
            log_hooks.log(LOG_WARNING, msg::mainCfOverride, path, name);
        found = &entry;
    }
    if (!found) {
        if (size > 0)
            std::snprintf(buffer, size, "%s", default_value);
        return 0;
    }
    if (found->value.size() >= size) {
        log_hooks.log(LOG_ERR, msg::mainCfTooLong, path, name);
        return 1;
    }
    std::memcpy(buffer, found->value.c_str(), found->value.size() + 1);
    return 0;
}
