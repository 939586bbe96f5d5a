// SPDX-License-Identifier: Apache-2.0
// Commands.h - qel-plugins' commands, run against the parsed command line.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace QelPluginsTool {

// The tool's exit codes; the manual page documents them.
enum ExitCode : int {
    ExitDone = 0,
    ExitNotFound = 1,        // get: no plug-in has that identifier
    ExitUsage = 2,
    ExitDatabaseError = 3,   // the database could not be opened or read, or demo could not create it
    ExitOutputError = 4,     // the output could not be written
};

// Runs the tool on the arguments after the program name; all output goes to
// out and err, and the result is the exit code. Results are written to out as
// they are formatted; a failure of out is reported on err with
// ExitOutputError. Every message on err is shown as TerminalText.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace QelPluginsTool
