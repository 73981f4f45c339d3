// The sendmail wrapper's passes over its command line, on an argument vector
// made of the input split at NUL bytes (the first piece is the sender to
// set). Finding the sender, removing it, putting a new one in and collecting
// the recipients must all read the same words as options, option values and
// operands: the recipients, -t and the direct modes are the same before and
// after the sender is replaced, and the vector reads as carrying that sender.
#include "argv_options.h"
#include "fuzz_input.h"
#include "runtime/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using fuzz::fail;

std::vector<std::string> strings_of(char* const* argv)
{
    std::vector<std::string> out;
    for (; argv && *argv; ++argv)
        out.emplace_back(*argv);
    return out;
}

// What the handlers get from one vector.
struct Reading {
    bool collected;
    std::vector<std::string> recipients;
    int from_headers;
    bool direct;
    bool operator==(const Reading&) const = default;
};

Reading read_line(char** argv)
{
    const int argc = argv_length(argv);
    Reading reading{};
    char** handler = static_cast<char**>(calloc(1, sizeof(char*)));
    const int length = collect_recipients(argc, argv, HANDLER_ARGV_LIMIT, &handler, 0, &reading.from_headers);
    reading.collected = length >= 0;
    if (reading.collected) {
        reading.recipients = strings_of(handler);
        if (static_cast<int>(reading.recipients.size()) != length)
            fail("collect_recipients counted otherwise than it stored");
    } else {
        reading.from_headers = 0; // set or not depending on where it stopped
    }
    free_argv(handler);
    reading.direct = asks_for_direct_mode(argc, argv);
    return reading;
}

std::string sender_of(char** argv)
{
    char* sender = get_sender_option(argv_length(argv), argv);
    std::string text = sender ? std::string("=") + sender : std::string("(none)");
    free(sender);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quietLogHooks();
    const std::string text = fuzz::asText(data, size);
    std::vector<std::string> words;
    for (size_t start = 0;;) {
        const size_t end = text.find('\0', start);
        words.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    const std::string new_sender = words.front();
    words.front() = "sendmail";
    fuzz::shownInput().clear();
    for (const std::string& word : words)
        fuzz::shownInput() += "[" + word + "]";

    std::vector<const char*> pointers;
    for (const std::string& word : words)
        pointers.push_back(word.c_str());
    char** original = copy_argv(static_cast<int>(words.size()), pointers.data());
    if (!original)
        abort();
    const Reading before = read_line(original);

    char** removed = remove_sender_options(argv_length(original), original);
    if (!removed)
        abort();
    if (sender_of(removed) != "(none)")
        fail("a sender is left after its removal");
    if (read_line(removed) != before)
        fail("removing the sender changed how the line reads");

    char** replaced = copy_argv(argv_length(original), original);
    if (!replaced || set_sender_option(&replaced, new_sender.c_str()) != 0)
        abort();
    if (sender_of(replaced) != "=" + new_sender)
        fail("the new sender does not read back");
    if (read_line(replaced) != before)
        fail("replacing the sender changed how the line reads");
    // Replacing again is removing the new sender and putting it back.
    char** removed_again = remove_sender_options(argv_length(replaced), replaced);
    if (!removed_again || strings_of(removed_again) != strings_of(removed))
        fail("the replaced line without its sender is not the line without its sender");

    free_argv(removed_again);
    free_argv(replaced);
    free_argv(removed);
    free_argv(original);
    return 0;
}
