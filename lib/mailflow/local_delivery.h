// Local delivery of a message file into a mailbox folder through the
// installed delivery agent: deliverquota into the Maildir path, or
// dovecot-lda by address. Results are the agent's exit code (0 delivered) or
// -1; failures are logged at LOG_ERR, a failed delivery once more at LOG_INFO.
// An agent that cannot be forked is such a failure, never the end of the
// process; one that was forked but cannot be executed says so on standard
// error and counts as exit code 255.
#pragma once

// Delivers the file at path to address ("mailname@domain") into folder: null,
// "" or "INBOX" for the inbox, else a Maildir++ folder such as ".Sent".
int deliver_local(const char* path, const char* address, const char* folder);
// The same for a message already open on fd, read from its start; path only
// names it in the messages.
int deliver_local_fd(int fd, const char* path, const char* address, const char* folder);

// The agents themselves, fed the message on fd from its current offset.
int deliver_deliverquota(int fd, const char* address, const char* folder);
int deliver_dovecot_lda(int fd, const char* address, const char* folder);
