// The Maildir++ quota file "maildirsize": written when a mailbox's quota is
// set, read back (or the usage scanned) when a message is checked against it.
// Every function returns 1 for success and 0 for failure. The writer reports
// through print_error with status 0. The reader runs inside the quota handler,
// whose standard output is the message it passes on: it reports only a
// corrupted header, through the log hooks, and a scan notes an entry it skips
// on standard error alone. set_mbox_quota alone throws, for a domain or mail
// name that cannot be a path component, as the mailbox tree refuses one with
// the same texts before any quota is set. Paths are opened
// one directory at a time, following no link that popuser could have
// planted (mail/path_walk.h), and nothing inside a Maildir is reached through
// a link; the working directory is never changed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>

// Writes the maildirsize of the mailbox VANTOR_MAILNAMES_D/<domain>/<mailname>
// (both names lower-cased, the domain in its ASCII form) with the quota less
// the size of its @attachments tree; a negative quota means no limit.
// Throws std::invalid_argument "invalid domain name '<domain>'" or
// "invalid mail name '<mailname>'".
int set_mbox_quota(const char* domain, const char* mailname, long quota);

// Writes maildirsize in maildir, owned by popuser (failure when popuser does
// not exist): no limit for a negative quota, 1 byte for 0.
int set_maildir_quota(const char* maildir, long quota);

// Scans the usage of maildir and replaces its maildirsize atomically with the
// header of the two quotas and one usage line.
int write_maildirsize(const char* maildir, uid_t uid, gid_t gid, long byte_quota, int64_t count_quota);

// *newest = max(*newest, mtimes of folder/cur and folder/new).
int update_max_folder_mtime(const char* folder, time_t* newest);

// Adds the messages of one directory (a missing one is empty) to *bytes and
// *count, and its mtime to *newest.
int scan_maildir_dir(const char* dir, int64_t* bytes, int64_t* count, time_t* newest);
// scan_maildir_dir of folder/new, then folder/cur.
int scan_maildir_subfolder(const char* folder, int64_t* bytes, int64_t* count, time_t* newest);
// The usage of the Maildir that is the current directory: new, cur and every
// ".folder" with its new and cur.
int scan_maildir_usage(int64_t* bytes, int64_t* count, time_t* newest);

// One line of maildirsize without its newline: the quota header
// ("<bytes>S[,<count>C]") or a usage line ("<bytes> <count>").
int parse_maildirsize_numbers(const char* text, int64_t* first, int64_t* second, bool header);
// A rejected header leaves both quotas INT64_MAX.
int parse_maildirsize_header(const char* text, int64_t* byte_quota, int64_t* count_quota);

// Reads maildir's maildirsize; when it is missing or unreadable, scans the
// usage instead unless no_scan (then 0). Quotas not read are INT64_MAX; a
// quota of 0 means no limit.
int read_maildirsize(const char* maildir, bool no_scan, int64_t* used_bytes, int64_t* used_count, int64_t* byte_quota,
                     int64_t* count_quota);
// read_maildirsize with scanning allowed, quotas dropped.
int read_maildir_usage(const char* maildir, int64_t* used_bytes, int64_t* used_count);

// 1 when a message of these sizes would exceed a quota of maildir, 0 when it
// fits or maildirsize cannot be read (no scan: a check costs one small read).
int maildir_quota_exceeded(const char* maildir, long message_bytes, long message_count);
