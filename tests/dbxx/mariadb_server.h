// A private MariaDB server for the suites that talk to the panel database:
// made once per test executable in a scratch data folder, listening only on
// a socket of its own (no network), with the panel tables the code reads
// and the panel's admin user. The sandbox's vnt.conf names its socket and
// the admin password file holds the password, as on a panel host.
// The server dies with the test process (parent-death signal), so a failed
// or killed run leaves no mariadbd behind; a normal end kills it by pid.
#pragma once

#include <gtest/gtest.h>

#include <mysql.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/fs_fixture.h"
#include "support/run.h"

namespace dbtest {

inline constexpr char adminPassword[] = "Adm1n-pa55.word";
inline constexpr char vntConf[] = "/etc/vnt/vnt.conf";
inline constexpr char dsnIni[] = "/etc/vnt/private/dsn.ini";
inline constexpr char shadowFile[] = "/etc/vnt/.vnt.shadow";

// The columns the code reads, with the keys the panel has. MyISAM: the
// tables are emptied before every test, which InnoDB does slowly.
inline constexpr char schema[] = R"SQL(
CREATE DATABASE vnt;
USE vnt;
CREATE TABLE domains (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(255) NOT NULL,
  cl_id INT UNSIGNED, limits_id INT UNSIGNED, webspace_id INT UNSIGNED NOT NULL DEFAULT 0, UNIQUE KEY (name)) ENGINE=MyISAM;
CREATE TABLE domain_aliases (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(255) NOT NULL,
  dom_id INT UNSIGNED NOT NULL, status INT NOT NULL DEFAULT 0, UNIQUE KEY (name)) ENGINE=MyISAM;
CREATE TABLE mail (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, mail_name VARCHAR(245) NOT NULL,
  dom_id INT UNSIGNED NOT NULL, mbox_quota BIGINT NOT NULL DEFAULT -1, UNIQUE KEY (dom_id, mail_name)) ENGINE=MyISAM;
CREATE TABLE mail_aliases (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, alias VARCHAR(245) NOT NULL,
  mn_id INT UNSIGNED NOT NULL) ENGINE=MyISAM;
CREATE TABLE dom_param (dom_id INT UNSIGNED NOT NULL, param VARCHAR(245) NOT NULL, val VARCHAR(255),
  PRIMARY KEY (dom_id, param)) ENGINE=MyISAM;
CREATE TABLE Limits (id INT UNSIGNED NOT NULL, limit_name VARCHAR(245) NOT NULL, value VARCHAR(255) NOT NULL,
  PRIMARY KEY (id, limit_name)) ENGINE=MyISAM;
CREATE TABLE clients (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, email VARCHAR(255)) ENGINE=MyISAM;
CREATE TABLE misc (param VARCHAR(245) NOT NULL PRIMARY KEY, val VARCHAR(255)) ENGINE=MyISAM;
CREATE TABLE ServiceNodeConfiguration (serviceNodeId INT UNSIGNED NOT NULL, section VARCHAR(245) NOT NULL,
  name VARCHAR(245) NOT NULL, value TEXT, PRIMARY KEY (serviceNodeId, section, name)) ENGINE=MyISAM;
CREATE USER admin@localhost IDENTIFIED BY 'Adm1n-pa55.word';
GRANT ALL ON vnt.* TO admin@localhost;
)SQL";

inline const std::vector<std::string> tables = {"domains",      "domain_aliases", "mail",
                                                "mail_aliases", "dom_param",      "Limits",
                                                "clients",      "misc",           "ServiceNodeConfiguration"};

class MariaDbServer {
public:
    static MariaDbServer& instance()
    {
        static MariaDbServer server;
        return server;
    }

    const std::string& socket() const { return socket_; }
    bool running() const { return pid_ > 0; }

    void start()
    {
        if (!testsupport::inSandbox())
            return;
        const char* scratch = getenv("VNT_SANDBOX");
        std::string pattern = std::string(scratch) + "/mariadb.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        socket_ = dir_ + "/mysqld.sock";
        const std::vector<std::string> innodb = {"--innodb-log-file-size=4M", "--innodb-buffer-pool-size=8M",
                                                 "--innodb-data-file-path=ibdata1:12M:autoextend",
                                                 "--innodb-autoextend-increment=8"};
        std::vector<std::string> install = {
            "/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + dir_ + "/data",
            // Its temporary tables must not meet those of
            // another suite's server in /tmp.
            "--tmpdir=" + dir_, "--user=root", "--auth-root-authentication-method=normal", "--skip-test-db",
            "--skip-name-resolve"};
        install.insert(install.end(), innodb.begin(), innodb.end());
        const testsupport::RunResult installed = testsupport::run(install);
        if (installed.exitCode != 0)
            throw std::runtime_error("mariadb-install-db failed: " + installed.err + installed.out);

        std::vector<std::string> args = {"/usr/sbin/mariadbd",
                                         "--no-defaults",
                                         "--datadir=" + dir_ + "/data",
                                         "--socket=" + socket_,
                                         "--pid-file=" + dir_ + "/mysqld.pid",
                                         "--skip-networking",
                                         "--skip-name-resolve",
                                         "--user=root",
                                         "--tmpdir=" + dir_,
                                         "--log-error=" + dir_ + "/error.log"};
        args.insert(args.end(), innodb.begin(), innodb.end());
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        owner_ = getpid();
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // Ends with us, however we end.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != owner_)
                _exit(1);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        waitReady();
        exec(schema, false);
        writeSettings();
    }

    void stop()
    {
        if (pid_ <= 0 || getpid() != owner_)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // vnt.conf naming the server's socket, no dsn.ini, and the admin
    // password file with the password and a newline.
    void writeSettings() const
    {
        std::filesystem::create_directories("/etc/vnt/private");
        testsupport::writeFile(vntConf, "MYSQL_SOCKET " + socket_ + "\n");
        std::remove(dsnIni);
        std::error_code ignored;
        std::filesystem::remove_all(shadowFile, ignored); // a test may have left a folder there
        testsupport::writeFile(shadowFile, std::string(adminPassword) + "\n");
        chmod(shadowFile, 0600);
    }

    // Runs statements as the server's root on the panel database; a
    // failure fails the test with the server's text.
    void exec(const std::string& statements, bool useVnt = true) const
    {
        MYSQL* conn = rootConnection(useVnt);
        if (conn == nullptr)
            return;
        if (mysql_real_query(conn, statements.data(), statements.size()) != 0) {
            ADD_FAILURE() << "SQL failed: " << mysql_error(conn) << "\n" << statements;
        } else {
            do {
                if (MYSQL_RES* result = mysql_store_result(conn))
                    mysql_free_result(result);
                if (mysql_errno(conn) != 0) {
                    ADD_FAILURE() << "SQL failed: " << mysql_error(conn) << "\n" << statements;
                    break;
                }
            } while (mysql_next_result(conn) == 0);
        }
        mysql_close(conn);
    }

    // Every row of one query, its columns joined by '|' (NULL for SQL NULL).
    std::vector<std::string> rows(const std::string& query) const
    {
        std::vector<std::string> out;
        MYSQL* conn = rootConnection(true);
        if (conn == nullptr)
            return out;
        if (mysql_real_query(conn, query.data(), query.size()) != 0) {
            ADD_FAILURE() << "SQL failed: " << mysql_error(conn) << "\n" << query;
        } else if (MYSQL_RES* result = mysql_store_result(conn)) {
            const unsigned columns = mysql_num_fields(result);
            while (MYSQL_ROW row = mysql_fetch_row(result)) {
                const unsigned long* lengths = mysql_fetch_lengths(result);
                std::string line;
                for (unsigned i = 0; i < columns; ++i) {
                    if (i > 0)
                        line += '|';
                    line += row[i] != nullptr ? std::string(row[i], lengths[i]) : "NULL";
                }
                out.push_back(line);
            }
            mysql_free_result(result);
        }
        mysql_close(conn);
        return out;
    }

    // Empties every panel table and puts the settings files back.
    void reset() const
    {
        std::string statements;
        for (const std::string& table : tables)
            statements += "DELETE FROM " + table + ";";
        exec(statements);
        writeSettings();
    }

private:
    MariaDbServer() = default;
    ~MariaDbServer() { stop(); }

    MYSQL* rootConnection(bool useVnt) const
    {
        MYSQL* conn = mysql_init(nullptr);
        if (mysql_real_connect(conn, "localhost", "root", "", useVnt ? "vnt" : nullptr, 0, socket_.c_str(),
                               CLIENT_MULTI_STATEMENTS) == nullptr) {
            ADD_FAILURE() << "root connection failed: " << mysql_error(conn);
            mysql_close(conn);
            return nullptr;
        }
        return conn;
    }

    // Up to 60 seconds for the first connection.
    void waitReady()
    {
        bool ended = false;
        const bool up = testsupport::eventually(
            [&] {
                int status;
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    ended = true;
                    return true;
                }
                if (access(socket_.c_str(), F_OK) != 0)
                    return false;
                MYSQL* conn = mysql_init(nullptr);
                const bool connected =
                    mysql_real_connect(conn, "localhost", "root", "", nullptr, 0, socket_.c_str(), 0);
                mysql_close(conn);
                return connected;
            },
            std::chrono::seconds(60));
        if (ended) {
            pid_ = -1;
            throw std::runtime_error("mariadbd ended at start: " + testsupport::readFile(dir_ + "/error.log"));
        }
        if (!up) {
            stop();
            throw std::runtime_error("mariadbd did not come up: " + testsupport::readFile(dir_ + "/error.log"));
        }
    }

    std::string dir_;
    std::string socket_;
    pid_t pid_ = -1;
    pid_t owner_ = -1;
};

// Starts the server before the first test and stops it after the last.
class MariaDbEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        try {
            MariaDbServer::instance().start();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    void TearDown() override { MariaDbServer::instance().stop(); }
};

inline ::testing::Environment* const mariaDbEnvironment = ::testing::AddGlobalTestEnvironment(new MariaDbEnvironment);

// Tests that need the server: skipped outside the sandbox; every table
// empty and the settings files as writeSettings makes them at the start.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox";
        ASSERT_TRUE(server().running());
        server().reset();
    }
    static MariaDbServer& server() { return MariaDbServer::instance(); }
    static void sql(const std::string& statements) { server().exec(statements); }
    static std::vector<std::string> rows(const std::string& query) { return server().rows(query); }
};

} // namespace dbtest
