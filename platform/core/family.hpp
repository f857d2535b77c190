#pragma once
// What a family's source uses: the command table, and the argument helpers every command of the
// application shares.
#include "platform/shell/command.hpp"
#include "platform/shell/shell.hpp"

namespace velkora::core {

using Family = shell::CommandFamily;
using shell::CommandFn;
using shell::CommandTable;
using shell::fail;
using shell::invalid_args;
using shell::optional_bool;
using shell::optional_string;
using shell::required_bool;
using shell::required_number;
using shell::required_string;

}  // namespace velkora::core
