// The module's entry into the command line (declared by the module, which
// cannot reach up to this folder).
#include "cli/run.hpp"
#include "pymodule/command_line.hpp"

namespace tarnwick::py {

int run_command_line(std::span<const std::string> argv) { return cli::run(argv); }

}  // namespace tarnwick::py
