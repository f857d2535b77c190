/*
 * Flushes buffered standard output, then ends the process with code 0.
 */
#include "src/shell/run.hpp"

#include <cstdio>
#include <cstdlib>

namespace velkora::app {

void run() {
  std::fflush(stdout);
  std::exit(0);
}

}  // namespace velkora::app
