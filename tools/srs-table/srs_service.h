// The table service: Postfix's "get <key>" requests, one per line, answered
// with "200 <address>" for an SRS address of this host's secret and "500
// <text>" otherwise, both %XX-encoded. Reports go through the log hooks.
#pragma once

#include "mailflow/srs_codec.h"

// Answers the requests read from in on out until in ends or out fails: 0,
// or 1 after a request without a key (which is answered first).
int srs_table_serve(int in, int out, const srs_codec_t* codec);
