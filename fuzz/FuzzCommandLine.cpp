// SPDX-License-Identifier: Apache-2.0
// FuzzCommandLine.cpp - the tool's argument parser on any arguments (the input
// split at NUL bytes): no crash, a result or a reason, and a password given in
// the wrong place never repeated in the reason.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    const QelPluginsTool::ParseResult result = QelPluginsTool::ParseCommandLine(args);
    QEL_FUZZ_CHECK(result.options.has_value() != !result.error.empty());
    if (result.options) {
        const QelPluginsTool::Options& options = *result.options;
        if (options.command == QelPluginsTool::Command::Demo)
            QEL_FUZZ_CHECK(QelPluginsTool::IsExactUtf8(options.demoPath));
        if (!options.database.empty())
            QEL_FUZZ_CHECK(QelPluginsTool::IsExactUtf8(options.database));
        (void)QelPluginsTool::ResolveDatabase(options.database, false);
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
