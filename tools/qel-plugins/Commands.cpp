// Commands.cpp - list, get and demo, with the tool's error reporting.
#include "Commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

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
    if (const auto* db = dynamic_cast<const CDBException*>(&e); db && !db->m_strError.IsEmpty())
        return db->m_strError.ToUtf8();
    const char* what = e.what();
    return what && *what ? what : "unknown error";
}

bool ExistsAsFile(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(path), ec);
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
    try {
        db.OpenEx(CString::FromUtf8(source.connectString), CQelDatabase::openReadOnly);
        PluginManager manager(&db);

        if (options.command == Command::List) {
            std::vector<Plugin> plugins;
            manager.GetPlugins(plugins, static_cast<PluginType>(options.type));
            std::vector<PluginRow> rows;
            rows.reserve(plugins.size());
            for (const Plugin& plugin : plugins)
                rows.push_back(ToRow(plugin));
            out << (options.json ? FormatJsonArray(rows) : FormatTable(rows));
            return ExitDone;
        }

        // GetPlugin leaves the record alone when no row matches, and every row
        // it delivers has ID equal to the one asked for; so an Id that differs
        // from the request before the call tells the two cases apart.
        Plugin plugin;
        plugin.SetId(options.id == 0 ? 1 : 0);
        manager.GetPlugin(plugin, options.id);
        if (plugin.GetId() != options.id) {
            err << "qel-plugins: no plug-in with ID " << options.id << '\n';
            return ExitNotFound;
        }
        const PluginRow row = ToRow(plugin);
        out << (options.json ? FormatJsonObject(row) + "\n" : FormatTable({row}));
        return ExitDone;
    } catch (const std::exception& e) {
        err << "qel-plugins: " << DescribeDatabase(source, options.database, db) << ": "
            << ExceptionText(e) << '\n';
        return ExitDatabaseError;
    }
}

int RunDemo(const Options& options, std::ostream& out, std::ostream& err)
{
    const std::string& path = options.demoPath;
    // Creating the file exclusively is what keeps demo from ever overwriting
    // one, with no window between a check and the creation.
#ifdef _WIN32
    // The Windows C runtime ignores fopen's "x" and truncates; _O_EXCL does not.
    const int fd = _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    std::FILE* file = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
#else
    std::FILE* file = std::fopen(path.c_str(), "wx");
#endif
    if (!file) {
        const int error = errno;
        if (error == EEXIST)
            err << "qel-plugins: '" << path << "' already exists; demo never overwrites a file\n";
        else
            err << "qel-plugins: cannot create '" << path << "': " << std::strerror(error) << '\n';
        return ExitDatabaseError;
    }
    std::fclose(file);

    try {
        FillDemoRegistry(path);
    } catch (const std::exception& e) {
        // The file is ours, made a moment ago: leave nothing half-built behind.
        std::remove(path.c_str());
        err << "qel-plugins: cannot create demo registry '" << path << "': " << ExceptionText(e) << '\n';
        return ExitDatabaseError;
    }
    out << "created '" << path << "' with " << kDemoPluginCount << " plug-ins of types 1 to " << kDemoTypeCount
        << '\n';
    return ExitDone;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    const ParseResult parsed = ParseCommandLine(args);
    if (!parsed.options) {
        err << "qel-plugins: " << parsed.error << '\n' << ShortUsageText();
        return ExitUsage;
    }
    const Options& options = *parsed.options;
    switch (options.command) {
    case Command::Help:
        out << UsageText();
        return ExitDone;
    case Command::Version:
        out << VersionText();
        return ExitDone;
    case Command::Demo:
        return RunDemo(options, out, err);
    case Command::List:
    case Command::Get:
        break;
    }
    return RunQuery(options, out, err);
}

}  // namespace QelPluginsTool
