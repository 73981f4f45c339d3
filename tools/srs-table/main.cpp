// srs-table: answers Postfix table lookups on standard input with the address
// an SRS address of this host stands for, on standard output. The secret
// comes from /var/lib/vantor/mail/srs/secret, made on first use. Exit
// status 0 at end of input, 1 when set-up fails or a request has no key.
#include <signal.h>

#include "runtime/log.h"
#include "runtime/standard_fds.h"
#include "srs_secret.h"
#include "srs_service.h"
#include "srs_table_messages.h"

namespace srs = vantor::srs_table;

int main()
{
    // Without 0, 1 and 2 the secret file could be opened as descriptor 1 and
    // receive the replies.
    if (ensure_standard_fds() != 0)
        return 1;
    // A client that goes away shows as a failed write, which ends the loop.
    signal(SIGPIPE, SIG_IGN);

    srs_codec_t* codec = srs_table_setup(srs::secretPath, srs::secretOwner);
    if (codec == nullptr)
        return 1;
    // From here on standard output is the table protocol: every report goes
    // to syslog only.
    log_init(nullptr, LOG_INFO, LOG_MAIL, LOG_PID, srs::logIdent);
    const int status = srs_table_serve(0, 1, codec);
    srs_table_free(codec);
    return status;
}
