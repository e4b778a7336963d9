// Single instance on Windows: a second launch reaches the first through a
// per-user named pipe; arguments past the limit are cut, oversized or
// malformed messages are refused, only this user may open the pipe, a late
// answer is waited for, and an instance that never answers ends the launch.

#include <windows.h>
#include <aclapi.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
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

// A pipe name of this test alone.
std::filesystem::path test_pipe(const char* what) {
  return std::filesystem::path(L"\\\\.\\pipe\\calmhand-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                               std::wstring(what, what + std::strlen(what)));
}

// A raw client: sends the bytes, then reports whether it got the ack.
bool send_raw(const std::filesystem::path& pipe, const std::string& bytes) {
  HANDLE h = INVALID_HANDLE_VALUE;
  // Between two clients the listener is briefly busy: wait for it, bounded.
  for (int attempt = 0; attempt < 10 && h == INVALID_HANDLE_VALUE; ++attempt) {
    h = ::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE && (::GetLastError() != ERROR_PIPE_BUSY || !::WaitNamedPipeW(pipe.c_str(), 5000)))
      return false;
  }
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  // The listener answers or drops the connection within its own bound.
  char ack = 0;
  const bool acked = ::ReadFile(h, &ack, 1, &n, nullptr) && n == 1;
  ::CloseHandle(h);
  return acked;
}

std::string framed(std::uint32_t len, const std::string& body) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((len >> (8 * i)) & 0xff);
  return out + body;
}

TEST(SingleInstanceWin, SecondLaunchIsForwardedWithArgumentsAndFolder) {
  test::TempDir dir;
  const auto key = dir / "instance";
  auto first = acquire_instance(key, {{"calmhand"}, "C:\\"});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->guard);
  EXPECT_FALSE(first->forwarded);
  Inbox inbox;
  first->guard->serve(inbox.receiver());

  const SecondLaunch launch{{"C:\\CalmHand\\calmhand.exe", "--quit", "with space", "\xff bad utf-8"}, "C:\\Users\\u"};
  auto second = acquire_instance(key, launch);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->forwarded);
  EXPECT_FALSE(second->guard);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.launches[0].argv[1], "--quit");
  EXPECT_EQ(inbox.launches[0].argv[2], "with space");
  EXPECT_EQ(inbox.launches[0].argv[3], "\xEF\xBF\xBD bad utf-8");  // cannot match any switch
  EXPECT_EQ(inbox.launches[0].cwd, "C:\\Users\\u");

  // Another key is another instance.
  auto other = acquire_instance(dir / "other", launch);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->guard);

  // Once the first instance has gone, the next launch is the first one.
  first->guard.reset();
  auto third = acquire_instance(key, launch);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->forwarded);
  EXPECT_TRUE(third->guard);
}

// Run in a child process by the next test: forwards to the pipe it names.
TEST(SingleInstanceWin, ChildForwardsToTheRunningInstance) {
  wchar_t pipe[512];
  if (::GetEnvironmentVariableW(L"CALMHAND_INSTANCE_CHILD_PIPE", pipe, 512) == 0) GTEST_SKIP() << "child side only";
  auto attempt = acquire_instance(std::filesystem::path(pipe), {{"calmhand", "--from-child"}, "C:\\child"});
  ASSERT_TRUE(attempt);
  EXPECT_TRUE(attempt->forwarded);
}

TEST(SingleInstanceWin, ALaunchInAnotherProcessOfThisUserIsForwarded) {
  const auto pipe = test_pipe("process");
  auto first = acquire_instance(pipe, {{"calmhand"}, "C:\\"});
  ASSERT_TRUE(first && first->guard);
  Inbox inbox;
  first->guard->serve(inbox.receiver());

  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring command = L"\"" + std::wstring(self) +
                         L"\" --gtest_filter=SingleInstanceWin.ChildForwardsToTheRunningInstance";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"CALMHAND_INSTANCE_CHILD_PIPE", pipe.c_str()));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  ::SetEnvironmentVariableW(L"CALMHAND_INSTANCE_CHILD_PIPE", nullptr);
  ASSERT_TRUE(started);
  const DWORD waited = ::WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_EQ(code, 0u);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.launches[0].argv, (std::vector<std::string>{"calmhand", "--from-child"}));
  EXPECT_EQ(inbox.launches[0].cwd, "C:\\child");
}

TEST(SingleInstanceWin, OversizedAndMalformedMessagesAreRefusedUnanswered) {
  const auto pipe = test_pipe("limits");
  auto first = acquire_instance(pipe, {{"calmhand"}, "C:\\"});
  ASSERT_TRUE(first && first->guard);
  Inbox inbox;
  first->guard->serve(inbox.receiver());
  const std::string ok = encode_launch({{"calmhand", "--minimized"}, "C:\\"});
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
    EXPECT_FALSE(send_raw(pipe, c.bytes));
  }
  EXPECT_TRUE(send_raw(pipe, framed(static_cast<std::uint32_t>(ok.size()), ok)));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.count(), 1u);
  EXPECT_EQ(inbox.launches[0].argv, (std::vector<std::string>{"calmhand", "--minimized"}));
}

TEST(SingleInstanceWin, OnlyThisUserMayOpenThePipe) {
  const auto pipe = test_pipe("dacl");
  auto first = acquire_instance(pipe, {{"calmhand"}, "C:\\"});
  ASSERT_TRUE(first && first->guard);
  HANDLE h = ::CreateFileW(pipe.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  ::CloseHandle(h);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);

  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
  ::CloseHandle(token);
  EXPECT_TRUE(::EqualSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &allowed->SidStart));
  ::LocalFree(sd);
}

TEST(SingleInstanceWin, AnInstanceThatNeverAnswersEndsTheLaunchWithoutASecondProgram) {
  const auto pipe = test_pipe("silent");
  // A process of this user holds the name and takes connections but never
  // answers.
  HANDLE squatter = ::CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  auto attempt = acquire_instance(pipe, {{"calmhand", "secret"}, "C:\\"}, 300ms);
  ASSERT_TRUE(attempt);
  EXPECT_FALSE(attempt->forwarded);
  EXPECT_FALSE(attempt->guard);
  // It took the connection: never a second program beside it.
  EXPECT_TRUE(attempt->unanswered);
  ::CloseHandle(squatter);
  auto fresh = acquire_instance(pipe, {{"calmhand"}, "C:\\"});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->guard);
}

const std::string kHuge(70 * 1024, 'x');  // past the message limit on its own

TEST(SingleInstanceWin, AnArgumentPastTheLimitStillReachesTheRunningInstance) {
  const auto pipe = test_pipe("huge");
  auto first = acquire_instance(pipe, {{"calmhand"}, "C:\\"});
  ASSERT_TRUE(first && first->guard);
  Inbox inbox;
  first->guard->serve(inbox.receiver());
  for (const auto& argv : {std::vector<std::string>{"calmhand", kHuge},
                           std::vector<std::string>{"calmhand", kHuge, "--quit"}}) {
    auto second = acquire_instance(pipe, {argv, "C:\\work"});
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->forwarded);
    EXPECT_FALSE(second->unanswered);
    EXPECT_FALSE(second->guard);
  }
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.launches[0].argv, (std::vector<std::string>{"calmhand"}));
  EXPECT_EQ(inbox.launches[1].argv, (std::vector<std::string>{"calmhand", "--quit"}));
  EXPECT_EQ(inbox.launches[1].cwd, "C:\\work");
}

TEST(SingleInstanceWin, TheRunningInstanceMayTakeTheForegroundBeforeTheLaunchIsSent) {
  const auto pipe = test_pipe("foreground");
  auto first = acquire_instance(pipe, {{"calmhand"}, "C:\\"});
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
    allow_foreground_to(pid);
  };
  auto second = acquire_instance(pipe, {{"calmhand"}, "C:\\"}, options);
  ASSERT_TRUE(second && second->forwarded);
  ASSERT_TRUE(inbox.wait_for(1));
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<std::string>{"allow " + std::to_string(::GetCurrentProcessId()), "received"}));
}

TEST(SingleInstanceWin, AnInstanceThatAnswersAfterTheReachBoundStillTakesTheLaunch) {
  const auto pipe = test_pipe("late");
  auto first = acquire_instance(pipe, {{"calmhand"}, "C:\\"});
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
  auto second = acquire_instance(pipe, {{"calmhand", "--minimized"}, "C:\\"}, options);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->forwarded);
  EXPECT_FALSE(second->guard);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.count(), 1u);
}

TEST(SingleInstanceWin, DefaultPipeNamesTheIdentifierUserAndSession) {
  auto name = default_instance_folder("app.calmhand.desktop");
  ASSERT_TRUE(name);
  const std::wstring text = name->wstring();
  EXPECT_EQ(text.rfind(L"\\\\.\\pipe\\app.calmhand.desktop-S-1-", 0), 0u) << name->string();
  DWORD session = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
  const std::wstring tail = L"-" + std::to_wstring(session);
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

}  // namespace
}  // namespace calmhand::shell
