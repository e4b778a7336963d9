#include "calmhand/test/xvfb.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace calmhand::test {

namespace {

using Clock = std::chrono::steady_clock;

// What the server writes to fd until a whole line, its end or the deadline.
std::string read_line(int fd, Clock::time_point deadline) {
  std::string text;
  char buffer[64];
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

void XvfbDisplay::SetUp() {
  const char* display = std::getenv("DISPLAY");
  if (display && *display) return;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string fd_text = std::to_string(fds[1]);
  // -displayfd: Xvfb writes its display number there once it accepts clients.
  // -noreset: suites start programs one after another, and a server that
  // resets when its last client leaves refuses the next one meanwhile.
  std::vector<std::string> args{"/usr/bin/Xvfb", "-displayfd", fd_text, "-screen", "0", "1280x1024x24",
                                "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&xvfb_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    xvfb_ = -1;
    ::close(fds[0]);
    FAIL() << "Xvfb could not be started";
  }
  std::string number = read_line(fds[0], Clock::now() + std::chrono::seconds(15));
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
}

void XvfbDisplay::TearDown() {
  if (xvfb_ <= 0) return;
  ::kill(xvfb_, SIGTERM);
  // A server that does not go within its bound is killed.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(xvfb_, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(xvfb_, SIGKILL);
      ::waitpid(xvfb_, &status, 0);
      break;
    }
    ::poll(nullptr, 0, 10);
  }
  xvfb_ = -1;
}

}  // namespace calmhand::test
