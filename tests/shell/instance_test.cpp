// Single instance on Linux: a second launch reaches the first through a
// private socket in a folder of this user alone; strangers and folders
// others can enter are refused; an unreachable instance means an ordinary
// start. The cases every transport passes run here too (instance_cases.cpp)
// over the socket, with what they need of it below.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "calmhand/shell/single_instance.hpp"
#include "calmhand/test/temp_dir.hpp"
#include "instance_cases.hpp"

namespace calmhand::shell {
namespace {

sockaddr_un socket_address(const std::filesystem::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

}  // namespace

namespace instance_cases {

const Folders kFolders{"/", "/usr/bin/calmhand", "/home/u/work"};

std::filesystem::path test_key(const test::TempDir& dir, const char* what) { return dir / what; }

namespace {

// Holds the instance's lock and listens on its socket, never accepting.
struct SilentSocket final : SilentInstance {
  int lock = -1;
  int listener = -1;
  ~SilentSocket() override {
    if (listener >= 0) ::close(listener);
    if (lock >= 0) ::close(lock);
  }
};

}  // namespace

// A raw client: sends the bytes and reports whether it got the ack.
bool send_raw(const std::filesystem::path& key, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = socket_address(key / "instance.sock");
  bool acked = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char ack = 0;
    acked = ::recv(fd, &ack, 1, 0) == 1;
  }
  ::close(fd);
  return acked;
}

std::uint32_t this_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::unique_ptr<SilentInstance> hold_silently(const std::filesystem::path& key) {
  auto silent = std::make_unique<SilentSocket>();
  if (::mkdir(key.c_str(), 0700) != 0) return nullptr;
  silent->lock = ::open((key / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (silent->lock < 0 || ::flock(silent->lock, LOCK_EX) != 0) return nullptr;
  silent->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = socket_address(key / "instance.sock");
  if (::bind(silent->listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  if (::listen(silent->listener, 4) != 0) return nullptr;
  return silent;
}

namespace {

// Reads exactly `size` bytes, within the socket's receive time-out.
bool read_exactly(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one framed launch message whole, as the listener does before it
// answers.
void read_message(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  unsigned char header[4];
  if (!read_exactly(fd, reinterpret_cast<char*>(header), 4)) return;
  const std::uint32_t len = std::uint32_t{header[0]} | (std::uint32_t{header[1]} << 8) |
                            (std::uint32_t{header[2]} << 16) | (std::uint32_t{header[3]} << 24);
  if (len > kMaxInstanceMessage) return;
  std::string body(len, '\0');
  (void)read_exactly(fd, body.data(), len);
}

// Holds the instance's lock and closes each connection it accepts, unread
// or once it has read the message.
class CuttingSocket final : public CuttingInstance {
 public:
  explicit CuttingSocket(CutOff when) : when_(when) {}
  ~CuttingSocket() override {
    if (cutter_.joinable()) {
      char b = 1;
      (void)!::write(wake_[1], &b, 1);
      cutter_.join();
    }
    for (int fd : {listener_, lock_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }

  bool start(const std::filesystem::path& key) {
    if (::mkdir(key.c_str(), 0700) != 0) return false;
    lock_ = ::open((key / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) return false;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = socket_address(key / "instance.sock");
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (::listen(listener_, 4) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return false;
    cutter_ = std::thread([this] {
      while (true) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (when_ == CutOff::after_the_message) read_message(fd);
        ::close(fd);
        cut_one();
      }
    });
    return true;
  }

 private:
  CutOff when_;
  int lock_ = -1;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread cutter_;
};

}  // namespace

std::unique_ptr<CuttingInstance> cut_off_each(const std::filesystem::path& key, CutOff when) {
  auto cutting = std::make_unique<CuttingSocket>(when);
  if (!cutting->start(key)) return nullptr;
  return cutting;
}

}  // namespace instance_cases

namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, TheInstanceFolderIsMadeForThisUserAlone) {
  test::TempDir dir;
  const auto folder = dir / "instance";
  auto first = acquire_instance(folder, {{"calmhand"}, "/"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->guard);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SingleInstance, FoldersOthersCanEnterAreRefused) {
  test::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
  EXPECT_FALSE(acquire_instance(dir / "open", {{"calmhand"}, "/"}));
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(acquire_instance(dir / "link", {{"calmhand"}, "/"}));
  dir.write("file", "x");
  EXPECT_FALSE(acquire_instance(dir / "file", {{"calmhand"}, "/"}));
}

TEST(SingleInstance, AnInstanceThatCannotBeReachedMeansAnOrdinaryStart) {
  test::TempDir dir;
  const auto folder = dir / "instance";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // Someone holds the lock but never listens.
  int lock = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto attempt = acquire_instance(folder, {{"calmhand"}, "/"}, 200ms);
  ASSERT_TRUE(attempt);
  EXPECT_FALSE(attempt->forwarded);
  EXPECT_FALSE(attempt->guard);
  ::close(lock);
  // A socket left behind by an instance that ended is no obstacle.
  auto fresh = acquire_instance(folder, {{"calmhand"}, "/"});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->guard);
}

// A launch that reached the instance but was still in its socket's queue
// when the instance stopped listening is told the instance is ending, not
// cut off unanswered: it waits for it to go and is then the first itself.
TEST(SingleInstance, ALaunchStillQueuedWhenTheListenerStopsWaitsAndIsTheFirst) {
  test::TempDir dir;
  const auto folder = dir / "instance";
  auto first = acquire_instance(folder, {{"calmhand"}, "/"});
  ASSERT_TRUE(first && first->guard);
  // Never served: the launch stays queued until the guard goes.
  std::mutex m;
  std::condition_variable cv;
  bool reached = false;
  ForwardOptions options;  // the program's bounds
  options.before_send = [&](std::uint32_t) {
    std::lock_guard lock(m);
    reached = true;
    cv.notify_all();
  };
  std::optional<Result<InstanceAttempt>> attempt;
  std::thread second([&] { attempt = acquire_instance(folder, {{"calmhand", "--minimized"}, "/"}, options); });
  bool was_reached = false;
  {
    std::unique_lock lock(m);
    was_reached = cv.wait_for(lock, 5s, [&] { return reached; });
  }
  first->guard.reset();  // the instance ends
  second.join();
  ASSERT_TRUE(was_reached);
  ASSERT_TRUE(attempt && *attempt);
  EXPECT_FALSE((*attempt)->forwarded);
  EXPECT_FALSE((*attempt)->unanswered);
  EXPECT_TRUE((*attempt)->guard);
}

TEST(SingleInstance, ASocketOfAnotherUserIsNotTalkedTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::TempDir dir;
  const auto folder = dir / "instance";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The impostor: holds the lock, binds the socket, then listens as nobody.
    int lock = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ::flock(lock, LOCK_EX);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = socket_address(folder / "instance.sock");
    ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::listen(fd, 4);
    (void)!::write(ready[1], "r", 1);
    // Swallows whatever a client sends and acknowledges it, as a program
    // that wanted to catch CalmHand's launches would.
    while (true) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) break;
      timeval tv{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, "A", 1, MSG_NOSIGNAL);
      ::close(c);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  auto attempt = acquire_instance(folder, {{"calmhand", "secret"}, "/"}, 300ms);
  ASSERT_TRUE(attempt);
  EXPECT_FALSE(attempt->forwarded);  // refused to talk: an ordinary start
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
}

const std::string kHuge(70 * 1024, 'x');  // past the message limit on its own

TEST(FitLaunch, CutsPastTheLimitAndKeepsTheSwitchesWhereverTheyStood) {
  // Messages of exactly 65 536 and 65 537 bytes.
  const SecondLaunch exact = instance_cases::launch_of_size(65536, "/w");
  const SecondLaunch over = instance_cases::launch_of_size(65537, "/w");
  ASSERT_EQ(encode_launch(exact).size(), 65536u);
  ASSERT_EQ(encode_launch(over).size(), 65537u);
  struct Case {
    const char* name;
    SecondLaunch launch;
    std::vector<std::string> argv;
    std::string cwd;
  };
  const std::vector<Case> cases{
      {"fits: unchanged", {{"calmhand", "--minimized", "a"}, "/w"}, {"calmhand", "--minimized", "a"}, "/w"},
      {"one huge argument", {{"calmhand", kHuge, "after"}, "/w"}, {"calmhand"}, "/w"},
      {"huge then --quit", {{"calmhand", kHuge, "--quit"}, "/w"}, {"calmhand", "--quit"}, "/w"},
      {"switches before and after",
       {{"calmhand", "--MINIMIZED", "a", kHuge, "b", "--quit"}, "/w"},
       {"calmhand", "--MINIMIZED", "a", "--quit"},
       "/w"},
      {"each switch once", {{"calmhand", "--quit", kHuge, "--quit", "--minimized", "--Minimized"}, "/w"},
       {"calmhand", "--quit", "--minimized"}, "/w"},
      {"a huge folder goes too", {{"calmhand", "--quit"}, kHuge}, {"calmhand", "--quit"}, ""},
      {"look-alikes are not kept", {{"calmhand", kHuge, "--quit=now", "--minimize"}, "/w"}, {"calmhand"}, "/w"},
      {"an upper-case switch after the cut", {{"calmhand", kHuge, "--MINIMIZED"}, "/w"}, {"calmhand", "--MINIMIZED"},
       "/w"},
      {"exactly the limit: whole", exact, exact.argv, "/w"},
      {"one byte more: cut", over, {"calmhand"}, "/w"},
      {"cut right at the limit", {{"calmhand", exact.argv[1], "z"}, "/w"}, exact.argv, "/w"},
      {"cut one byte before it", {{"calmhand", over.argv[1], "z"}, "/w"}, {"calmhand"}, "/w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SecondLaunch fitted = fit_launch(c.launch);
    EXPECT_EQ(fitted.argv, c.argv);
    EXPECT_EQ(fitted.cwd, c.cwd);
    EXPECT_LE(encode_launch(fitted).size(), kMaxInstanceMessage);
  }
  // Many small arguments: as many as fit, in order, right up to the limit.
  std::vector<std::string> many{"calmhand"};
  for (int i = 0; i < 20000; ++i) many.push_back("arg" + std::to_string(i));
  many.push_back("--quit");
  const SecondLaunch fitted = fit_launch({many, "/w"});
  const std::string text = encode_launch(fitted);
  EXPECT_LE(text.size(), kMaxInstanceMessage);
  EXPECT_GT(text.size(), kMaxInstanceMessage - 16);
  EXPECT_EQ(fitted.argv.back(), "--quit");
  for (std::size_t i = 0; i + 1 < fitted.argv.size(); ++i) ASSERT_EQ(fitted.argv[i], many[i]);
}

TEST(SingleInstance, DefaultFolderIsUnderTheRuntimeDirectory) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(default_instance_folder("app.calmhand.desktop"), std::filesystem::path("/run/user/1000/app.calmhand.desktop"));
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  EXPECT_FALSE(default_instance_folder("app.calmhand.desktop"));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(default_instance_folder("app.calmhand.desktop"));
  if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

}  // namespace
}  // namespace calmhand::shell
