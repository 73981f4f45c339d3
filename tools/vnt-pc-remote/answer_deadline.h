// How long Postfix waits for the milter's answer to one command: its
// milter_command_timeout, or milter_content_timeout at the end of the
// message, counted from the start of the callback that answers. Past that
// Postfix has answered the client itself (milter_default_action) and closed
// its end, so a handler started then is work that nobody waits for.
// The milter never asks for more time (SMFIR_PROGRESS): Postfix would wait
// on without a bound, and so would the client, past its own patience.
#pragma once

#include <chrono>
#include <string_view>

#include "mailflow/postfix_settings.h"

// Which of Postfix's waits an answer ends.
enum class milter_wait { command, content };

// The parameter of main.cf that bounds the wait, for the logs.
const char* milter_wait_setting(milter_wait wait);

// Seconds of a Postfix time value: a decimal number (after white space and
// a '+', if any) and at most one unit letter (s, m, h, d or w; seconds
// without one); -1 when text is not one
// that Postfix takes for a milter timeout (it wants one second at least).
long long postfix_time_seconds(std::string_view text);

// The last moment to start a handler run for an answer that Postfix awaits
// since started. The timeout is the settings' (Postfix's default when there
// are none, or the value is not one); the moment lies a little before its
// end, as a handler started at the very end could not answer in time.
std::chrono::steady_clock::time_point answer_due(const vantor::mailflow::PostfixSettings* settings,
                                                 milter_wait wait, std::chrono::steady_clock::time_point started);
