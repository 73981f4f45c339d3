// Reads one value from a section of an INI file, the first match winning.
// A missing file gives null silently; one that cannot be opened is also
// reported on standard error, since the caller only sees a missing value.
#include "runtime/ini.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <sys/stat.h>

#include "runtime/heap_text.h"
#include "runtime/secret.h"
#include "runtime/text_trim.h"

namespace {
constexpr size_t kLineRoom = 4096;
}

size_t ini_trim_line(char* line)
{
    const char* start = line;
    while (std::isspace(static_cast<unsigned char>(*start)))
        ++start;
    size_t n = std::strcspn(start, ";");
    while (n > 0 && std::isspace(static_cast<unsigned char>(start[n - 1])))
        --n;
    std::memmove(line, start, n);
    line[n] = '\0';
    return n;
}

char* ini_get_value(const char* path, const char* section, const char* key)
{
    errno = 0;
    struct stat st;
    if (!path || !section || !key || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    // dsn.ini holds the panel database's password: the copies of its text
    // made here (stdio's buffer, the line) are wiped before they are freed.
    char io_buffer[BUFSIZ];
    const vantor::WipeOnExit wipe_io(io_buffer, sizeof io_buffer);
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path, "re"), &std::fclose);
    if (!file) {
        std::fprintf(stderr, "Failed to open %s: %s", path, std::strerror(errno));
        return nullptr;
    }
    setvbuf(file.get(), io_buffer, _IOFBF, sizeof io_buffer);
    // getline's realloc would free a shorter copy unwiped: start with room
    // for any line a dsn.ini holds.
    vantor::SecretText line;
    line.reset(static_cast<char*>(std::malloc(kLineRoom)), kLineRoom);
    const size_t section_len = std::strlen(section);
    bool in_section = false;
    while (getline(&line.text, &line.capacity, file.get()) >= 0) {
        char* raw = line.text;
        const size_t n = ini_trim_line(raw);
        if (n == 0)
            continue;
        if (n > 2 && raw[0] == '[' && raw[n - 1] == ']') {
            in_section = n - 2 == section_len && std::memcmp(raw + 1, section, section_len) == 0;
            continue;
        }
        char* eq = in_section ? std::strchr(raw, '=') : nullptr;
        if (!eq)
            continue;
        *eq = '\0';
        if (std::strcmp(trim_space(raw), key) == 0)
            return strdup(trim_space(eq + 1));
    }
    return nullptr;
}

int ini_get_bool(const char* path, const char* section, const char* key, int dflt)
{
    const vantor::HeapText value(ini_get_value(path, section, key));
    if (!value || !*value)
        return dflt;
    for (const char* yes : {"on", "true", "yes"}) {
        if (strcasecmp(value.get(), yes) == 0)
            return 1;
    }
    return std::strcmp(value.get(), "1") == 0;
}
