// Passes over a sendmail command line, all through one scanner, so that
// finding the sender, removing it and collecting the recipients can never
// disagree on which argument is an option, an option's value or an operand.
#include "argv_options.h"

#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "sendmail_messages.h"

namespace msg = vantor::sendmail::msg;

namespace {

// One option as the scanner found it.
struct Option {
    char letter;
    bool unknown;       // not in SENDMAIL_OPTIONS
    bool missing_value; // takes a value and the line ends first
    int index;          // the argument holding the letter
    size_t offset;      // the letter's position in that argument
    const char* value;  // null when the option takes none
    int value_index;    // the argument holding the value; index when joined
};

bool takes_value(char letter)
{
    const char* found = letter != ':' ? std::strchr(SENDMAIL_OPTIONS, letter) : nullptr;
    return found && found[1] == ':';
}

// Calls on_option(const Option&) for each option in order; it returns false
// to stop. The result is the index of the first operand (argc when there is
// none), or -1 when on_option stopped the scan.
//
// The rules are Postfix's: a lone "-" or any argument not starting with '-'
// is the first operand, and everything after it is an operand too; "--" ends
// the options and is no operand itself. Postfix reads two arguments by hand
// before its getopt sees them, and so do we: "-q" alone takes no value, and
// "-V" followed by an argument of two characters is "-XV", which takes none.
template <typename OnOption>
int scan_options(int argc, const char* const* argv, OnOption on_option)
{
    int i = 1;
    while (i < argc) {
        const char* arg = argv[i];
        if (arg[0] != '-' || arg[1] == '\0')
            break;
        if (std::strcmp(arg, "--") == 0)
            return i + 1;
        if (std::strcmp(arg, "-q") == 0 ||
            (std::strcmp(arg, "-V") == 0 && i + 1 < argc && std::strlen(argv[i + 1]) == 2)) {
            if (!on_option(Option{arg[1], false, false, i, 1, nullptr, -1}))
                return -1;
            ++i;
            continue;
        }
        int next = i + 1;
        for (size_t offset = 1; arg[offset] != '\0'; ++offset) {
            Option option{arg[offset], false, false, i, offset, nullptr, -1};
            option.unknown = option.letter == ':' || !std::strchr(SENDMAIL_OPTIONS, option.letter);
            if (!option.unknown && takes_value(option.letter)) {
                if (arg[offset + 1] != '\0') {
                    option.value = arg + offset + 1;
                    option.value_index = i;
                } else if (next < argc) {
                    option.value = argv[next];
                    option.value_index = next++;
                } else {
                    option.missing_value = true;
                }
            }
            if (!on_option(option))
                return -1;
            if (option.value_index >= 0 || option.missing_value)
                break;
        }
        i = next;
    }
    return i;
}

bool is_sender_option(const Option& option)
{
    return (option.letter == 'f' || option.letter == 'r') && option.value;
}

char** new_argv(int count)
{
    return static_cast<char**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
}

} // namespace

int argv_length(const char* const* argv)
{
    int length = 0;
    while (argv[length])
        ++length;
    return length;
}

void free_argv(char** argv)
{
    if (!argv)
        return;
    for (char** entry = argv; *entry; ++entry)
        std::free(*entry);
    std::free(argv);
}

char** copy_argv(int argc, const char* const* argv)
{
    char** copy = new_argv(argc);
    if (!copy)
        return nullptr;
    for (int i = 0; i < argc; ++i) {
        if (!(copy[i] = strdup(argv[i]))) {
            free_argv(copy);
            return nullptr;
        }
    }
    return copy;
}

bool asks_for_direct_mode(int argc, const char* const* argv)
{
    bool direct = false;
    scan_options(argc, argv, [&](const Option& option) {
        const char* arg = argv[option.index];
        if (std::strcmp(arg, "-q") == 0 || std::strcmp(arg, "-I") == 0)
            direct = true;
        else if (option.letter == 'b' && option.value && std::strcmp(option.value, "m") != 0 &&
                 std::strcmp(option.value, "v") != 0)
            direct = true;
        return !direct;
    });
    return direct;
}

char* get_sender_option(int argc, const char* const* argv)
{
    const char* sender = nullptr;
    scan_options(argc, argv, [&](const Option& option) {
        if (is_sender_option(option))
            sender = option.value;
        return true;
    });
    return sender ? strdup(sender) : nullptr;
}

char** remove_sender_options(int argc, const char* const* argv)
{
    // How much of each argument stays: all of it, none, or the options in
    // front of a sender option that shares it ("-tfaddr" keeps "-t").
    constexpr size_t kAll = static_cast<size_t>(-1);
    size_t* keep = static_cast<size_t*>(std::malloc(static_cast<size_t>(argc) * sizeof(size_t) + 1));
    if (!keep)
        return nullptr;
    for (int i = 0; i < argc; ++i)
        keep[i] = kAll;
    // A "-V" that stands for "-XV" only because of the length of the
    // argument after it is written as "-XV", so that removing that argument
    // cannot change what it means.
    constexpr size_t kExplicitVerp = static_cast<size_t>(-2);
    // Cut in front of a sender, "--f<sender>" and "-If<sender>" would leave
    // "--", which ends the options and makes every later argument a
    // recipient, and "-I", which asks for a direct mode: what was the
    // unknown option '-' or 'I' is written twice ("---", "-II"), which reads
    // as that unknown option again.
    constexpr size_t kDoubledOption = static_cast<size_t>(-3);
    scan_options(argc, argv, [&](const Option& option) {
        if (is_sender_option(option)) {
            keep[option.index] = option.offset > 1 ? option.offset : 0;
            if (option.offset == 2 && (argv[option.index][1] == '-' || argv[option.index][1] == 'I'))
                keep[option.index] = kDoubledOption;
            if (option.value_index != option.index)
                keep[option.value_index] = 0;
        } else if (option.letter == 'V' && !option.value && !option.missing_value) {
            keep[option.index] = kExplicitVerp;
        }
        return true;
    });

    char** result = new_argv(argc);
    int used = 0;
    for (int i = 0; result && i < argc; ++i) {
        if (keep[i] == 0)
            continue;
        char* copy = keep[i] == kAll             ? strdup(argv[i])
                     : keep[i] == kExplicitVerp  ? strdup("-XV")
                     : keep[i] == kDoubledOption ? strdup(argv[i][1] == '-' ? "---" : "-II")
                                                 : strndup(argv[i], keep[i]);
        if (!copy) {
            free_argv(result);
            result = nullptr;
            break;
        }
        result[used++] = copy;
    }
    std::free(keep);
    return result;
}

char** insert_sender_option(int count, const char* const* argv, const char* sender)
{
    char** result = new_argv(count + 2);
    if (!result)
        return nullptr;
    const char* const head[] = {argv[0], "-f", sender};
    for (int i = 0; i < count + 2; ++i) {
        const char* text = i < 3 ? head[i] : argv[i - 2];
        if (!(result[i] = strdup(text))) {
            free_argv(result);
            return nullptr;
        }
    }
    return result;
}

int set_sender_option(char*** argv, const char* sender)
{
    char** without = remove_sender_options(argv_length(*argv), *argv);
    if (!without)
        return -1;
    char** with = insert_sender_option(argv_length(without), without, sender);
    free_argv(without);
    if (!with)
        return -1;
    free_argv(*argv);
    *argv = with;
    return 0;
}

int collect_recipients(int argc, const char* const* argv, int limit, char*** handler_argv, int length,
                       int* from_headers)
{
    const int first_operand = scan_options(argc, argv, [&](const Option& option) {
        if (option.unknown || option.missing_value) {
            log_hooks.log(LOG_ERR, option.unknown ? msg::unknownOption : msg::missingArgument, option.letter);
            return false;
        }
        if (option.letter == 't')
            *from_headers = 1;
        return true;
    });
    if (first_operand < 0)
        return -1;
    const int operands = argc - first_operand;
    if (length + operands > limit) {
        log_hooks.log(LOG_ERR, msg::argvRecipientsTooMany, limit);
        return -1;
    }
    const size_t size = (static_cast<size_t>(length + operands) + 1) * sizeof(char*);
    char** grown = static_cast<char**>(std::realloc(*handler_argv, size));
    if (!grown) {
        log_hooks.log(LOG_ERR, msg::argvRecipientsNoMemory);
        return -1;
    }
    *handler_argv = grown;
    for (int i = first_operand; i < argc; ++i) {
        if (!(grown[length] = strdup(argv[i]))) {
            log_hooks.log(LOG_ERR, msg::argvRecipientsNoMemory);
            return -1;
        }
        grown[++length] = nullptr;
    }
    return length;
}
