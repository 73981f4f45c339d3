// Variadic argument lists turned into argument vectors. A malloc failure is
// fatal "malloc() failed: %s"; an over-long list for a fixed vector is
// reported and refused.
#include "postfix-server/proc-exec/proc_argv.h"

#include "postfix-server/proc-exec/proc_messages.h"
#include "runtime/log.h"

#include <cerrno>
#include <cstring>

namespace vantor::proc_argv {

MallocArgv from_list(va_list args)
{
    va_list counting;
    va_copy(counting, args);
    std::size_t count = 0;
    while (va_arg(counting, char*) != nullptr)
        ++count;
    va_end(counting);

    MallocArgv vector(static_cast<char**>(std::malloc((count + 1) * sizeof(char*))));
    if (!vector)
        print_error(1, proc_msg::mallocFailed, std::strerror(errno));
    for (std::size_t i = 0; i < count; ++i)
        vector[i] = va_arg(args, char*);
    vector[count] = nullptr;
    return vector;
}

bool with_path(BoundedArgv& vector, const char* path, va_list args)
{
    vector[0] = const_cast<char*>(path);
    int count = 1;
    while (char* arg = va_arg(args, char*)) {
        // Dropping the rest would run a different command than asked for.
        if (count > kMaxArguments) {
            errno = 0;
            print_error(0, proc_msg::tooManyArguments, path, kMaxArguments);
            return false;
        }
        vector[count++] = arg;
    }
    vector[count] = nullptr;
    return true;
}

} // namespace vantor::proc_argv
