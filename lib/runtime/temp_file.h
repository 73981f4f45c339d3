// A new file beside the one it is to replace, owned until it is published.
// Each step (create, owner, mode, sync, close, publish) is a call of its own
// that returns 0 or -1 with errno set, so every caller keeps its own message
// for the step that failed; nothing here reports or throws.
//
// Why a shared file is written this way and never rewritten in place:
// - The file is created exclusively (O_EXCL, O_NOFOLLOW) beside the target,
//   so a link or file planted under its name by whoever can write to the
//   folder is never opened, and the rename stays on one file system.
// - It starts with a private mode and gets its final owner and mode through
//   the descriptor before it has the target's name, so nobody sees the new
//   content with the wrong owner or reads it half written.
// - Its content is synced before the rename, so after a crash the target is
//   the old file or the whole new one, never an empty or short one.
// - It is removed on every path that does not publish it (errno is kept), so
//   a failure leaves the target as it was and nothing beside it.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "runtime/unique_fd.h"

namespace vantor {

class TempFile {
public:
    // What to do when the exact name is taken: an edit that was killed leaves
    // its file behind and removes it on the next run; other writers treat any
    // file there as someone else's and fail with EEXIST.
    enum class Leftover { remove, keep };
    static constexpr mode_t privateMode = 0600;
    struct UniqueName {};
    static constexpr UniqueName uniqueName{};
    struct Adopted {};
    static constexpr Adopted adopted{};

    // The file name in the folder open as dir (AT_FDCWD: name is a path).
    // dir must stay open while the object lives. mode is given to open(2),
    // so the umask applies.
    TempFile(int dir, std::string name, Leftover leftover, mode_t mode = privateMode);
    // prefix followed by six characters that make the name new (mkostemp),
    // mode 0600.
    TempFile(UniqueName, std::string prefix);
    // A file that is made already, by another program or by an interface
    // that hands out its descriptor and name: fd (-1 when it could not be
    // opened) and the name are taken over as if created here.
    TempFile(Adopted, int dir, std::string name, int fd);
    // Closes the file and removes it unless it was published; errno is kept.
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // False when creation failed (errno tells why), and once closed.
    bool isOpen() const { return fd_.isOpen() || stream_ != nullptr; }
    int fd() const;
    // The name as created (the path for the path form).
    const std::string& name() const { return name_; }

    // A stdio stream over the file for writers that want one; it then owns
    // the descriptor and close() closes it. Null with errno set on failure.
    FILE* stream();

    int setOwner(uid_t uid, gid_t gid);
    int setMode(mode_t mode);
    // Flushes the stream, if any, and syncs the content to disk.
    int sync();
    // Releases the descriptor whatever the result; the file stays until
    // published or destroyed.
    int close();

    // Renames the file over target (in the folder open as targetDir), which
    // then owns the content; the file is no longer removed.
    int publish(int targetDir, const char* target);
    int publish(const char* target);
    // Gives the content a second name without replacing anything there (a
    // taken target fails with EEXIST); this name is still removed.
    int link(const char* target);
    // Removes the file now, for a caller that is about to end the process.
    void discard();
    // Leaves the file under its own name for a caller that hands the name
    // on (a spool file); the descriptor, or -1 once closed or streamed, is
    // the caller's.
    int keep();

private:
    int dir_;
    std::string name_;
    UniqueFd fd_;
    FILE* stream_ = nullptr;
    bool created_ = false;
};

} // namespace vantor
