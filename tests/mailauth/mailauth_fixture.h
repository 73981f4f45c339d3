// A fresh passwd.db and key in a scratch folder for each test, read back with
// the sqlite3 tool, and the walk callback that records what it is handed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailauth/mailauth.h"
#include "support/fs_fixture.h"
#include "support/run.h"

namespace mailauth_test {

// One user as a walk hands it over.
struct Seen {
    std::string address;
    std::string password; // "(null)" for a null password
    int flags;
    bool operator==(const Seen&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Seen& seen)
{
    return out << seen.address << "|" << seen.password << "|" << seen.flags;
}

// Records every user; the result comes from stopAfter (0 after that many).
struct Recorder {
    std::vector<Seen> seen;
    int stopAfter = -1;

    static int callback(const char* address, const char* password, int flags, void* data)
    {
        auto* self = static_cast<Recorder*>(data);
        self->seen.push_back({address, password ? password : "(null)", flags});
        return static_cast<int>(self->seen.size()) == self->stopAfter ? 0 : 1;
    }
};

class MailAuthDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        db_ = scratch_.file("auth/passwd.db");
        key_ = scratch_.file("auth/passwd_db_key");
        mailauth_set_db_path(db_.c_str());
        mailauth_set_key_path(key_.c_str());
        ASSERT_EQ(mailauth_recreate_db(), 0);
        ASSERT_EQ(mailauth_recreate_key(), 0);
    }

    void TearDown() override { mailauth_select_layout(MAILAUTH_LAYOUT_QMAIL); }

    // The rows of query as sqlite3 prints them ('|' between columns).
    std::string sql(const std::string& query) const
    {
        const testsupport::RunResult result = testsupport::run({"/usr/bin/sqlite3", db_, query});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }

    std::vector<Seen> walk() const
    {
        Recorder recorder;
        EXPECT_EQ(mailauth_for_each_user(Recorder::callback, &recorder), 1);
        return recorder.seen;
    }

    testsupport::ScratchDir scratch_;
    std::string db_;
    std::string key_;
};

} // namespace mailauth_test
