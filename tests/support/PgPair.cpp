// SPDX-License-Identifier: Apache-2.0
// PgPair.cpp - a primary and a hot standby of a test's own, the registry on
// them, and the readers of the replication tests.
#include "PgPair.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <QelDbAccess/DynamicRecordset.h>
#include <Qel.Ky.Plugins/PluginManager.h>

#include "TestSupport.h"

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginManager;
using Qel::Ky::Plugins::PluginType;

namespace PgPair {

// Drives a PostgreSQL primary and standby through shell scripts and judges what readers get from
// them. Pair's constructor starts both servers and sets m_bReady last; its static methods then
// change one server's state, each through Script. Write reaches the primary through MultiHost and
// Open, and Fill goes on to poll the standby with Replayed. ReadUntil runs beside such changes and
// sorts each result into a Tally. FillSql, IsWholeRegistry and ReadUntil share one naming rule,
// "plug-in N" for ID N from 1 up, and must change together.
bool Script(const char* script, const std::string& arguments, const char* environment)
{
    const std::string line = environment + ShellQuoted(script) + " " + arguments + " >/dev/null 2>&1";
    // Zero means that the shell ran and the script exited with 0; a shell that could not start or
    // a script that was killed counts as failure too.
    return std::system(line.c_str()) == 0;
}

std::string FirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    // A file that is missing or empty leaves line empty, so the caller gets "" and no error.
    std::getline(in, line);
    return line;
}

CString Wide(const std::string& text) { return CString::FromUtf8(text); }

Answer WhoAnswers(CQelDatabase& db)
{
    CDynamicRecordset rs(_T("WHOAMI"), &db);
    rs.AddAllColumnsToSet(nullptr);
    rs.OpenForwardOnly(nullptr);
    Answer answer;
    answer.port = rs.GetColDataInt(_T("PORT"));
    answer.bRecovery = rs.GetColDataInt(_T("RECOVERY")) != 0;
    rs.Close();
    return answer;
}

const char* const kSchemaSql =
    "CREATE TABLE IF NOT EXISTS PLUGINS (ID INTEGER, NAME VARCHAR(200), TYPE INTEGER, GUID VARCHAR(64), "
    "ARCHIVELOCATIONID INTEGER, ARCHIVE_SERVERID INTEGER);"
    "CREATE OR REPLACE VIEW WHOAMI AS SELECT inet_server_port() AS PORT, pg_is_in_recovery()::int AS RECOVERY;";

std::string FillSql(int rows)
{
    // The TRUNCATE makes a fill replace the rows of an earlier one. With rows = 2 the table holds
    // (1, 'plug-in 1', 1, '{1}') and (2, 'plug-in 2', 1, '{2}').
    return "TRUNCATE PLUGINS; INSERT INTO PLUGINS (ID, NAME, TYPE, GUID) SELECT g, 'plug-in ' || g, 1, "
           "'{' || g || '}' FROM generate_series(1, " +
           std::to_string(rows) + ") AS g;";
}

::testing::AssertionResult IsWholeRegistry(const std::vector<Plugin>& list, int rows)
{
    if (static_cast<int>(list.size()) != rows)
        return ::testing::AssertionFailure() << list.size() << " plug-ins of " << rows;
    // One flag for each ID, with index 0 unused. As the size already equals rows, IDs that are all
    // in range and all different must be the full set: for rows = 3, the IDs 1, 3, 3 fail at the
    // second 3.
    std::vector<bool> seen(static_cast<std::size_t>(rows) + 1, false);
    for (const Plugin& plugin : list) {
        const int id = plugin.GetId();
        // The range is tested first, as it keeps the index into seen valid.
        if (id < 1 || id > rows || seen[static_cast<std::size_t>(id)])
            return ::testing::AssertionFailure() << "plug-in " << id << " is not one of the registry's or twice";
        seen[static_cast<std::size_t>(id)] = true;
        if (plugin.GetName() != Wide("plug-in " + std::to_string(id)))
            return ::testing::AssertionFailure() << "plug-in " << id << " has another name";
    }
    return ::testing::AssertionSuccess();
}

// Runs check at least once, even with a limit of zero. Exceptions other than CDBException pass to
// the caller.
bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    for (;;) {
        try {
            if (check())
                return true;
        }
        catch (const CDBException&) {
            // not yet
        }
        // The time is looked at only after a failed check, so the wait can exceed limit by the
        // length of a check and one sleep.
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Compares only the number of plug-ins, not their IDs or names; IsWholeRegistry does that.
bool Replayed(CQelDatabase& db, int rows)
{
    PluginManager manager(&db);
    std::vector<Plugin> list;
    return Eventually(
        [&] {
            manager.GetPlugins(list, static_cast<PluginType>(1));
            return static_cast<int>(list.size()) == rows;
        },
        std::chrono::seconds(20));
}

std::string MultiHost(const Credentials& who, const std::vector<std::string>& ports, const std::string& extra)
{
    std::string hosts;
    std::string portList;
    for (const std::string& port : ports) {
        hosts += (hosts.empty() ? "" : ",") + std::string("127.0.0.1");
        portList += (portList.empty() ? "" : ",") + port;
    }
    std::string connect = "Engine=PostgreSQL;host=" + hosts + ";port=" + portList + ";dbname=qelreg;user=" +
                          who.user + ";password={" + who.password + "}";
    if (!extra.empty())
        connect += ";" + extra;
    return connect;
}

void Open(CQelDatabase& db, const std::string& connect)
{
    // The temporary CString lives until the end of this statement, which keeps the pointer valid
    // during the call.
    db.OpenEx(Wide(connect).GetString(), 0);
}

Pair::Pair()
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char base[] = "/tmp/qel-repl.XXXXXX";
    if (::mkdtemp(base) == nullptr)
        return;
    // Set before any server starts: the destructor takes an empty m_base to mean that there is
    // nothing to undo, and must still clean up when a later step here fails.
    m_base = base;
    ::chmod(base, 0755);   // the server's own account must reach it when we are root
    primary.dir = m_base + "/a";
    standby.dir = m_base + "/b";
    // The order matters: the standby is started from the primary's folder, and the || skips it
    // when the primary did not start.
    if (!Script(QEL_PG_CLUSTER, "start " + ShellQuoted(primary.dir), "QEL_PG_POOLER=none ") ||
        !Script(QEL_PG_STANDBY, "start " + ShellQuoted(standby.dir) + " " + ShellQuoted(primary.dir)))
        return;
    who.user = FirstLine(primary.dir + "/user");
    who.password = FirstLine(primary.dir + "/password");
    // Should this program die before its destructors run (a crash, a
    // timeout's kill), a watcher stops the pair once it has gone.
    const std::string watcher = "(while kill -0 " + std::to_string(::getpid()) +
                                " 2>/dev/null; do sleep 1; done; " + ShellQuoted(QEL_PG_STANDBY) + " thaw " +
                                ShellQuoted(primary.dir) + "; " + ShellQuoted(QEL_PG_STANDBY) + " stop " +
                                ShellQuoted(standby.dir) + "; " + ShellQuoted(QEL_PG_CLUSTER) + " stop " +
                                ShellQuoted(primary.dir) + "; rmdir " + ShellQuoted(m_base) +
                                ") </dev/null >/dev/null 2>&1 &";
    if (std::system(watcher.c_str()) != 0)
        return;
    // Reached only when both servers and the watcher were started; each earlier return leaves
    // Ready() false.
    m_bReady = true;
}

// Undoes the start in reverse, the standby before the primary, and also runs for a pair that never
// became ready. Script results are ignored, and rmdir removes the folder only if the scripts left
// it empty.
Pair::~Pair()
{
    if (m_base.empty())
        return;
    Thaw(primary);   // a frozen server would not stop
    Script(QEL_PG_STANDBY, "stop " + ShellQuoted(standby.dir));
    Script(QEL_PG_CLUSTER, "stop " + ShellQuoted(primary.dir));
    ::rmdir(m_base.c_str());
}

void Pair::Write(const std::string& sql)
{
    CQelDatabase db;
    Open(db, MultiHost(who, {primary.Port()}, ""));
    db.ExecuteSQL(Wide(sql).GetString());
}

void Pair::Fill(int rows)
{
    Write(std::string(kSchemaSql) + FillSql(rows));
    CQelDatabase db;
    Open(db, MultiHost(who, {standby.Port()}, ""));
    // ASSERT_TRUE only returns from Fill, so a test that must not go on without the rows has to
    // check HasFatalFailure itself.
    ASSERT_TRUE(Replayed(db, rows)) << "the standby did not replay the registry";
}

bool Pair::Halt(const Server& server) { return Script(QEL_PG_STANDBY, "halt " + ShellQuoted(server.dir)); }
bool Pair::Resume(const Server& server) { return Script(QEL_PG_STANDBY, "resume " + ShellQuoted(server.dir)); }
bool Pair::Promote(const Server& server) { return Script(QEL_PG_STANDBY, "promote " + ShellQuoted(server.dir)); }

// The parameter primary hides the member of that name, so server follows whichever one is passed,
// such as a former standby after Promote.
bool Pair::Follow(const Server& server, const Server& primary)
{
    return Script(QEL_PG_STANDBY, "follow " + ShellQuoted(server.dir) + " " + ShellQuoted(primary.dir));
}

bool Pair::Delay(const Server& server, int nSeconds)
{
    return Script(QEL_PG_STANDBY, "delay " + ShellQuoted(server.dir) + " " + std::to_string(nSeconds));
}

bool Pair::Set(const Server& server, const std::string& name, const std::string& value)
{
    // Only value is quoted; name goes to the shell as it is and must be one plain word.
    return Script(QEL_PG_STANDBY, "set " + ShellQuoted(server.dir) + " " + name + " " + ShellQuoted(value));
}

bool Pair::Freeze(const Server& server) { return Script(QEL_PG_STANDBY, "freeze " + ShellQuoted(server.dir)); }
bool Pair::Thaw(const Server& server) { return Script(QEL_PG_STANDBY, "thaw " + ShellQuoted(server.dir)); }

void Tally::Wrong(const std::string& strWhat)
{
    // The lock covers the count and the text together, so the text kept belongs to the call that
    // found nWrong at 0, even with several readers.
    std::lock_guard<std::mutex> lock(mutex);
    if (nWrong++ == 0)
        strFirstWrong = strWhat;
}

// The flag bStop is looked at between calls, so a call under way is finished and counted first.
// The vector sizes must not be empty, as its smallest element is read below.
void ReadUntil(CQelDatabase& db, const std::atomic<bool>& bStop, Tally& tally, const std::vector<int>& sizes,
               const std::function<void(const Call&)>& onCall)
{
    PluginManager manager(&db);
    std::vector<Plugin> list;
    int i = 0;
    while (!bStop.load()) {
        Call call;
        call.start = Clock::now();
        try {
            // The first call has i = 1 and is a lookup; even values of i read a list.
            if (++i % 2 == 0) {
                manager.GetPlugins(list, static_cast<PluginType>(1));
                ::testing::AssertionResult whole = ::testing::AssertionFailure();
                // A list has to match one size exactly: with sizes 3000 and 3100, a list of 3050
                // is wrong. When none matches, whole keeps the message for the last size tried.
                for (const int rows : sizes) {
                    whole = IsWholeRegistry(list, rows);
                    if (whole)
                        break;
                }
                if (whole)
                    ++tally.nRight;
                else
                    tally.Wrong(std::string("a list: ") + whole.message());
            }
            else {
                // Made anew for each lookup, so an earlier answer cannot pass for this one.
                Plugin plugin;
                // As i is odd here, the IDs asked for are even: i = 1 gives 2, i = 2999 gives
                // 3000, and i = 3001 gives 2 again.
                const int id = 1 + i % kRows;
                manager.GetPlugin(plugin, id);
                const bool bFound = plugin.GetId() == id && plugin.GetName() == Wide("plug-in " + std::to_string(id));
                // With sizes 1000 and 3000, ID 2000 may be missing but ID 800 may not. With the
                // default size no ID exceeds kRows, so a missing plug-in is always wrong.
                const bool bRightlyMissing = plugin.GetId() == 0 && plugin.GetName().IsEmpty() &&
                                             id > *std::min_element(sizes.begin(), sizes.end());
                if (bFound || bRightlyMissing)
                    ++tally.nRight;
                else
                    tally.Wrong("the lookup of " + std::to_string(id) + " found " + std::to_string(plugin.GetId()));
            }
        }
        catch (const CDBException&) {
            // Caught inside the loop, so the reader goes on with the same handle after an error.
            ++tally.nRaised;
            call.bRaised = true;
        }
        // Taken before onCall, whose own time is left out; the checking of the answer is included.
        call.end = Clock::now();
        if (onCall)
            onCall(call);
    }
}

}  // namespace PgPair
