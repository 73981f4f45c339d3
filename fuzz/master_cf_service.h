// Comparing two master.cf services as the grammar reads them, for the
// targets that write a service out and read it back.
#pragma once

#include "transport/master_cf_model.h"

#include <string>

namespace fuzz {

inline char flagText(boost::logic::tribool flag)
{
    return flag ? 'y' : !flag ? 'n' : '-';
}

// A word may hold blanks ("-o name=value") that the grammar reads as two
// words: commands compare as the text they make on the line.
inline std::string commandText(const vantor::mail::postfix::MasterCfModule& service)
{
    std::string text;
    for (const std::string& word : service.command)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// How a number beyond 2147483647 reads is left open: one that lands on -1
// is written as "-", which has no "?" after it.
inline bool sameService(const vantor::mail::postfix::MasterCfModule& a, const vantor::mail::postfix::MasterCfModule& b)
{
    return a.name == b.name && a.type == b.type && flagText(a.priv) == flagText(b.priv) &&
           flagText(a.unpriv) == flagText(b.unpriv) && flagText(a.chroot) == flagText(b.chroot) &&
           a.wakeup == b.wakeup && (a.wakeupFlag == b.wakeupFlag || a.wakeup == -1) && a.maxproc == b.maxproc &&
           commandText(a) == commandText(b);
}

} // namespace fuzz
