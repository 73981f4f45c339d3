// main.cf parameters through postconf: one postconf child per call, run by
// the pipeline runner with its standard error collected for the verdict;
// config_directory is asked once per process. Changes hold the lock file of
// the main.cf path while postconf runs; the list edits hold it from their
// read to their write. A removal first looks whether main.cf holds the name
// at all, so that removing nothing leaves the file untouched.
#include "postfix-server/postfix-control/main_cf.h"

#include "mail/map_store.h"
#include "process/fd_holder.h"
#include "process/pipe.h"
#include "runtime/lock_file.h"
#include "runtime/stream_io.h"

#include <boost/format.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::mail::postfix {

namespace {

constexpr std::string_view whiteSpace = " \t\n\r\f\v";

// postconf with exactly these arguments: an empty one stays an argument
// instead of ending the list, as the Process constructor would make it.
class PostconfRun : public process::Pipe {
public:
    explicit PostconfRun(std::vector<std::string> args) : Pipe(process::Process(postconfPath))
    {
        args.insert(args.begin(), postconfPath);
        processes.front().args = std::move(args);
        stderrCode = process::FdCallback;
        stderrSink = process::collectOutput(errors);
    }
    PostconfRun(const PostconfRun&) = delete;
    PostconfRun& operator=(const PostconfRun&) = delete;

    std::string errors;
};

// Postfix names its parameters with letters, digits and '_' only. Anything
// else could end the name early ('='), start another line, or, with a
// leading '-', be taken by postconf for an option.
void checkName(const std::string& name)
{
    const auto nameChar = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    if (name.empty() || !std::all_of(name.begin(), name.end(), nameChar))
        throw std::invalid_argument((boost::format(msg::invalidParameterName) % name).str());
}

// A line feed would add a line of the caller's choosing to main.cf; a NUL
// would silently cut the value where exec ends the argument.
bool holdsLineBreakOrNul(const std::string& text)
{
    return text.find_first_of(std::string_view("\n\0", 2)) != std::string::npos;
}

void checkValue(const std::string& name, const std::string& value)
{
    if (holdsLineBreakOrNul(value))
        throw std::invalid_argument((boost::format(msg::invalidParameterValue) % name).str());
}

void checkArgument(const std::string& argument)
{
    if (argument.empty() || argument.front() == '-' || holdsLineBreakOrNul(argument))
        throw std::invalid_argument((boost::format(msg::invalidPostconfArgument) % argument).str());
}

// One change; the caller holds the lock. Standard input and output stay the
// caller's.
void runChange(const std::string& option, const std::string& argument)
{
    PostconfRun postconf({option, argument});
    checkPostfixToolStatus(postconf.run(), postconf.errors);
}

void setParameterLocked(const std::string& name, const std::string& value)
{
    checkName(name);
    checkValue(name, value);
    runChange("-e", name + "=" + value);
}

// Whether main.cf's text holds name anywhere: in a comment or a longer name
// also counts, and so does a file that cannot be read, which is left to
// postconf to report. postconf -X rewrites main.cf even when it removes
// nothing, and every Postfix tool that reads a main.cf changed within the
// last two seconds (postmap, postconf's queries, postfix reload) reads it
// again and again until it has aged that long.
bool mayMention(const std::string& mainCf, const std::string& name)
{
    // Non-blocking, so that a fifo in the file's place fails the type test
    // instead of waiting for a writer.
    const process::FdHolder fd(::open(mainCf.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    std::string text;
    return read_all(fd.get(), text) != 0 || text.find(name) != std::string::npos;
}

struct QueryResult {
    std::string out;
    std::string errors;
};

QueryResult runQuery(std::vector<std::string> args)
{
    QueryResult result;
    PostconfRun postconf(std::move(args));
    postconf.stdoutCode = process::FdCallback;
    postconf.stdoutSink = process::collectOutput(result.out);
    checkPostfixToolStatus(postconf.run(), postconf.errors);
    result.errors = std::move(postconf.errors);
    return result;
}

std::string trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(whiteSpace);
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(whiteSpace);
    return std::string(text.substr(first, last - first + 1));
}

// Every separator ends a piece, so neighbouring separators leave empty ones.
std::deque<std::string> splitAll(const std::string& text, std::string_view separators)
{
    std::deque<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find_first_of(separators, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return pieces;
        start = end + 1;
    }
}

std::string joined(const std::deque<std::string>& list)
{
    std::string text;
    bool first = true;
    for (const std::string& element : list) {
        if (!first)
            text += ", ";
        text += element;
        first = false;
    }
    return text;
}

std::string currentValue(const std::string& name)
{
    return getMainCfParameter(name, false, false);
}

std::deque<std::string> currentList(const std::string& name)
{
    return splitAll(currentValue(name), " \t,");
}

} // namespace

void runPostconf(const std::string& mainCf, const std::string& option, const std::string& argument)
{
    checkArgument(argument);
    FileLock lock(mainCf, 0, 0);
    runChange(option, argument);
}

void setMainCfParameter(const std::string& mainCf, const std::string& name, const std::string& value)
{
    checkName(name);
    checkValue(name, value);
    runPostconf(mainCf, "-e", name + "=" + value);
}

void removeMainCfParameter(const std::string& mainCf, const std::string& name)
{
    checkName(name);
    FileLock lock(mainCf, 0, 0);
    if (mayMention(mainCf, name))
        runChange("-X", name);
}

void setMainCfListParameter(const std::string& mainCf, const std::string& name, const std::deque<std::string>& list)
{
    setMainCfParameter(mainCf, name, joined(list));
}

bool isMainCfParameterSet(const std::string& name)
{
    checkName(name);
    const QueryResult result = runQuery({"-n", name});
    if (!result.out.empty())
        return true;
    if (isHarmlessPostfixOutput(result.errors, false))
        return false;
    throw PostfixConfigurationError(result.errors);
}

bool isKnownMainCfParameter(const std::string& name)
{
    checkName(name);
    return !runQuery({"-d", name}).out.empty();
}

std::string getMainCfParameter(const std::string& name, bool defaultValue, bool expand)
{
    checkName(name);
    std::vector<std::string> args{"-h"};
    if (defaultValue)
        args.push_back("-d");
    if (expand)
        args.push_back("-x");
    args.push_back(name);
    const QueryResult result = runQuery(std::move(args));
    if (result.out.empty() && !isHarmlessPostfixOutput(result.errors, false))
        throw PostfixConfigurationError(result.errors);
    return trimmed(result.out);
}

std::string configDirectory()
{
    static std::mutex guard;
    static std::string kept;
    const std::lock_guard<std::mutex> lock(guard);
    if (kept.empty())
        kept = getMainCfParameter("config_directory", false, false);
    return kept;
}

bool isValidHostname(const std::string& name)
{
    if (name.empty() || name.size() > 255)
        return false;
    std::size_t label = 0; // length of the label so far
    bool numeric = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool last = i + 1 == name.size();
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
            numeric = false;
        } else if (c >= '0' && c <= '9') {
        } else if (c == '.') {
            if (label == 0 || last)
                return false;
            label = 0;
            continue;
        } else if (c == '-') {
            numeric = false;
            if (label == 0 || last || name[i + 1] == '.')
                return false;
        } else {
            return false;
        }
        if (++label > 63)
            return false;
    }
    // An all-numeric name would be taken for an address.
    return !numeric;
}

std::string findMainCfPath()
{
    std::string directory;
    try {
        directory = configDirectory();
    } catch (const PostfixConfigurationError&) {
        directory = getMainCfParameter("config_directory", true, false);
    }
    if (directory.empty())
        throw PostfixConfigurationError(msg::noConfigDirectory);
    return directory + "/main.cf";
}

const std::string& mainCfPath()
{
    // A failed first computation leaves nothing behind: the next call tries again.
    static const std::string path = findMainCfPath();
    return path;
}

void getMainCfListParameter(const std::string& name, std::deque<std::string>& out)
{
    out = currentList(name);
}

void addMainCfListElement(const std::string& mainCf, const std::string& name, const std::string& element)
{
    checkName(name);
    checkValue(name, element);
    FileLock lock(mainCf, 0, 0);
    const std::string value = currentValue(name);
    const std::deque<std::string> pieces = splitAll(value, " \t,");
    if (std::find(pieces.begin(), pieces.end(), element) != pieces.end()) {
        if (name == "mynetworks")
            setParameterLocked(name, value);
        return;
    }
    setParameterLocked(name, value.empty() ? element : value + ", " + element);
}

void addMainCfListPair(const std::string& mainCf, const std::string& name, const std::string& first,
                       const std::string& second)
{
    MainCfListPair pair{first, second, false, false};
    addMainCfListPair(mainCf, name, pair);
}

void addMainCfListPair(const std::string& mainCf, const std::string& name, MainCfListPair& pair)
{
    checkName(name);
    const std::string entry = pair.first + " " + pair.second;
    checkValue(name, entry);
    FileLock lock(mainCf, 0, 0);
    const std::string value = currentValue(name);
    std::deque<std::string> pieces;
    if (!value.empty()) {
        const std::string wanted = trimmed(entry);
        for (const std::string& piece : splitAll(value, ",")) {
            std::string kept = trimmed(piece);
            if (kept.empty())
                continue;
            if (kept == wanted)
                pair.found = true;
            pieces.push_back(std::move(kept));
        }
    }
    if (!pair.found) {
        pieces.push_back(entry);
        pair.changed = true;
    }
    if (pair.changed)
        setParameterLocked(name, joined(pieces));
}

void removeMainCfListElement(const std::string& mainCf, const std::string& name, const std::string& element)
{
    checkName(name);
    FileLock lock(mainCf, 0, 0);
    std::deque<std::string> kept;
    bool dropped = false;
    for (std::string& piece : currentList(name)) {
        if (piece.empty())
            continue;
        if (piece == element)
            dropped = true;
        else
            kept.push_back(std::move(piece));
    }
    if (dropped)
        setParameterLocked(name, joined(kept));
}

} // namespace vantor::mail::postfix
