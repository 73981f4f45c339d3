// brenquill: a mail handler that refuses a message when every recipient's
// mailbox is over its Maildir++ quota: DEFER (452 4.2.2), or REJECT (552
// 5.2.2) in the context "permanent"; SKIP otherwise. It reads the message
// only to count it and never changes it. Exit status: 5 SKIP, 2 DEFER,
// 3 REJECT, 255 on any failure, which the handler runtime logs and passes
// over, so a broken check never blocks mail.
#include "brenquill_messages.h"
#include "quota_handler.h"
#include "runtime/log.h"
#include "runtime/standard_fds.h"

namespace bq = vantor::brenquill;
namespace msg = vantor::brenquill::msg;

int main(int argc, char* argv[])
{
    // postalias's pipes must never be taken for a standard stream.
    if (ensure_standard_fds() != 0)
        return bq::exitFailure;
    quota_handler_t handler;
    if (quota_handler_init(&handler, argc, argv) != 0) {
        log_hooks.log(LOG_ERR, "%s", msg::initFailed);
        return bq::exitFailure;
    }
    if (!caller_allowed())
        return bq::exitFailure;
    handler.message_size = stdin_size(0);
    if (!all_recipients_over_quota(&handler))
        return answer_skip();
    return answer_full(handler.context);
}
