// Running a helper command as a child process and collecting what it prints.
#pragma once

#include <string>
#include <vector>

#include "platform/error/error.h"

namespace platform::process {

// Runs argv[0], found on the search path, with standard input and standard error on
// /dev/null and SIGPIPE at its default action whatever this process does with it, and
// returns everything it wrote to standard output. Fails when the command
// cannot be started, is ended by a signal or exits with a status other than 0.
Result<std::string> output(const std::vector<std::string>& argv);

}  // namespace platform::process
