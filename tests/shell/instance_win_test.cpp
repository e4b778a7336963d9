// Single instance on Windows: a second launch reaches the first through a
// per-user named pipe, also from another process, and only this user may
// open the pipe. The cases every transport passes run here too
// (instance_cases.cpp) over the pipe, with what they need of it below.

#include <windows.h>
#include <aclapi.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "calmhand/shell/single_instance.hpp"
#include "instance_cases.hpp"

namespace calmhand::shell {
namespace {

// A pipe name of this test alone.
std::filesystem::path test_pipe(const char* what) {
  // The process id keeps two runs of the suite at the same time off each other's pipe, and `what`
  // keeps the tests of one run apart: process 1234 with "dacl" gives
  // \\.\pipe\calmhand-test-1234-dacl. The name is widened character by character, so it must be
  // plain ASCII.
  return std::filesystem::path(L"\\\\.\\pipe\\calmhand-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                               std::wstring(what, what + std::strlen(what)));
}

}  // namespace

namespace instance_cases {

const Folders kFolders{"C:\\", "C:\\CalmHand\\calmhand.exe", "C:\\Users\\u"};

std::filesystem::path test_key(const test::TempDir&, const char* what) { return test_pipe(what); }

// A raw client: sends the bytes, then reports whether it got the ack.
bool send_raw(const std::filesystem::path& pipe, const std::string& bytes) {
  HANDLE h = INVALID_HANDLE_VALUE;
  // Between two clients the listener is briefly busy: wait for it, bounded.
  for (int attempt = 0; attempt < 10 && h == INVALID_HANDLE_VALUE; ++attempt) {
    h = ::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Only a busy pipe is worth waiting for; a name that does not exist fails at once. A wait that
    // succeeds reserves nothing, since another client can open the free instance first, so the
    // loop has to open again.
    if (h == INVALID_HANDLE_VALUE && (::GetLastError() != ERROR_PIPE_BUSY || !::WaitNamedPipeW(pipe.c_str(), 5000)))
      return false;
  }
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  // The listener answers or drops the connection within its own bound.
  char ack = 0;
  // The ack's value is not looked at, one byte is enough. A dropped connection fails the read or
  // yields no byte, and both count as not acked, so the write above needs no check of its own.
  const bool acked = ::ReadFile(h, &ack, 1, &n, nullptr) && n == 1;
  ::CloseHandle(h);
  return acked;
}

std::uint32_t this_process_id() { return ::GetCurrentProcessId(); }

namespace {

// Holds the pipe's name with its one instance, never connecting a client.
struct SilentPipe final : SilentInstance {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  ~SilentPipe() override {
    if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
  }
};

}  // namespace

std::unique_ptr<SilentInstance> hold_silently(const std::filesystem::path& key) {
  auto silent = std::make_unique<SilentPipe>();
  // The first-instance flag makes this fail when the name is already taken. A client can open the
  // pipe even though ConnectNamedPipe is not called; it then waits for an answer that does not
  // come.
  silent->pipe = ::CreateNamedPipeW(key.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                    PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  if (silent->pipe == INVALID_HANDLE_VALUE) return nullptr;
  return silent;
}

namespace {

// Reads exactly `size` bytes from the overlapped pipe, each read within 5 s.
bool read_exactly(HANDLE pipe, char* data, DWORD size) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return false;
  bool ok = true;
  // A byte pipe may hand over less than was asked, so 10 bytes can arrive as 4 and then 6. A size
  // of 0 reads nothing and succeeds.
  while (ok && size > 0) {
    // The kernel may write to this structure and to the caller's buffer until the read ends, so a
    // read that timed out is cancelled and then waited for before either goes out of scope.
    OVERLAPPED ov{};
    ov.hEvent = event;
    ::ResetEvent(event);
    DWORD done = 0;
    if (!::ReadFile(pipe, data, size, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) {
      ok = false;
    } else if (::WaitForSingleObject(event, 5000) != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe, &ov);
      ::GetOverlappedResult(pipe, &ov, &done, TRUE);
      ok = false;
    } else if (!::GetOverlappedResult(pipe, &ov, &done, FALSE) || done == 0) {
      // Without the test for zero bytes the loop could go round without getting nearer to its end.
      ok = false;
    } else {
      data += done;
      size -= done;
    }
  }
  ::CloseHandle(event);
  return ok;
}

// Reads one framed launch message whole, as the listener does before it
// answers.
void read_message(HANDLE pipe) {
  unsigned char header[4];
  if (!read_exactly(pipe, reinterpret_cast<char*>(header), 4)) return;
  // The length is little-endian: 2C 01 00 00 is 0x012C, 300 bytes. Unsigned bytes keep values from
  // 0x80 up from being sign-extended.
  const std::uint32_t len = std::uint32_t{header[0]} | (std::uint32_t{header[1]} << 8) |
                            (std::uint32_t{header[2]} << 16) | (std::uint32_t{header[3]} << 24);
  // Checked before the allocation, since four bytes can claim almost 4 GiB.
  if (len > kMaxInstanceMessage) return;
  std::string body(len, '\0');
  (void)read_exactly(pipe, body.data(), len);
}

// Holds the pipe's name with its one instance and disconnects each client
// as soon as it has connected, unread, or once it has read the message.
class CuttingPipe final : public CuttingInstance {
 public:
  explicit CuttingPipe(CutOff when) : when_(when) {}
  ~CuttingPipe() override {
    // The thread uses both handles, so it is stopped and joined before they are closed. After a
    // failed start() there is no thread, only perhaps a handle to close.
    if (cutter_.joinable()) {
      ::SetEvent(stop_);
      cutter_.join();
    }
    for (HANDLE h : {pipe_, stop_})
      if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }

  bool start(const std::filesystem::path& key) {
    // Overlapped, so that the thread can wait for a client and for stop_ together; a blocking
    // connect would not notice stop_.
    pipe_ = ::CreateNamedPipeW(key.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (pipe_ == INVALID_HANDLE_VALUE || stop_ == nullptr) return false;
    cutter_ = std::thread([this] {
      HANDLE connected = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      while (connected != nullptr) {
        OVERLAPPED ov{};
        ov.hEvent = connected;
        ::ResetEvent(connected);
        // An overlapped connect returns zero even when all is well. Pending means wait;
        // ERROR_PIPE_CONNECTED and ERROR_NO_DATA mean a client came before the call, the latter
        // already gone again, and both go on to the disconnect that frees the instance for the
        // next client.
        if (!::ConnectNamedPipe(pipe_, &ov)) {
          const DWORD err = ::GetLastError();
          if (err == ERROR_IO_PENDING) {
            HANDLE waits[2] = {connected, stop_};
            if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
              ::CancelIoEx(pipe_, &ov);
              DWORD ignored = 0;
              ::GetOverlappedResult(pipe_, &ov, &ignored, TRUE);
              break;
            }
          } else if (err != ERROR_PIPE_CONNECTED && err != ERROR_NO_DATA) {
            break;
          }
        }
        if (when_ == CutOff::after_the_message) read_message(pipe_);
        ::DisconnectNamedPipe(pipe_);
        cut_one();
      }
      if (connected != nullptr) ::CloseHandle(connected);
    });
    return true;
  }

 private:
  CutOff when_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE stop_ = nullptr;
  std::thread cutter_;
};

}  // namespace

std::unique_ptr<CuttingInstance> cut_off_each(const std::filesystem::path& key, CutOff when) {
  auto cutting = std::make_unique<CuttingPipe>(when);
  if (!cutting->start(key)) return nullptr;
  return cutting;
}

}  // namespace instance_cases

namespace {

using instance_cases::Inbox;

// Run in a child process by the next test: forwards to the pipe it names.
TEST(SingleInstanceWin, ChildForwardsToTheRunningInstance) {
  wchar_t pipe[512];
  // The variable is set only while the next test starts its child, so an ordinary run skips here.
  if (::GetEnvironmentVariableW(L"CALMHAND_INSTANCE_CHILD_PIPE", pipe, 512) == 0) GTEST_SKIP() << "child side only";
  auto attempt = acquire_instance(std::filesystem::path(pipe), {{"calmhand", "--from-child"}, "C:\\child"});
  ASSERT_TRUE(attempt);
  EXPECT_TRUE(attempt->forwarded);
}

// The same executable is started again, filtered to the test above. Exit code 0 alone proves
// little, as a skipped test also gives 0; the launch in the inbox shows that the child really
// forwarded.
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
  // CreateProcessW may write into the command line, hence the mutable buffer. The child gets its
  // copy of the environment here, so the variable is removed right after, before a failed
  // assertion can leave the test.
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

TEST(SingleInstanceWin, OnlyThisUserMayOpenThePipe) {
  const auto pipe = test_pipe("dacl");
  auto first = acquire_instance(pipe, {{"calmhand"}, "C:\\"});
  ASSERT_TRUE(first && first->guard);
  HANDLE h = ::CreateFileW(pipe.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // dacl points into sd, so sd is freed only after the last look at the entry.
  const DWORD rc = ::GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  ::CloseHandle(h);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  // A null DACL would let everyone in, unlike an empty one.
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);

  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  // The first call only fetches the size: the SID lies behind TOKEN_USER in the same buffer and
  // its length varies.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
  ::CloseHandle(token);
  EXPECT_TRUE(::EqualSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &allowed->SidStart));
  ::LocalFree(sd);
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
