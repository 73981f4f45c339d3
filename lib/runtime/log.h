// Process-wide logging: every plain function reports through log_hooks with a
// syslog priority; console hooks until log_init picks syslog. print_error is
// the reporter for failures that cannot be returned; with a status it exits.
#pragma once

#include <cstdarg>
#include <string>
#include <syslog.h>

// Option bit of log_init that is not a syslog option: prefix every syslog
// line with a trace id shared by this program and the programs it starts.
inline constexpr int LOG_TRACE_ID = 0x40;
// Level-spec bit of log_init and log_set_level: let VANTOR_LOG_LEVEL raise
// the level.
inline constexpr unsigned LOG_LEVEL_FROM_ENV = 8;

struct log_settings_t {
    int options; // log_init's options with LOG_PID always added
    int facility;
    int level; // highest priority value that is written
};
extern log_settings_t log_settings;

struct log_hooks_t {
    void (*vlog)(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    void (*log)(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
};
extern log_hooks_t log_hooks;

// target: null for syslog, else "console" (stderr and stdout), "stderr", or
// anything else for silence. ident null means the short invocation name.
void log_init(const char* target, int level_spec, int facility, int options, const char* ident);
void log_set_level(unsigned spec);
int log_get_options();

void log_console_v(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void log_console(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_syslog_v(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void log_syslog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_syslog_traced_v(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// Writes the message, and "\nSystem error N: text" when errno is not 0, to
// standard error and standard output; exits with status unless it is 0.
// Callers set errno to the cause of the failure or to 0 first.
void print_error(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vprint_error(int status, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// text with every control character written as syslog lines show it ("\n",
// "\r", "\ooo"), for a value that goes into a report of its own: a name
// with a newline then cannot make the report two lines. Null gives "".
std::string escape_controls(const char* text);

// text (with a newline added when it lacks one) to standard error and then
// standard output, both flushed; exit(status) unless status is 0.
void print_and_exit(const char* text, int status);
