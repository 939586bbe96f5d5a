// SPDX-License-Identifier: Apache-2.0
// Commands.cpp - list, get and demo, with the tool's error reporting.
#include "Commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>

#include <Qel.Ky.Plugins/PluginManager.h>
#include <QelDbAccess/DynamicRecordset.h>
#include <QelDbAccess/QelDatabase.h>

#include "CommandLine.h"
#include "DemoRegistry.h"
#include "Output.h"

namespace QelPluginsTool {

namespace {

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginManager;

// The registry's table and columns, spelt as the plug-in library spells them.
constexpr LPCTSTR kTable = _T("PLUGINS");
constexpr LPCTSTR kId = _T("ID");
constexpr LPCTSTR kName = _T("NAME");
constexpr LPCTSTR kType = _T("TYPE");
constexpr LPCTSTR kGuid = _T("GUID");

std::string ExceptionText(const std::exception& e)
{
    const char* what = e.what();
    return what && *what ? what : "unknown error";
}

// One line on err. Messages repeat paths and the database's own words, so
// they are shown escaped like the table's cells.
void Report(std::ostream& err, const std::string& message)
{
    err << "qel-plugins: " << TerminalText(message) << '\n';
}

// Ends a command that wrote to out: what could not be written is an error of
// its own, never a success with a truncated result.
int Finish(std::ostream& out, std::ostream& err, int code)
{
    out.flush();
    if (out)
        return code;
    const int error = errno;
    Report(err, std::string("cannot write the output: ") +
                    (error != 0 ? std::strerror(error) : "the output device failed"));
    return ExitOutputError;
}

// A database error as the user sees it, naming the database once: the
// engines' messages name it already (a path as given, a connection string
// masked); one that does not is prefixed with it.
std::string NamedOnce(const std::string& database, const std::string& message)
{
    if (message.find(database) != std::string::npos)
        return message;
    return "database '" + database + "': " + message;
}

// Every plug-in, or those of one type, written as each row is read: the
// output holds at most the table's first rows, whatever the list's length.
// Reading stops once out has failed.
void StreamPlugins(CQelDatabase& db, const std::optional<std::int32_t>& type, RecordWriter& writer,
                   std::ostream& out)
{
    // On an exception the record set's destructor releases the cursor.
    CDynamicRecordset recordset(kTable, &db);
    recordset.AddAllColumnsToSet(nullptr);
    if (type)
        recordset.AddFilterInt(kType, *type, CMultiFilterRecordset::opEqual, CMultiFilterRecordset::filterAnd);
    recordset.OpenForwardOnly(nullptr);
    std::vector<Cell> cells(4);
    while (!recordset.IsEOF() && out) {
        cells[0].number = recordset.GetColDataInt(kId);
        cells[1].text = recordset.GetColDataString(kName).ToUtf8();
        cells[2].number = recordset.GetColDataInt(kType);
        cells[3].text = recordset.GetColDataString(kGuid).ToUtf8();
        writer.Add(cells);
        recordset.Move(1, SQL_FETCH_NEXT);
    }
    const int error = errno;   // a failed write's, which closing must not replace
    recordset.Close();
    errno = error;
}

// Each type that has plug-ins, in ascending order, and how many it has.
void WriteTypes(CQelDatabase& db, RecordWriter& writer)
{
    CDynamicRecordset recordset(kTable, &db);
    recordset.AddAllColumnsToSet(kType);
    recordset.OpenForwardOnly(nullptr);
    std::map<std::int32_t, std::int64_t> counts;
    while (!recordset.IsEOF()) {
        ++counts[recordset.GetColDataInt(kType)];
        recordset.Move(1, SQL_FETCH_NEXT);
    }
    recordset.Close();
    std::vector<Cell> cells(2);
    for (const auto& [type, count] : counts) {
        cells[0].number = type;
        cells[1].number = count;
        writer.Add(cells);
    }
}

// Which server answered the command's reads (--server).
void ReportServer(const CQelDatabase& db, std::ostream& err)
{
    const CQelDatabase::ServerInfo server = db.GetLastServer();
    if (server.strHost.IsEmpty()) {
        Report(err, "answered by: not known (only the PostgreSQL engine tells)");
        return;
    }
    std::string text = "answered by " + server.strHost.ToUtf8() + ":" + std::to_string(server.nPort);
    if (!server.bInRecovery) {
        text += " (primary)";
    } else if (server.bReplayLagKnown) {
        char lag[32];
        std::snprintf(lag, sizeof lag, "%.3f", server.dReplayLagSeconds);
        text += std::string(" (standby, replay lag ") + lag + " s)";
    } else {
        text += " (standby, replay lag not known)";
    }
    Report(err, text);
}

int RunQuery(const Options& options, std::ostream& out, std::ostream& err)
{
    const DatabaseSource source = ResolveDatabase(options.database);
    const std::string database =
        source.isPath ? options.database
                      : CQelDatabase::MaskConnectString(CString::FromUtf8(source.connectString)).ToUtf8();
    const bool single = options.command == Command::Get;
    const std::vector<Column> columns = options.command == Command::Types
                                            ? std::vector<Column>{{"TYPE", "type", true}, {"COUNT", "count", true}}
                                            : PluginColumns();
    errno = 0;
    try {
        CQelDatabase db;
        db.OpenEx(CString::FromUtf8(source.connectString), CQelDatabase::openReadOnly);
        if (options.command == Command::Get) {
            // GetPlugin leaves the record alone when no row matches, and every
            // row it delivers has ID equal to the one asked for; so an Id that
            // differs from the request before the call tells the two cases
            // apart.
            Plugin plugin;
            plugin.SetId(options.id == 0 ? 1 : 0);
            PluginManager(&db).GetPlugin(plugin, options.id);
            if (plugin.GetId() != options.id) {
                Report(err, "no plug-in with ID " + std::to_string(options.id));
                return ExitNotFound;
            }
            RecordWriter writer(out, options.format, columns, options.header, single);
            writer.Add(PluginCells({plugin.GetId(), plugin.GetName().ToUtf8(),
                                    static_cast<std::int32_t>(plugin.GetType()), plugin.GetGUID().ToUtf8()}));
            writer.Finish();
        } else {
            RecordWriter writer(out, options.format, columns, options.header);
            if (options.command == Command::List)
                StreamPlugins(db, options.type, writer, out);
            else
                WriteTypes(db, writer);
            writer.Finish();
        }
        if (options.server)
            ReportServer(db, err);
    } catch (const std::exception& e) {
        // The rows written before the failure stay written; the exit code
        // says that the list is not whole.
        out.flush();
        Report(err, NamedOnce(database, ExceptionText(e)));
        return ExitDatabaseError;
    }
    return Finish(out, err, ExitDone);
}

int RunDemo(const Options& options, std::ostream& out, std::ostream& err)
{
    const std::string& path = options.demoPath;
    std::string why;
    switch (CreateDemoRegistry(path, why)) {
    case DemoResult::Exists:
        Report(err, "'" + path + "' already exists; demo never overwrites a file");
        return ExitDatabaseError;
    case DemoResult::Failed:
        Report(err, "cannot create demo registry '" + path + "': " + why);
        return ExitDatabaseError;
    case DemoResult::Created:
        break;
    }
    errno = 0;
    out << "created '" << TerminalText(path) << "' with " << kDemoPluginCount << " plug-ins of types 1 to "
        << kDemoTypeCount << '\n';
    return Finish(out, err, ExitDone);
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    const ParseResult parsed = ParseCommandLine(args);
    if (!parsed.options) {
        Report(err, parsed.error);
        err << ShortUsageText();
        return ExitUsage;
    }
    const Options& options = *parsed.options;
    switch (options.command) {
    case Command::Help:
        errno = 0;
        out << UsageText();
        return Finish(out, err, ExitDone);
    case Command::Version:
        errno = 0;
        out << VersionText();
        return Finish(out, err, ExitDone);
    case Command::Demo:
        return RunDemo(options, out, err);
    case Command::List:
    case Command::Get:
    case Command::Types:
        break;
    }
    return RunQuery(options, out, err);
}

}  // namespace QelPluginsTool
