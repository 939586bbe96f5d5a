// SPDX-License-Identifier: Apache-2.0
// FuzzCommandLine.cpp - the tool's argument parser on any arguments (the input
// split at NUL bytes): no crash, a result or a reason, a password given in the
// wrong place never repeated in the reason, and connection strings judged as
// the library judges them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <QelDbAccess/QelDatabase.h>

#include "CommandLine.h"
#include "FuzzCheck.h"

namespace {

// Whether the library parses text as a connection string; the Engine= put
// last, which wins, stops it before any engine is tried.
bool LibraryParses(const std::string& text)
{
    try {
        CQelDatabase db;
        db.OpenEx(CString::FromUtf8(text + ";Engine=QelNoSuchEngine"));
    } catch (const CDBException& e) {
        return std::string(e.what()).find("Malformed connection string") == std::string::npos;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    // The tool's verdict on a connection string is the library's.
    for (const std::string& arg : args) {
        if (QelPluginsTool::IsExactUtf8(arg))
            QEL_FUZZ_CHECK(QelPluginsTool::ConnectStringFault(arg).empty() == LibraryParses(arg));
    }
    const QelPluginsTool::ParseResult result = QelPluginsTool::ParseCommandLine(args);
    QEL_FUZZ_CHECK(result.options.has_value() != !result.error.empty());
    if (result.options) {
        const QelPluginsTool::Options& options = *result.options;
        if (options.command == QelPluginsTool::Command::Demo)
            QEL_FUZZ_CHECK(QelPluginsTool::IsExactUtf8(options.demoPath));
        if (!options.database.empty())
            QEL_FUZZ_CHECK(QelPluginsTool::IsExactUtf8(options.database));
        (void)QelPluginsTool::ResolveDatabase(options.database);
        return 0;
    }
    // A password after a key that carries secrets is never echoed: its value
    // runs to the end of its pair, blanks and '=' included, also where it is
    // passed on inside another key's value.
    for (const std::string& arg : args) {
        const std::size_t at = arg.find("PWD=");
        if (at == std::string::npos || (at > 0 && arg[at - 1] != ';' && arg[at - 1] != '='))
            continue;
        const std::string value = arg.substr(at + 4, arg.find(';', at) - (at + 4));
        if (value.size() >= 3 && value.find_first_of("{}*'\\\"") == std::string::npos &&
            arg.find('{') == std::string::npos && QelPluginsTool::IsExactUtf8(arg))
            QEL_FUZZ_CHECK(result.error.find("PWD=" + value) == std::string::npos);
    }
    return 0;
}
