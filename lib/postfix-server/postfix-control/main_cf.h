// main.cf read and changed only through /usr/sbin/postconf: the file is never
// parsed or written here (a removal only looks for the name in its text).
// Changes run under the lock file of the main.cf path, queries without a
// lock. A failed postconf run throws
// PostfixConfigurationError carrying postconf's standard error; a parameter
// name or value that postconf would misread throws std::invalid_argument
// before anything runs.
#pragma once

#include "mail/postfix_error.h"

#include <deque>
#include <string>

namespace vantor::mail::postfix {

inline constexpr char postconfPath[] = "/usr/sbin/postconf";

namespace msg {
inline constexpr char noConfigDirectory[] = "unable to determine Postfix config_directory parameter";
// boost::format texts; the argument is the parameter name.
inline constexpr char invalidParameterName[] = "invalid main.cf parameter name '%1%'";
inline constexpr char invalidParameterValue[] = "invalid value for main.cf parameter '%1%'";
inline constexpr char invalidPostconfArgument[] = "invalid postconf argument '%1%'";
} // namespace msg

// The in/out record of addMainCfListPair.
struct MainCfListPair {
    const std::string& first;
    const std::string& second;
    bool changed; // in/out: the list must be written back
    bool found;   // out: "first second" is already in the list
};

// mainCf is the path whose lock guards a change; callers pass mainCfPath().

// postconf option argument, under the lock. argument must not be empty,
// start with '-' or hold a line feed or NUL.
void runPostconf(const std::string& mainCf, const std::string& option, const std::string& argument);
// postconf -e name=value. A name is non-empty and holds no '=', blank,
// control byte or leading '-'; a value holds no line feed or NUL.
void setMainCfParameter(const std::string& mainCf, const std::string& name, const std::string& value);
// postconf -X name, unless mainCf (main.cf's path) does not hold the text
// name anywhere: then there is nothing to remove and main.cf is not touched.
void removeMainCfParameter(const std::string& mainCf, const std::string& name);
// The elements joined by ", " (an empty list gives an empty value).
void setMainCfListParameter(const std::string& mainCf, const std::string& name, const std::deque<std::string>& list);

// postconf -n name: whether main.cf sets it explicitly.
bool isMainCfParameterSet(const std::string& name);
// postconf -d name: whether postconf has a default for it.
bool isKnownMainCfParameter(const std::string& name);
// postconf -h [-d] [-x] name, without surrounding white space. A parameter
// postconf does not know gives an empty text.
std::string getMainCfParameter(const std::string& name, bool defaultValue, bool expand);

// Whether Postfix takes name as a host name (myhostname): 1 to 255
// characters of dot-separated labels of 1 to 63 ASCII letters, digits, '-'
// and '_', no label starting or ending with '-', and not digits and dots
// only. Postfix's own programs end at once when myhostname fails this.
bool isValidHostname(const std::string& name);

// postconf -h config_directory, run once per process: main.cf's path and
// master.cf's both come from it, and every query run parses the whole
// master.cf. Only a non-empty answer is kept; a failed query or an empty
// answer is asked again by the next call.
std::string configDirectory();
// configDirectory() + "/main.cf"; the compiled-in default decides only when
// the plain query fails.
std::string findMainCfPath();
// findMainCfPath, computed by the first successful call only.
const std::string& mainCfPath();

// The value split at every blank, tab and comma; adjacent separators leave
// empty pieces. out is replaced.
void getMainCfListParameter(const std::string& name, std::deque<std::string>& out);

// The list edits hold the lock of mainCf from their read to their write, so
// a change made meanwhile by another process is never written over.

// Appends element unless a piece already equals it.
void addMainCfListElement(const std::string& mainCf, const std::string& name, const std::string& element);
// Appends "first second" unless the comma-separated list holds it.
void addMainCfListPair(const std::string& mainCf, const std::string& name, const std::string& first,
                       const std::string& second);
void addMainCfListPair(const std::string& mainCf, const std::string& name, MainCfListPair& pair);
// Drops every piece equal to element; writes only when one was dropped.
void removeMainCfListElement(const std::string& mainCf, const std::string& name, const std::string& element);

} // namespace vantor::mail::postfix
