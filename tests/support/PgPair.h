// SPDX-License-Identifier: Apache-2.0
// PgPair.h - a PostgreSQL primary and a hot standby of a test's own, made
// with the cluster scripts (tests/support/pg-cluster and pg-standby), the
// registry the replication tests read from them, and the readers that tell a
// right answer from a wrong one while the servers change under them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <afx.h>
#include <QelDbAccess/QelDatabase.h>
#include <Qel.Ky.Plugins/Plugin.h>

namespace PgPair {

using Clock = std::chrono::steady_clock;

// Runs script with arguments (quoted by the caller, ShellQuoted), its output dropped;
// environment ("NAME=value ") goes before it. Whether it succeeded.
bool Script(const char* script, const std::string& arguments, const char* environment = "");
std::string FirstLine(const std::string& path);
CString Wide(const std::string& text);

// One server of ours: its folder as the cluster scripts lay it out.
struct Server {
    std::string dir;
    std::string Port() const { return FirstLine(dir + "/port"); }
};

// Which server a handle's queries reach: the view WHOAMI, made on the
// primary and so on every standby of it, names the port and whether the
// server is in recovery.
struct Answer {
    int port = 0;
    bool bRecovery = false;
};
Answer WhoAnswers(CQelDatabase& db);

// The registry every test reads: kRows plug-ins of type 1, and WHOAMI.
constexpr int kRows = 3000;
extern const char* const kSchemaSql;
// SQL that makes the registry rows plug-ins, named "plug-in ID".
std::string FillSql(int rows);

// Whether list is the whole registry of FillSql(rows), in any order.
::testing::AssertionResult IsWholeRegistry(const std::vector<Qel::Ky::Plugins::Plugin>& list, int rows);

// Until check holds (a CDBException counts as not yet), or the time is up.
bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds limit);

// Whether a list read from db holds rows plug-ins within 20 s: a standby has
// replayed the registry its primary wrote.
bool Replayed(CQelDatabase& db, int rows);

// The user and password of the servers: every server of a pair, and the
// shared server and its standby, have the same.
struct Credentials {
    std::string user;
    std::string password;
};

// A PostgreSQL connection string for the servers on 127.0.0.1 at ports, in
// that order, with extra items after them.
std::string MultiHost(const Credentials& who, const std::vector<std::string>& ports, const std::string& extra);
void Open(CQelDatabase& db, const std::string& connect);

// A primary and a hot standby of a test's own, in a temporary folder, gone
// with the object, or with the program should it die first.
class Pair {
public:
    Pair();
    ~Pair();
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    bool Ready() const { return m_bReady; }

    // A handle on the primary alone, for the writes of a test.
    void Write(const std::string& sql);
    // Writes the registry on the primary and waits until the standby shows it.
    void Fill(int rows);

    // pg-standby's halt, resume, promote, follow, delay and set on a server.
    static bool Halt(const Server& server);
    static bool Resume(const Server& server);
    static bool Promote(const Server& server);
    static bool Follow(const Server& server, const Server& primary);
    static bool Delay(const Server& server, int nSeconds);
    static bool Set(const Server& server, const std::string& name, const std::string& value);
    // Every process of the server stopped: it takes connections, answers none.
    static bool Freeze(const Server& server);
    static bool Thaw(const Server& server);

    Server primary;
    Server standby;
    Credentials who;

private:
    std::string m_base;
    bool m_bReady = false;
};

// How the lookups and lists of readers went while the servers changed: how
// many answers were right, wrong (empty, partial, mixed) or raised.
struct Tally {
    std::atomic<int> nRight{0};
    std::atomic<int> nWrong{0};
    std::atomic<int> nRaised{0};
    std::mutex mutex;
    std::string strFirstWrong;   // what the first wrong answer was

    void Wrong(const std::string& strWhat);
};

// One call of ReadUntil, as its onCall sees it on the reading thread (which
// may ask the handle which server answered).
struct Call {
    Clock::time_point start;
    Clock::time_point end;
    bool bRaised = false;
};

// Lookups and lists on db, taking turns, until bStop: each list the whole
// registry of one of the committed sizes, each lookup finding its plug-in or
// (past the smallest size) nothing. Each call is counted in tally, and handed
// to onCall when one is given.
void ReadUntil(CQelDatabase& db, const std::atomic<bool>& bStop, Tally& tally,
               const std::vector<int>& sizes = {kRows}, const std::function<void(const Call&)>& onCall = {});

}  // namespace PgPair
