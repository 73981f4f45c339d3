// What the end-to-end tests of the programs that run mail handlers share:
// handlers.db rebuilt per test, recording shell handlers registered in it,
// and the records those handlers leave (argument vectors, environment, ids)
// read back. Failures to set any of this up are test assertions.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/fs_fixture.h"
#include "support/postfix_files.h"
#include "support/run.h"

namespace handlertest {

namespace fs = std::filesystem;

inline const std::string kSpool = "/opt/vnt/handlers/spool";
inline const std::string kHandlerBin = "/opt/vnt/handlers/bin";
inline const std::string kRecords = "/opt/vnt/handlers/records";
inline const std::string kHandlersDb = "/var/lib/vantor/mail/handlers/handlers.db";

inline constexpr int kTypeGlobal = 4;

inline std::vector<std::string> splitLines(const std::string& text)
{
    return testsupport::lines(text);
}

inline std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (std::string::size_type tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    return fields;
}

inline std::map<std::string, std::string> parseEnv(const std::string& text)
{
    std::map<std::string, std::string> env;
    for (const std::string& line : splitLines(text)) {
        auto eq = line.find('=');
        if (eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

inline void sql(sqlite3* db, const std::string& text)
{
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << text;
}

// DefaultQueue is the queue a handler lands in when a test names none: the
// one the program under test consults first.
template <int DefaultQueue>
class HandlerFixture : public ::testing::Test {
protected:
    struct Handler {
        std::string name;
        int queue = DefaultQueue;
        std::string body = "cat"; // shell code run after the recording; stdin is the message
        int type = kTypeGlobal;
        std::string address = "all";
    };

    // Empty handler folders and an empty handlers.db; the records folder is
    // open to all, since handlers run as whichever user the program chose.
    static void resetHandlers()
    {
        for (const std::string& dir : {kHandlerBin, kRecords}) {
            fs::remove_all(dir);
            fs::create_directories(dir);
        }
        chmod(kRecords.c_str(), 0777);
        createHandlersDb();
    }

    static void createHandlersDb()
    {
        fs::remove(kHandlersDb);
        fs::create_directories(fs::path(kHandlersDb).parent_path());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(kHandlersDb.c_str(), &db), SQLITE_OK);
        sql(db,
            "CREATE TABLE handlers (queue INTEGER, type INTEGER, enabled BOOLEAN, priority INTEGER, name "
            "VARCHAR(255) NOT NULL, address VARCHAR(2048) NOT NULL, executable VARCHAR(2048) NOT NULL, context "
            "VARCHAR(2048) NOT NULL, protected BOOLEAN NOT NULL default 0, CONSTRAINT uniq_entries_constaraint "
            "PRIMARY KEY (queue, type, name, address));");
        sqlite3_close(db);
        chmod(kHandlersDb.c_str(), 0644);
    }

    // A handler that records its argument vector (one tab-separated line per
    // run), its environment and its ids, then runs body.
    static void addHandler(const Handler& handler)
    {
        const std::string record = kRecords + "/" + handler.name;
        const std::string path = kHandlerBin + "/" + handler.name;
        testsupport::writeFile(path,
                               "#!/bin/sh\n"
                               "{ printf '%s' \"$0\"; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; echo; } >>" +
                                   record + ".argv\n" + "env >" + record + ".env\n" +
                                   ". " + testsupport::standinPath("ids.sh") + "\nids >" + record + ".ids\n" +
                                   handler.body + "\n");
        chmod(path.c_str(), 0755);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(kHandlersDb.c_str(), &db), SQLITE_OK);
        sql(db, "INSERT INTO handlers (queue, type, enabled, priority, name, address, executable, context) VALUES (" +
                    std::to_string(handler.queue) + ", " + std::to_string(handler.type) + ", 1, 0, '" + handler.name +
                    "', '" + handler.address + "', '" + path + "', 'ctx')");
        sqlite3_close(db);
    }

    // Each run of the handler: its argument vector.
    static std::vector<std::vector<std::string>> handlerRuns(const std::string& name)
    {
        std::vector<std::vector<std::string>> runs;
        const std::string path = kRecords + "/" + name + ".argv";
        if (fs::exists(path)) {
            for (const std::string& line : splitLines(testsupport::readFile(path)))
                runs.push_back(splitTabs(line));
        }
        return runs;
    }

    // The recipient (argv[3]) of each run of the handler.
    static std::vector<std::string> runRecipients(const std::string& name)
    {
        std::vector<std::string> recipients;
        for (const std::vector<std::string>& run : handlerRuns(name))
            recipients.push_back(run.size() > 3 ? run[3] : "");
        return recipients;
    }

    // Spellings of sender@example.net and victim@example.org in one envelope
    // that Postfix delivers as those two addresses, whichever program got them.
    struct Spelling {
        const char* sender;
        const char* recipient;
    };
    static constexpr Spelling kEnvelopeSpellings[] = {
        {"sender@example.net", "victim@example.org"},
        {"\"sender\"@example.net", "\"victim\"@example.org"},
        {"sender@EXAMPLE.NET", "victim@EXAMPLE.ORG"},
        {"sender@example.net.", "victim@example.org."},
        {"@relay.example:sender@example.net", "@relay.example:victim@example.org"},
        {"sender%example.net", "victim%example.org"},
        {"example.net!sender", "example.org!victim"},
    };
    // The recipient, recipient-domain, sender and sender-domain handlers of
    // that pair, as the spelling tests register them.
    static constexpr const char* kSpellingHandlers[] = {"rcpt", "dom", "from", "fromdom"};
    static void forgetSpellingHandlerRuns()
    {
        for (const char* name : kSpellingHandlers)
            fs::remove(kRecords + "/" + name + ".argv");
    }
    // Each of them ran once, on the pair as Postfix delivers it.
    static void expectSpellingHandlersRanOnce()
    {
        for (const char* name : kSpellingHandlers) {
            const auto runs = handlerRuns(name);
            ASSERT_EQ(runs.size(), 1u) << name;
            EXPECT_EQ(runs[0][2], "sender@example.net") << name;
            EXPECT_EQ(runs[0][3], "victim@example.org") << name;
        }
    }

    static std::map<std::string, std::string> handlerEnv(const std::string& name)
    {
        return parseEnv(testsupport::readFile(kRecords + "/" + name + ".env"));
    }
    static std::string handlerIds(const std::string& name)
    {
        return testsupport::readFile(kRecords + "/" + name + ".ids");
    }
};

} // namespace handlertest
