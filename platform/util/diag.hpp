#pragma once
// Diagnostics: lines on standard error. Failing to write one is fatal, as is any broken
// invariant: the message goes to standard error and the process aborts without unwinding.
#include <string_view>

namespace velkora::util {

// Writes `line` and a line feed to standard error in one write; aborts if that fails.
void eprintln(std::string_view line);

[[noreturn]] void fatal(std::string_view message);

}  // namespace velkora::util
