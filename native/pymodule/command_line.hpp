// The command-line program as the module's _run_cli calls it. The module
// sits below the command line, so it only declares the entry here; the
// command-line front end (cli/, linked into the module) defines it.
#pragma once

#include <span>
#include <string>

namespace tarnwick::py {

// Runs the command line with `argv` (program name first) on the calling
// thread until it ends; the exit status, 0 or 1.
int run_command_line(std::span<const std::string> argv);

}  // namespace tarnwick::py
