// SPDX-License-Identifier: Apache-2.0
// Commands.cpp - list, get and demo, with the tool's error reporting.
#include "Commands.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <system_error>


#include <Qel.Ky.Plugins/PluginManager.h>
#include <QelDbAccess/QelDatabase.h>

#include "CommandLine.h"
#include "DemoRegistry.h"
#include "Output.h"

namespace QelPluginsTool {

namespace {

using Qel::Ky::Plugins::Plugin;
using Qel::Ky::Plugins::PluginManager;
using Qel::Ky::Plugins::PluginType;

PluginRow ToRow(const Plugin& plugin)
{
    PluginRow row;
    row.id = plugin.GetId();
    row.name = plugin.GetName().ToUtf8();
    row.type = static_cast<std::int32_t>(plugin.GetType());
    row.guid = plugin.GetGUID().ToUtf8();
    return row;
}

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

bool ExistsAsFile(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::u8path(path), ec);
}

// How an error message names the database: a path as given, a connection
// string only in the masked form the database hands out once open. When
// opening failed there is none, and the exception's own message names the
// database, masked, instead.
std::string DescribeDatabase(const DatabaseSource& source, const std::string& database, const CQelDatabase& db)
{
    if (source.isPath)
        return "database '" + database + "'";
    const std::string masked = db.GetConnect().ToUtf8();
    return masked.empty() ? std::string("database error") : "database '" + masked + "'";
}

int RunQuery(const Options& options, std::ostream& out, std::ostream& err)
{
    const DatabaseSource source = ResolveDatabase(options.database, ExistsAsFile(options.database));
    CQelDatabase db;
    std::vector<Plugin> plugins;
    try {
        db.OpenEx(CString::FromUtf8(source.connectString), CQelDatabase::openReadOnly);
        PluginManager manager(&db);

        if (options.command == Command::List) {
            manager.GetPlugins(plugins, static_cast<PluginType>(options.type));
        } else {
            // GetPlugin leaves the record alone when no row matches, and every
            // row it delivers has ID equal to the one asked for; so an Id that
            // differs from the request before the call tells the two cases
            // apart.
            Plugin plugin;
            plugin.SetId(options.id == 0 ? 1 : 0);
            manager.GetPlugin(plugin, options.id);
            if (plugin.GetId() != options.id) {
                Report(err, "no plug-in with ID " + std::to_string(options.id));
                return ExitNotFound;
            }
            plugins.push_back(plugin);
        }
    } catch (const std::exception& e) {
        Report(err, DescribeDatabase(source, options.database, db) + ": " + ExceptionText(e));
        return ExitDatabaseError;
    }

    // Each row becomes UTF-8 only as it is written, so the output needs no
    // more memory than one row beside the result itself.
    const RowAt rowAt = [&plugins](std::size_t i) { return ToRow(plugins[i]); };
    const WidthsAt widthsAt = [&plugins](std::size_t i) {
        const Plugin& plugin = plugins[i];
        return CellWidths{DecimalWidth(plugin.GetId()), TerminalWidth(plugin.GetName().View()),
                          DecimalWidth(static_cast<std::int32_t>(plugin.GetType())),
                          TerminalWidth(plugin.GetGUID().View())};
    };
    errno = 0;
    if (options.command == Command::Get && options.json)
        out << FormatJsonObject(rowAt(0)) << '\n';
    else if (options.json)
        WriteJsonArray(out, plugins.size(), rowAt);
    else
        WriteTable(out, plugins.size(), rowAt, widthsAt);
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
        break;
    }
    return RunQuery(options, out, err);
}

}  // namespace QelPluginsTool
