// The state of one milter connection (libmilter's private data) and of the
// message it is receiving, and what the handlers get from it: their argument
// vector and their environment. Each connection's state is touched only by
// the libmilter thread that serves the connection.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>

#include "addrlist.h"
#include "answer_deadline.h"
#include "mailflow/delivery_address.h"
#include "mailflow/header_list.h"
#include "mailflow/mail_handler.h"
#include "runtime/temp_file.h"

inline constexpr size_t kClientAddressSize = 46;

struct milter_conn_t {
    char client_address[kClientAddressSize];
    char* helo;
    char* client_macro;    // macro "_"
    char* authorized_user; // {auth_authen}, or the POP-before-SMTP mail name
    char* auth_author;
    char* auth_type;
    mh_handler_list_t before_data;
    mh_handler_list_t before_queue;
    mh_handler_list_t before_remote;
    header_list_t headers; // as received
    int header_count;
    addrlist_t addresses; // sender first, then the recipients, lower-cased
    int recipient_count;
    const char** handler_argv; // [null, null, sender, recipients ..., null] (MH_ARGV_SENDER)
    char** handler_env;
    // The message as received, from DATA until the message ends: writing
    // while its stream is open, then read by the handlers under its name.
    std::optional<vantor::TempFile> spool;
    unsigned long body_size;
    // The message's addresses read as Postfix routes them, where its macros
    // do not say: each domain is looked up once per message.
    std::optional<vantor::mailflow::DeliveryAddresses> delivery;
    // While handlers run for an answer: from when Postfix no longer waits
    // for it (answer_wait says which wait), so that no handler starts then.
    std::optional<std::chrono::steady_clock::time_point> answer_due;
    milter_wait answer_wait;
};

// A zeroed context with empty lists and no spool file; null when memory runs
// out.
milter_conn_t* conn_new();
// conn_reset_message and the connection's own copies; the context itself.
void conn_free(milter_conn_t* conn);
// Ends the message: vectors, lists and counts freed, the spool file closed
// and removed.
void conn_reset_message(milter_conn_t* conn);

// [null, null, sender, recipients ..., null] from the address list into
// conn->handler_argv (replacing an earlier one): the handler vector, whose
// entries before the sender are never read. 0, or -1.
int build_handler_argv(milter_conn_t* conn);
// The handlers' whole environment (at most six entries) into
// conn->handler_env; queue_id (may be null) becomes VANTOR_LOG_TRACE_ID. 0,
// or -1 with nothing built.
int build_handler_env(milter_conn_t* conn, const char* queue_id);
void free_handler_env(char** env);
