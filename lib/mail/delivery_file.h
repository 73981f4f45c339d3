// Mailbox delivery files (.qmail), the host-wide default delivery line and
// the detection of the local delivery agent. The plain functions report
// (print_error with status 0, or the log hook) and return 0 or -1; the
// wrappers in vantor::mail throw vantor::SystemError instead.
#pragma once

#include <cstddef>
#include <string>

inline constexpr char DEFAULT_DELIVERY_PATH[] = "/var/qmail/mailnames/.default_delivery";
inline constexpr char DELIVERQUOTA_PATH[] = "/usr/bin/deliverquota";
inline constexpr char DOVECOT_LDA_PATH[] = "/usr/lib/dovecot/dovecot-lda";

// 0 for deliverquota, 1 for dovecot-lda, -1 when neither is usable. A
// successful detection is kept for the rest of the process.
int get_imap_server_type();

// Root "/" domain (ASCII form) "/" mailname [+ "/.qmail"], with the domain
// and mail name lower-cased. 0, or -1 for an invalid name or a short buffer.
int mailname_home_path(char* buffer, size_t size, const char* mailname, const char* domain);
int qmail_file_path(char* buffer, size_t size, const char* mailname, const char* domain);

// Every edit below replaces the file by a new one renamed into place while
// the file's lock file is held, and never follows a symbolic link that the
// mailbox owner could have planted.

// Removes the old delivery lines; the file keeps its owner and mode.
int qmail_remove_old_delivery(const char* path);

// The first line of the default delivery file, newline included, in *line
// (free with free()).
int read_default_delivery(char** line);
// The default delivery file holds line alone, owned by popuser, mode 0600.
int write_default_delivery(const char* line);

// The old delivery lines replaced by the default one.
int qmail_set_default_delivery(const char* path);
int qmail_set_default_delivery_for(const char* mailname, const char* domain);
// The old delivery lines removed, the file given to popuser.
int qmail_remove_delivery(const char* path);
int qmail_remove_delivery_for(const char* mailname, const char* domain);
// The file holds "| true" alone: mail to the mailbox is discarded.
int qmail_write_true(const char* path);
// The forward "&" address, once, as the last line.
int qmail_add_forward(const char* path, const char* address);
int qmail_add_forward_for(const char* mailname, const char* domain, const char* address);
int qmail_remove_forward(const char* path, const char* address);
int qmail_remove_forward_for(const char* mailname, const char* domain, const char* address);

namespace vantor::mail {

// SystemError "unable to modify <path>" with the errno of the failure (an
// ExSystemError for the errno values that throwSystemError singles out).
void addQmailForward(const std::string& path, const std::string& address);
void removeQmailForward(const std::string& path, const std::string& address);
void setQmailDefaultDelivery(const std::string& path);
void removeQmailDeliveryStrings(const std::string& path);
void writeQmailTrue(const std::string& path);

} // namespace vantor::mail
