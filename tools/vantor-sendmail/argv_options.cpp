// Passes over a sendmail command line with getopt. GNU getopt reorders the
// vector it scans, so every pass scans a scratch array of the same pointers
// and the vectors handed on keep their order.
#include "argv_options.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "sendmail_messages.h"

namespace msg = vantor::sendmail::msg;

namespace {

char** new_argv(int count)
{
    return static_cast<char**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
}

// Runs getopt over a scratch copy of argv, calling on_option(option,
// scratch) for each option; on_option may move optind on to consume an
// extra argument and returns false to stop. After the pass the operands are
// scratch[optind .. argc-1]; on_operands(scratch) sees them. -1 when memory
// runs out or on_option stopped the pass.
template <typename OnOption, typename OnOperands>
int scan_options(int argc, const char* const* argv, OnOption on_option, OnOperands on_operands)
{
    char** scratch = static_cast<char**>(std::malloc((static_cast<size_t>(argc) + 1) * sizeof(char*)));
    if (!scratch)
        return -1;
    std::memcpy(scratch, argv, static_cast<size_t>(argc) * sizeof(char*));
    scratch[argc] = nullptr;
    // optind 0 makes glibc forget the state of an earlier pass over another
    // vector, which optind 1 alone does not.
    optind = 0;
    opterr = 0;
    int result = 0;
    for (int option; (option = getopt(argc, scratch, SENDMAIL_OPTIONS)) != -1;) {
        if (!on_option(option, scratch)) {
            result = -1;
            break;
        }
    }
    if (result == 0)
        result = on_operands(scratch);
    std::free(scratch);
    return result;
}

// getopt answers '?' both for an unknown option and for a missing value.
bool takes_argument(int option)
{
    const char* found = option > 0 && option != ':' ? std::strchr(SENDMAIL_OPTIONS, option) : nullptr;
    return found && found[1] == ':';
}

bool is_sender_option(int option)
{
    return option == 'f' || option == 'r';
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

char* get_sender_option(int argc, const char* const* argv)
{
    const char* sender = nullptr;
    scan_options(
        argc, argv,
        [&](int option, char**) {
            if (is_sender_option(option))
                sender = optarg;
            return true;
        },
        [](char**) { return 0; });
    return sender ? strdup(sender) : nullptr;
}

char** remove_sender_options(int argc, const char* const* argv)
{
    // What becomes of each argument, by its pointer: dropped, or cut before
    // the sender option when other options share the argument ("-tfaddr").
    struct Change {
        const char* argument;
        size_t keep;  // 0: drop
    };
    Change* changes = static_cast<Change*>(std::calloc(static_cast<size_t>(argc) * 2 + 1, sizeof(Change)));
    if (!changes)
        return nullptr;
    int count = 0;
    const int scanned = scan_options(
        argc, argv,
        [&](int option, char** scratch) {
            if (!is_sender_option(option) || !optarg)
                return true;
            if (optarg == scratch[optind - 1] && optind >= 2 && optarg != scratch[optind - 2]) {
                // "-f value": the value is an argument of its own.
                changes[count++] = {optarg, 0};
                const char* holder = scratch[optind - 2];
                const size_t before = std::strlen(holder) - 1;
                changes[count++] = {holder, before > 1 ? before : 0};
            } else {
                // "-fvalue": optarg points into the holder right after the option letter.
                const char* holder = scratch[optind - 1];
                const size_t before = static_cast<size_t>(optarg - holder) - 1;
                changes[count++] = {holder, before > 1 ? before : 0};
            }
            return true;
        },
        [](char**) { return 0; });

    char** result = scanned == 0 ? new_argv(argc) : nullptr;
    int used = 0;
    for (int i = 0; result && i < argc; ++i) {
        const Change* change = nullptr;
        for (int c = 0; c < count; ++c) {
            if (changes[c].argument == argv[i])
                change = &changes[c];
        }
        if (change && change->keep == 0)
            continue;
        char* copy = change ? strndup(argv[i], change->keep) : strdup(argv[i]);
        if (!copy) {
            free_argv(result);
            result = nullptr;
            break;
        }
        result[used++] = copy;
    }
    std::free(changes);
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
    return scan_options(
        argc, argv,
        [&](int option, char** scratch) {
            switch (option) {
            case '?':
                log_hooks.log(LOG_ERR, takes_argument(optopt) ? msg::missingArgument : msg::unknownOption, optopt);
                return false;
            case 'q':
            case 'Q':
                if (optind < argc && scratch[optind][0] != '-')
                    ++optind;
                break;
            case 'o': {
                static const char* const valued[] = {"A",  "B", "Ma", "Maa", "Mai", "Mas", "Mi", "Mm",
                                                     "Mr", "Ms", "Mt", "P",   "r",   "s",   "X"};
                for (const char* name : valued) {
                    if (std::strcmp(optarg, name) == 0 && optind < argc) {
                        ++optind;
                        break;
                    }
                }
                break;
            }
            case 't':
                *from_headers = 1;
                break;
            }
            return true;
        },
        [&](char** scratch) {
            const int operands = argc - optind;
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
            for (int i = optind; i < argc; ++i) {
                if (!(grown[length] = strdup(scratch[i]))) {
                    log_hooks.log(LOG_ERR, msg::argvRecipientsNoMemory);
                    return -1;
                }
                grown[++length] = nullptr;
            }
            return length;
        });
}
