#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/util/diag.hpp"
#include "src/app/run.hpp"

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
  // Started with SIGCHLD ignored, the kernel would reap the server itself: its end could not
  // be seen, and its id could be reused before the kill at exit.
  struct sigaction child_default {};
  child_default.sa_handler = SIG_DFL;
  if (sigaction(SIGCHLD, &child_default, nullptr) != 0)
    velkora::util::fatal("failed to restore the default SIGCHLD disposition");
  velkora::app::run();
}
