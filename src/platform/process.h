// Running helper programs (systemctl, firewall tools, the desktop opener)
// with their output captured and a deadline from the caller's context.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pw::platform {

struct CommandResult {
  int exitCode = 0;    // 128 + signal number when killed by a signal
  std::string output;  // standard output and error output, interleaved, capped at 64 KiB
};

// Runs argv[0] (searched in PATH when it has no slash) with a clean signal
// mask. A program that cannot be started is an error; a non-zero exit is
// not. When the context ends first, the program is killed and the
// context's error returned.
Result<CommandResult> RunCommand(const std::vector<std::string>& argv, const Context& ctx);

// Like RunCommand, but a non-zero exit is an error:
// "<command>: Exit-Code N: <output>".
Result<std::string> RunChecked(const std::vector<std::string>& argv, const Context& ctx);

}  // namespace pw::platform
