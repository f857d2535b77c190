/*
 * Reads a pid file left by an earlier run and asks ps and /proc whether that process is a server
 * of this bundle. If it is, the process is killed with the kill program, and write_pid_file later
 * records the new server. The helpers start ps and kill through the search path and always reap
 * them. One helper collects standard output while draining standard error.
 */
#include "src/server/pid_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/util/file.hpp"
#include "platform/util/spawn.hpp"
#include "platform/util/text.hpp"

namespace velkora::server {
namespace fs = std::filesystem;
namespace {

void wait_for_end(pid_t pid) {
  int status;
  // Retries only when a signal interrupts the wait; any other failure ends it with nothing
  // reported.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Runs a program found through the inherited search path with empty standard input and
// captured standard output and error; waits for its end. Returns the captured standard output.
std::optional<std::string> run_captured(const std::vector<std::string>& args) {
  int out[2], err[2];
  // O_CLOEXEC keeps these pipe ends from being inherited across exec; the spawn maps the write
  // ends onto the child's descriptors 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  const auto pid = util::spawn({.argv = args,
                                .search_path = true,
                                .descriptors = {{.target = 0, .path = "/dev/null", .flags = O_RDONLY},
                                                {.target = 1, .from = out[1]},
                                                {.target = 2, .from = err[1]}}});
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are already closed at this point, so each read end reports end of file
  // once the child's copies close.
  if (!pid) {
    ::close(out[0]);
    ::close(err[0]);
    return std::nullopt;
  }
  std::string captured;
  // Both pipes are drained: an unread standard error could fill its pipe and stall the child
  // before it ends.
  std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // POLLHUP and POLLERR also lead to a read, which then returns 0 or -1 and closes that end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      // Only standard output (index 0) is kept; standard error is read and dropped.
      if (i == 0) captured.append(buf, static_cast<std::size_t>(n));
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  // The child is reaped only after both pipes are done, so no zombie is left.
  wait_for_end(*pid);
  return captured;
}

// Runs a program found through the inherited search path with inherited standard streams
// and waits for its end; whether it started and how it ended are not reported.
void run_inherited(const std::vector<std::string>& args) {
  if (const auto pid = util::spawn({.argv = args, .search_path = true})) wait_for_end(*pid);
}

}  // namespace

std::optional<std::uint32_t> parse_pid_file(std::string_view text) {
  std::string_view digits = util::trim_unicode_whitespace(text);
  // from_chars accepts no leading plus, so it is removed first; a minus sign fails the digit check
  // below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  // A value past 2^32-1 gives result_out_of_range, so "4294967296" is refused, while " +123\n"
  // gives 123.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool is_stale_server(const fs::path& server_script, std::string_view ps_output) {
  // Both sides go through lossy UTF-8, so paths with invalid bytes still compare as text.
  return util::utf8_lossy(ps_output).find(util::utf8_lossy(server_script.native())) != std::string::npos;
}

bool works_in_folder(std::uint32_t pid, const fs::path& folder) {
  struct stat cwd, wanted;
  // stat follows the cwd link, so device and inode compare the folders themselves rather than
  // their names. Without /proc or the needed permission, stat fails and the answer is false.
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  return ::stat(link.c_str(), &cwd) == 0 && ::stat(folder.c_str(), &wanted) == 0 &&
         cwd.st_dev == wanted.st_dev && cwd.st_ino == wanted.st_ino;
}

void remove_left_over_server(const fs::path& pid_file, const fs::path& server_script) {
  const auto text = util::read_utf8_file(pid_file);
  if (!text) return;
  const auto pid = parse_pid_file(*text);
  if (!pid) return;
  const std::string number = std::to_string(*pid);
  // "command=" asks for the full command line with no header; a pid with no process gives empty
  // output.
  const auto output = run_captured({"ps", "-p", number, "-o", "command="});
  if (!output) return;
  // A server may replace its own process title; its working folder still gives it away.
  if (!is_stale_server(server_script, *output) && !works_in_folder(*pid, server_script.parent_path())) return;
  run_inherited({"kill", "-9", number});
  // The kill program ending does not mean the target has ended; the pause gives it time before the
  // caller goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void write_pid_file(const fs::path& pid_file, pid_t pid) {
  // trunc makes the pid the file's whole text: decimal with no newline, which parse_pid_file reads
  // back.
  if (std::ofstream out(pid_file, std::ios::binary | std::ios::trunc); out) out << pid;
}

}  // namespace velkora::server
