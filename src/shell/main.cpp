#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/util/diag.hpp"
#include "src/shell/run.hpp"

namespace {

// A closed standard descriptor would be taken by the next file we open, and our own
// diagnostics or the server's output would land in it.
void reopen_closed_std_descriptors() {
  int first = -1;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = -1;
    if (first >= 0) opened = dup(first);
    if (opened < 0) opened = open("/dev/null", O_RDWR);
    if (opened < 0) std::abort();
    if (first < 0) first = opened;
  }
}

}  // namespace

int main() {
  reopen_closed_std_descriptors();
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) velkora::util::fatal("failed to ignore SIGPIPE");
  velkora::app::run();
}
