// pelvarin: the POP3/IMAP server's post-login hook. It records in the
// poplock map that the client's address may relay mail as the logged-in
// mail name for POPLOCK_TIME minutes (20 by default), for the milter's
// POP-before-SMTP check. Exit status: 0 recorded; 1 POPAUTH missing or
// RELAYCLIENT set; 2 no usable client address or mail name; 3 not recorded.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pelvarin_messages.h"
#include "poplock_db.h"
#include "poplock_input.h"
#include "runtime/log.h"
#include "runtime/standard_fds.h"

namespace pv = vantor::pelvarin;
namespace msg = vantor::pelvarin::msg;

int main()
{
    // Without 0, 1 and 2 open, postmap's pipe could take one of them.
    if (ensure_standard_fds() != 0)
        return pv::exitNotRecorded;
    // Every message is a failure worth seeing where the hook was run, so
    // each goes to standard error as well as syslog.
    log_init(nullptr, LOG_INFO, LOG_MAIL, LOG_PERROR, pv::logIdent);

    if (getenv("POPAUTH") == nullptr || getenv("RELAYCLIENT") != nullptr)
        return pv::exitNotWanted;
    const char* remote = getenv("TCPREMOTEIP");
    if (remote == nullptr || (std::strchr(remote, '.') == nullptr && std::strchr(remote, ':') == nullptr)) {
        log_hooks.log(LOG_ERR, msg::noAddress);
        return pv::exitBadInput;
    }
    const char* mailname = getenv("AUTHENTICATED");
    if (mailname == nullptr || *mailname == '\0') {
        log_hooks.log(LOG_ERR, msg::noMailname);
        return pv::exitBadInput;
    }
    // The address is the record's key: text that is no address could only
    // make a key no client ever matches, or one that changes the record.
    char address[INET6_ADDRSTRLEN];
    if (!poplock_client_address(remote, address, sizeof address)) {
        log_hooks.log(LOG_ERR, msg::badAddress, remote);
        return pv::exitBadInput;
    }
    if (!poplock_mailname_ok(mailname)) {
        log_hooks.log(LOG_ERR, msg::badMailname, mailname);
        return pv::exitBadInput;
    }

    unsigned minutes = pv::defaultMinutes;
    if (!parse_minutes(getenv("POPLOCK_TIME"), &minutes))
        minutes = pv::defaultMinutes;
    // 64 bits: the largest lifetime, 2^32 - 1 minutes, overflows 32.
    const int64_t deadline = static_cast<int64_t>(time(nullptr)) + static_cast<int64_t>(minutes) * 60;
    if (poplockdb_write(address, deadline, mailname) != 0) {
        log_hooks.log(LOG_ERR, msg::notRecorded, mailname, address);
        return pv::exitNotRecorded;
    }
    return pv::exitRecorded;
}
