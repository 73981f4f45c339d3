// The INI reader of panel.ini and dsn.ini on any file content: looks up a
// few keys, including ones the input itself names.
#include "fuzz_input.h"
#include "runtime/ini.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InputFile file(data, size);
    free(ini_get_value(file.path(), "WebMail", "Host"));
    free(ini_get_value(file.path(), "", "key"));
    ini_get_bool(file.path(), "mail", "enabled", 1);

    // A section and key taken from the input's first line, so the reader is
    // also asked for names that really occur in it.
    std::string text = fuzz::asText(data, size);
    std::string first = text.substr(0, text.find('\n'));
    size_t split = first.find('=');
    std::string section = first.substr(0, split);
    std::string key = split == std::string::npos ? std::string() : first.substr(split + 1);
    if (section.find('\0') == std::string::npos && key.find('\0') == std::string::npos)
        free(ini_get_value(file.path(), section.c_str(), key.c_str()));

    char line[256];
    size_t length = std::min(size, sizeof line - 1);
    memcpy(line, data, length);
    line[length] = '\0';
    ini_trim_line(line);
    return 0;
}
