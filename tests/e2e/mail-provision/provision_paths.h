// The installed program the end-to-end tests of mail-provision run, and the
// folder of the maps it writes.
#pragma once

#include <string>

namespace provisiontest {

inline const std::string kProgram = "/opt/vnt/admin/sbin/mail-provision";
inline const std::string kMaps = "/var/spool/postfix/vantor";

} // namespace provisiontest
