// The texts that the lock files and the file utilities report, kept in one
// place so that code and tests agree on every byte. Most are printf formats
// whose last argument is strerror(errno).
#pragma once

namespace vantor::file_msg {

// Lock files.
inline constexpr char lockOpen[] = "Unable to open file \"%s\": %s.";
// These two are plain prefixes with no format directives; the name is appended after them.
inline constexpr char lockUnsafeDir[] = "unsafe lock directory "; // and the directory
inline constexpr char lockForeign[] = "refusing a lock file that root did not make: "; // and the file
// Takes the file name and then strerror, and ends its own line.
inline constexpr char lockClose[] = "An error occured during closing '%s' file: %s\n";
// Has no arguments.
inline constexpr char lockFailed[] = "lock() failed";
inline constexpr char lockBusy[] = ") failed: file is already locked"; // after "lock(" and the path

// copy_file_atomic, through the log hook at LOG_ERR.
inline constexpr char atomicSourceOpen[] = "copy_file_atomic(): source %s open failed: %s";
// Its one argument is strerror(ENOENT)'s counterpart for memory, strerror(ENOMEM), since it is
// logged after a std::bad_alloc.
inline constexpr char atomicNameAlloc[] = "copy_file_atomic(): allocation of temporary file name failed: %s";
inline constexpr char atomicMkstemp[] = "copy_file_atomic(): mkstemp failed: %s";
// Chosen by fill_temp when write_fd_to_fd fails, as are the fchown, fchmod and fsync texts below
// for their steps; each takes only strerror(errno).
inline constexpr char atomicCopy[] = "copy_file_atomic(): write_fd_to_fd failed: %s";
inline constexpr char atomicFchown[] = "copy_file_atomic(): fchown failed: %s";
inline constexpr char atomicFchmod[] = "copy_file_atomic(): fchmod failed: %s";
inline constexpr char atomicFsync[] = "copy_file_atomic(): fsync failed: %s";
inline constexpr char atomicClose[] = "copy_file_atomic(): close failed: %s";
// Takes three arguments in order: the temporary name, the destination and strerror.
inline constexpr char atomicRename[] = "copy_file_atomic(): rename %s to %s failed: %s";

// copy_file_locked.
inline constexpr char lockedLock[] = "Error occurred while locking the file %s\n";
// Takes only the path and carries no error text.
inline constexpr char lockedUnlock[] = "Error occurred while unlocking the file %s\n";
// The only copy_file_locked text that goes through the log hook; the others go to print_error with
// status 0.
inline constexpr char lockedStat[] = "Unable to get info for file '%s': %s"; // LOG_ERR
// Used when write_all fails, while the text below is used when read fails; both take src, dst and
// strerror.
inline constexpr char lockedWrite[] = "Unable to copy file %s to %s: %s\n";
inline constexpr char lockedRead[] = "Error while copying file %s to %s: %s";

// Shared by several utilities.
inline constexpr char openFile[] = "Unable to open file %s: %s";
// Used by file_str when opening the path or the temporary file fails.
inline constexpr char openFileLine[] = "Unable to open file %s: %s\n";
// Also reported when reading the old file fails, not only when closing it.
inline constexpr char closeFileLine[] = "Unable to close file %s: %s\n";

// file_str.
inline constexpr char strLock[] = "Error occurred while locking the file %s: %s\n";
// Returned as file_str's result even when the edit itself succeeded.
inline constexpr char strUnlock[] = "Error occurred while unlocking the file %s: %s\n";
inline constexpr char strStat[] = "file_str: Unable to stat file %s: %s\n";
// Used both when writing the new lines fails and when syncing the temporary file fails; the name
// is the path or the temporary name.
inline constexpr char strWriteData[] = "Unable to write data into file %s: %s\n";
// Used when a line of the old file cannot be copied behind the prepended lines into the temporary
// file.
inline constexpr char strFputs[] = "Unable to fputs to file %s: %s\n";
// Passed as the rename format by the prepend edit, while the text below is passed by the removing
// edits; both get the temporary name.
inline constexpr char strRenamePrepend[] = "Unable to rename file %s: %s\n";
inline constexpr char strRenameFilter[] = "Error while rename file %s: %s\n";
// Takes only the path, and is reported with status 1 when a kept line cannot be written.
inline constexpr char strWriteLine[] = "cannot write a line to %s.tmp";
// These two are reported by restore_owner, but a failure does not fail the edit.
inline constexpr char strChown[] = "file_str: ERROR: Unable to chown file %s: %s";
inline constexpr char strChmod[] = "file_str: ERROR: Unable to chmod file %s: %s";

// Owner, mode and small file utilities.
inline constexpr char chownLog[] = "ERROR: unable to chown %s: %s\n";
inline constexpr char chmodLog[] = "ERROR: unable to chmod %s: %s\n";
// Takes one argument, the user name, and no error text.
inline constexpr char userNotFound[] = "user %s not found";
inline constexpr char mkdirFailed[] = "ERROR: Unable to mkdir %s: %s\n";
inline constexpr char mkdirChown[] = "ERROR: Unable to chown %s: %s\n";
inline constexpr char mkdirChmod[] = "ERROR: Unable to chmod %s: %s\n";
inline constexpr char mkdirPCreate[] = "Cannot create directory %s: %s";
inline constexpr char mkdirPChown[] = "Cannot chown %s: %s";
// Takes one argument and no strerror.
inline constexpr char renameTargetExists[] = "Directory rename error: target directory %s already exists.\n";
inline constexpr char renameFailed[] = "Remaming %s to %s failed: %s\n";
inline constexpr char truncateFailed[] = "Unable to truncate or create file %s: %s";
inline constexpr char createFailed[] = "Unable to create file %s: %s";
inline constexpr char fcloseFailed[] = "Unable to close the file: %s\n";
inline constexpr char readLineFailed[] = "Unable to read line from file: %s\n";
// Has no arguments.
inline constexpr char bufferTooShort[] = "The buffer too short\n";

// Tree walkers.
inline constexpr char entryMissing[] = "Directory entry %s doesn't exist: %s\n";
// Like most of these walker texts, takes the entry and then strerror, and ends its own line.
inline constexpr char entryStat[] = "Unable to get entry %s: %s\n";
inline constexpr char dirOpen[] = "Unable to open dir %s: %s\n";
inline constexpr char dirClose[] = "Unable to close dir %s: %s\n";
inline constexpr char walkStat[] = "Unable to check directory entry %s: %s\n";
inline constexpr char walkChown[] = "Unable to chown directory entry %s: %s\n";
inline constexpr char dirChown[] = "Unable to chown dir %s: %s\n";
inline constexpr char topChmod[] = "Unable to chmod entry %s: %s\n";
inline constexpr char walkChmod[] = "Unable to chmod directory entry %s: %s\n";
inline constexpr char dirChmod[] = "Unable to chmod dir %s: %s\n";
inline constexpr char topUnlink[] = "Unable to unlink entry %s: %s\n";
inline constexpr char walkUnlink[] = "Unable to unlink directory entry %s: %s\n";
// Takes the directory and then strerror.
inline constexpr char dirRemove[] = "Unable to remove dir %s: %s\n";

} // namespace vantor::file_msg
