// What each panel-database query holds for the length of one call: the
// connection (the caller's, or one of its own closed on every path) and the
// result set, freed however the call ends.
#pragma once

#include <mysql.h>

#include <memory>

#include "postfix-server/panel-db/panel_db.h"

namespace panel_db_call {

class CallConnection {
public:
    explicit CallConnection(MYSQL* conn) : conn_(conn), own_(conn == nullptr)
    {
        if (own_)
            conn_ = panel_db_connect();
    }
    ~CallConnection()
    {
        if (own_ && conn_ != nullptr)
            mysql_close(conn_);
    }
    CallConnection(const CallConnection&) = delete;
    CallConnection& operator=(const CallConnection&) = delete;
    MYSQL* get() const { return conn_; }

private:
    MYSQL* conn_;
    bool own_;
};

struct FreeResult {
    void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, FreeResult>;

} // namespace panel_db_call
