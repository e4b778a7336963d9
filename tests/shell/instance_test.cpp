// Single instance on Linux: a second launch reaches the first through a
// private socket; strangers, oversized or malformed messages and folders
// others can enter are refused; an unreachable instance means an ordinary
// start.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "calmhand/shell/single_instance.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand::shell {
namespace {

using namespace std::chrono_literals;

struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;
  InstanceGuard::Receiver receiver() {
    return [this](SecondLaunch l) {
      std::lock_guard lock(m);
      launches.push_back(std::move(l));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 5s, [&] { return launches.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return launches.size();
  }
};

// A raw client: sends the bytes and reports whether it got the ack.
bool send_raw(const std::filesystem::path& socket_path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  bool acked = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char ack = 0;
    acked = ::recv(fd, &ack, 1, 0) == 1;
  }
  ::close(fd);
  return acked;
}

std::string framed(std::uint32_t len, const std::string& body) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((len >> (8 * i)) & 0xff);
  return out + body;
}

TEST(SingleInstance, SecondLaunchIsForwardedWithArgumentsAndFolder) {
  test::TempDir dir;
  const auto folder = dir / "instance";
  auto first = acquire_instance(folder, {{"calmhand"}, "/"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->guard);
  EXPECT_FALSE(first->forwarded);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Inbox inbox;
  first->guard->serve(inbox.receiver());

  const SecondLaunch launch{{"/usr/bin/calmhand", "--quit", "with space", "\xff bad utf-8"}, "/home/u/work"};
  auto second = acquire_instance(folder, launch);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->forwarded);
  EXPECT_FALSE(second->guard);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.launches[0].argv[0], "/usr/bin/calmhand");
  EXPECT_EQ(inbox.launches[0].argv[2], "with space");
  EXPECT_EQ(inbox.launches[0].argv[3], "\xEF\xBF\xBD bad utf-8");  // cannot match any switch
  EXPECT_EQ(inbox.launches[0].cwd, "/home/u/work");

  // Once the first instance has gone, the next launch is the first one.
  first->guard.reset();
  auto third = acquire_instance(folder, launch);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->forwarded);
  EXPECT_TRUE(third->guard);
}

TEST(SingleInstance, OversizedAndMalformedMessagesAreRefusedUnanswered) {
  test::TempDir dir;
  const auto folder = dir / "instance";
  auto first = acquire_instance(folder, {{"calmhand"}, "/"});
  ASSERT_TRUE(first && first->guard);
  Inbox inbox;
  first->guard->serve(inbox.receiver());
  const auto sock = folder / "instance.sock";
  const std::string ok = encode_launch({{"calmhand", "--minimized"}, "/"});
  struct Case {
    std::string name;
    std::string bytes;
  };
  for (const auto& c : std::vector<Case>{
           {"too long", framed(static_cast<std::uint32_t>(kMaxInstanceMessage + 1), std::string(64, 'x'))},
           {"not json", framed(5, "hello")},
           {"wrong shape", framed(12, R"({"argv":"x"})")},
           {"cut short", framed(static_cast<std::uint32_t>(ok.size()), ok.substr(0, 5))},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(send_raw(sock, c.bytes));
  }
  EXPECT_TRUE(send_raw(sock, framed(static_cast<std::uint32_t>(ok.size()), ok)));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.count(), 1u);
  EXPECT_EQ(inbox.launches[0].argv, (std::vector<std::string>{"calmhand", "--minimized"}));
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
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (folder / "instance.sock").c_str(), sizeof addr.sun_path - 1);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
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

TEST(SingleInstance, AnArgumentPastTheLimitStillReachesTheRunningInstance) {
  test::TempDir dir;
  const auto folder = dir / "instance";
  auto first = acquire_instance(folder, {{"calmhand"}, "/"});
  ASSERT_TRUE(first && first->guard);
  Inbox inbox;
  first->guard->serve(inbox.receiver());
  for (const auto& argv : {std::vector<std::string>{"calmhand", kHuge},
                           std::vector<std::string>{"calmhand", kHuge, "--quit"}}) {
    auto second = acquire_instance(folder, {argv, "/home/u"});
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->forwarded);
    EXPECT_FALSE(second->unanswered);
    EXPECT_FALSE(second->guard);
  }
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.launches[0].argv, (std::vector<std::string>{"calmhand"}));
  EXPECT_EQ(inbox.launches[1].argv, (std::vector<std::string>{"calmhand", "--quit"}));
  EXPECT_EQ(inbox.launches[1].cwd, "/home/u");
}

TEST(SingleInstance, TheRunningInstanceMayTakeTheForegroundBeforeTheLaunchIsSent) {
  test::TempDir dir;
  const auto folder = dir / "instance";
  auto first = acquire_instance(folder, {{"calmhand"}, "/"});
  ASSERT_TRUE(first && first->guard);
  std::mutex m;
  std::vector<std::string> order;
  Inbox inbox;
  first->guard->serve([&, deliver = inbox.receiver()](SecondLaunch l) {
    {
      std::lock_guard lock(m);
      order.push_back("received");
    }
    deliver(std::move(l));
  });
  ForwardOptions options;
  options.before_send = [&](std::uint32_t pid) {
    std::lock_guard lock(m);
    order.push_back("allow " + std::to_string(pid));
  };
  auto second = acquire_instance(folder, {{"calmhand"}, "/"}, options);
  ASSERT_TRUE(second && second->forwarded);
  ASSERT_TRUE(inbox.wait_for(1));
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<std::string>{"allow " + std::to_string(::getpid()), "received"}));
}

TEST(SingleInstance, AnInstanceThatAnswersAfterTheReachBoundStillTakesTheLaunch) {
  test::TempDir dir;
  const auto folder = dir / "instance";
  auto first = acquire_instance(folder, {{"calmhand"}, "/"});
  ASSERT_TRUE(first && first->guard);
  ForwardOptions options;
  options.reach_bound = 100ms;
  options.answer_bound = 20s;
  Inbox inbox;
  // The answer comes well after the reach bound: the delay is the case.
  first->guard->serve([&, deliver = inbox.receiver()](SecondLaunch l) {
    std::this_thread::sleep_for(options.reach_bound * 5);
    deliver(std::move(l));
  });
  auto second = acquire_instance(folder, {{"calmhand", "--minimized"}, "/"}, options);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->forwarded);
  EXPECT_FALSE(second->guard);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.count(), 1u);
}

TEST(SingleInstance, AnInstanceThatNeverAnswersEndsTheLaunchWithoutASecondProgram) {
  test::TempDir dir;
  const auto folder = dir / "instance";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // A running instance of this user that takes connections and never reads.
  int lock = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (folder / "instance.sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ForwardOptions options;
  options.reach_bound = 2s;
  options.answer_bound = 300ms;
  auto attempt = acquire_instance(folder, {{"calmhand"}, "/"}, options);
  ASSERT_TRUE(attempt);
  EXPECT_TRUE(attempt->unanswered);
  EXPECT_FALSE(attempt->forwarded);
  EXPECT_FALSE(attempt->guard);
  ::close(listener);
  ::close(lock);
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
