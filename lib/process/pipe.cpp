// Pipeline runner: launches the children with SIGCHLD blocked until each is
// registered with the catcher, then one poll loop feeds standard input,
// collects output in chunks of at most 1024 bytes per descriptor and pass,
// and wakes on the catcher's exit announcements. poll, not select, so that
// descriptors above 1024 work. A reader that goes away ends the feeding
// (EPIPE), not the run; any exception ends and reaps the children first.
#include "process/pipe.h"

#include "process/pipe_messages.h"
#include "process/process_set_catcher.h"
#include "runtime/errno_keeper.h"
#include "runtime/exceptions.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace vantor::process {

// One output stream being collected; sink null drops the bytes.
struct OutputReader {
    FdHolder* fd;
    const Sink* sink;
};

namespace {

// How long the children of a failed run get to end once their pipes are
// closed, before they are killed.
constexpr std::chrono::seconds exitGrace{5};

int sigprocmaskRetrying(int how, const sigset_t* set, sigset_t* old)
{
    int rc;
    do
        rc = ::sigprocmask(how, set, old);
    while (rc < 0 && errno == EINTR);
    return rc;
}

// SIGCHLD blocked from before the first fork until every child is in the
// catcher's table, so that no exit is reaped before its pid is known.
class SigchldBlock {
public:
    SigchldBlock()
    {
        sigset_t mask;
        if (sigprocmaskRetrying(SIG_BLOCK, nullptr, &mask) < 0)
            throw SystemError(msg::getSigprocmask, errno);
        if (::sigaddset(&mask, SIGCHLD) < 0)
            throw SystemError(msg::sigaddset, errno);
        if (sigprocmaskRetrying(SIG_SETMASK, &mask, &previous_) < 0)
            throw SystemError(msg::setSigprocmask, errno);
    }
    ~SigchldBlock()
    {
        if (restored_)
            return;
        vantor::ErrnoKeeper keep;
        sigprocmaskRetrying(SIG_SETMASK, &previous_, nullptr);
    }
    SigchldBlock(const SigchldBlock&) = delete;
    SigchldBlock& operator=(const SigchldBlock&) = delete;

    void restore()
    {
        restored_ = true;
        if (sigprocmaskRetrying(SIG_SETMASK, &previous_, nullptr) < 0)
            throw SystemError(msg::restoreSigprocmask, errno);
    }
    const sigset_t& previous() const { return previous_; }

private:
    sigset_t previous_;
    bool restored_ = false;
};

// A child that stops reading must show up as EPIPE on our write, not end
// this process; the children get SIGPIPE back at its default before exec.
class SigpipeIgnored {
public:
    SigpipeIgnored()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &previous_);
    }
    ~SigpipeIgnored() { ::sigaction(SIGPIPE, &previous_, nullptr); }
    SigpipeIgnored(const SigpipeIgnored&) = delete;
    SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

private:
    struct sigaction previous_ {};
};

void setNonBlocking(int fd)
{
    int rc;
    do
        rc = ::fcntl(fd, F_SETFL, O_NONBLOCK);
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
        throw SystemError(msg::fcntl, errno);
}

// Reads one chunk; false when there was nothing (end of file closes the reader).
bool readChunk(OutputReader& reader)
{
    char buffer[1024];
    for (;;) {
        ssize_t n = ::read(reader.fd->get(), buffer, sizeof buffer);
        if (n > 0) {
            if (reader.sink != nullptr)
                (*reader.sink)(std::vector<char>(buffer, buffer + n));
            return true;
        }
        if (n == 0) {
            reader.fd->closeQuietly();
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return false;
        throw SystemError(msg::read, errno);
    }
}

// Standard input of the first child, fed from the source chunk by chunk.
class Feeder {
public:
    Feeder(FdHolder& input, const Source& source) : input_(input), source_(source) {}

    bool active() const { return active_; }
    void start()
    {
        setNonBlocking(input_.get());
        active_ = true;
    }
    void stop()
    {
        active_ = false;
        input_.closeQuietly();
    }

    // Asks the source for more when the last chunk is written; true while
    // bytes are waiting for the descriptor to become writable.
    bool prepare()
    {
        if (!active_)
            return false;
        if (written_ == chunk_.size() && more_) {
            chunk_.clear();
            more_ = source_(chunk_);
            written_ = 0;
        }
        if (written_ < chunk_.size())
            return true;
        if (!more_)
            stop();
        return false;
    }

    void write()
    {
        // A pipe with room for fewer bytes than asked refuses a small write
        // whole, so the length is halved until it fits.
        std::size_t length = chunk_.size() - written_;
        for (;;) {
            ssize_t n = ::write(input_.get(), chunk_.data() + written_, length);
            if (n > 0) {
                written_ += static_cast<std::size_t>(n);
                return;
            }
            if (n == 0 || errno == EPIPE) {
                // The child no longer reads: its status and output still count.
                stop();
                return;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN && (length /= 2) > 0)
                continue;
            throw SystemError(msg::write, errno);
        }
    }

    int fd() const { return input_.get(); }

private:
    FdHolder& input_;
    const Source& source_;
    bool active_ = false;
    std::vector<char> chunk_;
    std::size_t written_ = 0;
    bool more_ = true;
};

} // namespace

Process::Process(const std::string& program, const std::string& arg1, const std::string& arg2, const std::string& arg3,
                 const std::string& arg4, const std::string& arg5, const std::string& arg6, const std::string& arg7,
                 const std::string& arg8, const std::string& arg9)
{
    args.reserve(10);
    args.push_back(program);
    for (const std::string* arg : {&arg1, &arg2, &arg3, &arg4, &arg5, &arg6, &arg7, &arg8, &arg9}) {
        if (arg->empty())
            break;
        args.push_back(*arg);
    }
}

Pipe::Pipe(const Process& first) : processes{first}
{
}

Pipe::~Pipe() = default;

void Pipe::applyDefaults()
{
    for (Process& process : processes) {
        if (!workingDirectory.empty() && process.workingDirectory.empty())
            process.workingDirectory = workingDirectory;
        if (environment != nullptr && process.environment == nullptr)
            process.environment = environment;
        if (closeOtherDescriptors)
            process.closeOtherDescriptors = true;
        if (!childSetup.empty() && process.childSetup.empty())
            process.childSetup = childSetup;
        if (stderrCode != FdUnset && process.stderrCode == FdUnset) {
            process.stderrCode = stderrCode;
            process.stderrSink = stderrSink;
        }
        if (!exitCallback.empty() && process.exitCallback.empty())
            process.exitCallback = exitCallback;
    }
}

int Pipe::run()
{
    if (!statuses.empty())
        throw std::logic_error(msg::alreadyLaunched);
    if (processes.empty())
        throw std::logic_error(msg::noProcesses);
    applyDefaults();
    const int in = stdinCode == FdUnset ? FdInherit : stdinCode;
    const int out = stdoutCode == FdUnset ? FdInherit : stdoutCode;

    SigpipeIgnored sigpipe;
    ProcessSetCatcher catcher;
    Children children(processes.size());
    try {
        launch(children, catcher, in, out);
        int status = supervise(children, catcher, in, out);
        for (auto child = children.rbegin(); child != children.rend(); ++child)
            (*child)->close();
        catcher.uninstall(false);
        return status;
    } catch (...) {
        // Closing every pipe first lets most children finish on their own.
        children.clear();
        catcher.reapAll(exitGrace);
        throw;
    }
}

void Pipe::launch(Children& children, ProcessSetCatcher& catcher, int stdinCode, int stdoutCode)
{
    SigchldBlock block;
    catcher.install();
    const std::size_t n = processes.size();
    for (std::size_t i = 0; i < n; ++i) {
        Process& process = processes[i];
        const std::string& program = process.path.empty() ? process.args.at(0) : process.path;
        const bool searchPath = program.empty() || (program[0] != '/' && program[0] != '.');
        std::vector<char*> argv;
        argv.reserve(process.args.size() + 1);
        for (std::string& arg : process.args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        const int in = i == 0 ? stdinCode : children[i - 1]->stdoutReadEnd().get();
        const int out = i + 1 == n ? stdoutCode : FdCallback;
        const int err = process.stderrCode == FdUnset ? FdInherit : process.stderrCode;
        children[i] = std::make_unique<ChildProcess>();
        children[i]->spawn(argv.data(), program.c_str(),
                           process.workingDirectory.empty() ? nullptr : process.workingDirectory.c_str(),
                           process.environment, process.closeOtherDescriptors, searchPath, process.childSetup, in, out,
                           err, &block.previous());
        // In the table before its exec outcome is known, so that a child
        // which failed is reaped along with the rest should the run end here.
        catcher.add(children[i]->pid());
        if (i > 0)
            children[i - 1]->stdoutReadEnd().close();
        children[i]->waitExec();
        statuses.push_back({false, -1});
    }
    block.restore();
}

int Pipe::supervise(Children& children, ProcessSetCatcher& catcher, int stdinCode, int stdoutCode)
{
    const std::size_t n = processes.size();
    Feeder feeder(children.front()->stdinWriteEnd(), stdinSource);
    if (stdinCode == FdCallback) {
        if (stdinSource.empty())
            feeder.stop();
        else
            feeder.start();
    }

    std::vector<OutputReader> readers;
    auto addReader = [&readers](FdHolder& fd, const Sink& sink) {
        setNonBlocking(fd.get());
        readers.push_back({&fd, sink.empty() ? nullptr : &sink});
    };
    if (stdoutCode == FdCallback)
        addReader(children.back()->stdoutReadEnd(), stdoutSink);
    for (std::size_t i = 0; i < n; ++i)
        if (processes[i].stderrCode == FdCallback)
            addReader(children[i]->stderrReadEnd(), processes[i].stderrSink);

    std::size_t finished = 0;
    std::vector<struct pollfd> watched;
    while (finished < n) {
        const bool writing = feeder.prepare();
        watched.clear();
        watched.push_back({catcher.controlFd(), POLLIN, 0});
        if (writing)
            watched.push_back({feeder.fd(), POLLOUT, 0});
        for (const OutputReader& reader : readers)
            watched.push_back({reader.fd->get(), POLLIN, 0}); // a closed one is -1, which poll skips
        while (::poll(watched.data(), watched.size(), -1) < 0)
            if (errno != EINTR)
                throw SystemError(msg::select, errno); // the text callers know for this failure

        auto event = watched.begin();
        if ((event++)->revents != 0) {
            catcher.drain();
            // A process counts once, in the pass in which its status becomes final.
            for (std::size_t i = 0; i < n; ++i) {
                ProcessStatus& status = statuses[i];
                if (status.done && ProcessSetCatcher::isFinal(status.status))
                    continue;
                ProcessSetCatcher::Exit exit = catcher.find(children[i]->pid());
                if (exit.done)
                    status = {true, exit.status};
                if (!status.done || !ProcessSetCatcher::isFinal(status.status))
                    continue;
                if (i == 0) {
                    if (!processes[0].exitCallback.empty())
                        processes[0].exitCallback(0);
                    ++finished;
                    if (feeder.active())
                        feeder.stop();
                } else {
                    ++finished;
                    if (!processes[i].exitCallback.empty())
                        processes[i].exitCallback(i);
                }
            }
        }
        if (writing && (event++)->revents != 0 && feeder.active())
            feeder.write();
        for (OutputReader& reader : readers)
            if ((event++)->revents != 0 && reader.fd->isOpen())
                readChunk(reader);
    }

    // Every child has ended: what is left in the pipes is read to the end.
    // Output of a descendant still holding a pipe is lost. This runner's
    // callers rely on a run ending with its children, so it keeps this end
    // rather than the one rule of the other runners (AfterExit,
    // pipe_exchange.h).
    for (OutputReader& reader : readers)
        while (reader.fd->isOpen())
            if (!readChunk(reader))
                reader.fd->closeQuietly();
    return statuses.back().status;
}

void appendChunk(std::string& text, const std::vector<char>& chunk)
{
    text.append(chunk.begin(), chunk.end());
}

Sink collectOutput(std::string& text)
{
    return [&text](const std::vector<char>& chunk) { appendChunk(text, chunk); };
}

} // namespace vantor::process
