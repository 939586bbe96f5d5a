// SPDX-License-Identifier: Apache-2.0
// qel-plugins: lists the plug-ins registered in a system database.
#include <iostream>
#include <string>
#include <vector>

#include "Commands.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int code = QelPluginsTool::Run(args, std::cout, std::cerr);
    std::cout.flush();
    return code;
}
