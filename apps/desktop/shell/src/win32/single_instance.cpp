// One running instance per user on Windows: a named pipe whose name holds
// the identifier, the user's SID and the session, created as the first
// instance of that name with a DACL that admits only this user. Each side
// checks that the other end runs as this user before a byte of the launch
// is read or written; the message is the same as on Linux (a 4-byte length,
// at most 64 KiB of JSON, a one-byte answer: taken, or not taken because the
// instance is ending or busy). Before it sends, the second launch lets the running
// instance take the foreground.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calmhand/shell/single_instance.hpp"
#include "launch_forward.hpp"

namespace calmhand::shell {

namespace {

constexpr DWORD kReadTimeoutMs = 2000;
constexpr std::wstring_view kPipePrefix = L"\\\\.\\pipe\\";

Error os_error(const std::string& what, DWORD code = ::GetLastError()) {
  return Error::other(what + ": error " + std::to_string(code));
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = nullptr;
  }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_ = nullptr;
};

// The user SID of a process's token, as bytes; empty when it cannot be read.
std::vector<unsigned char> token_user_sid(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!::IsValidSid(sid)) return {};
  const auto* first = static_cast<const unsigned char*>(sid);
  return {first, first + ::GetLengthSid(sid)};
}

bool process_runs_as(DWORD pid, const std::vector<unsigned char>& sid) {
  if (pid == 0 || sid.empty()) return false;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  auto other = token_user_sid(process.get());
  return !other.empty() && ::EqualSid(const_cast<unsigned char*>(other.data()), const_cast<unsigned char*>(sid.data()));
}

Result<std::wstring> sid_text(const std::vector<unsigned char>& sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(const_cast<unsigned char*>(sid.data()), &text)) return fail(os_error("reading the user's SID"));
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

struct UserIdentity {
  std::vector<unsigned char> sid;
  std::wstring sid_text;
  DWORD session = 0;
};

Result<UserIdentity> current_user() {
  UserIdentity me;
  me.sid = token_user_sid(::GetCurrentProcess());
  if (me.sid.empty()) return fail(os_error("reading this process's user"));
  auto text = sid_text(me.sid);
  if (!text) return fail(text.error());
  me.sid_text = std::move(*text);
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &me.session)) return fail(os_error("reading the session"));
  return me;
}

std::wstring suffix(const UserIdentity& me) { return L"-" + me.sid_text + L"-" + std::to_wstring(me.session); }

// A caller's own key (a folder, as on Linux) names a pipe of its own: the
// path's hash keeps two keys apart; the user and session keep users apart.
std::wstring pipe_name_for(const std::filesystem::path& where, const UserIdentity& me) {
  const std::wstring text = where.wstring();
  if (text.rfind(kPipePrefix, 0) == 0) return text;
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a: a name, not a secret
  for (wchar_t c : text) {
    h ^= static_cast<std::uint64_t>(c);
    h *= 1099511628211ull;
  }
  wchar_t hex[17];
  std::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(h));
  return std::wstring(kPipePrefix) + L"calmhand-instance-" + hex + suffix(me);
}

// The errors of a pipe whose other end closed or disconnected it.
bool other_end_closed(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

// One overlapped read or write, waited for within `ms`. When it fails,
// `cut` tells whether the other end had closed the pipe (rather than stayed
// silent).
bool transfer(HANDLE pipe, bool write, char* data, DWORD size, DWORD& done, DWORD ms, bool& cut) {
  cut = false;
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return false;
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  done = 0;
  const BOOL started = write ? ::WriteFile(pipe, data, size, nullptr, &ov) : ::ReadFile(pipe, data, size, nullptr, &ov);
  if (!started) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) {
      cut = other_end_closed(error);
      return false;
    }
  }
  if (::WaitForSingleObject(event.get(), ms) != WAIT_OBJECT_0) {
    ::CancelIoEx(pipe, &ov);
    ::GetOverlappedResult(pipe, &ov, &done, TRUE);
    return false;
  }
  if (!::GetOverlappedResult(pipe, &ov, &done, FALSE)) {
    cut = other_end_closed(::GetLastError());
    return false;
  }
  return done > 0;
}

bool transfer_all(HANDLE pipe, bool write, void* data, std::size_t size, DWORD ms, bool& cut) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    DWORD done = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 16));
    if (!transfer(pipe, write, p, chunk, done, ms, cut)) return false;
    p += done;
    size -= done;
  }
  return true;
}

bool transfer_all(HANDLE pipe, bool write, void* data, std::size_t size, DWORD ms) {
  bool cut = false;
  return transfer_all(pipe, write, data, size, ms, cut);
}

using detail::answer_ending;
using detail::Forwarded;
using detail::forwarded_by;

DWORD ms_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<DWORD>(std::max<long long>(left.count(), 1));
}

// Sends the launch to a running instance. Unreachable: no pipe end of this
// user could be opened before `reach_deadline`. Ending or busy: it answered
// that it did not take the launch, and why. Cut: one was opened, but closed
// its end before it answered. Unanswered: one was opened, but gave no
// answer within the answer bound.
Forwarded forward(const std::wstring& name, const SecondLaunch& launch, const UserIdentity& me,
                  std::chrono::steady_clock::time_point reach_deadline, const ForwardOptions& options) {
  Handle pipe;
  while (true) {
    // Identification only: a server cannot act as this user with the handle.
    pipe = Handle(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.valid()) break;
    if (::GetLastError() != ERROR_PIPE_BUSY) return Forwarded::unreachable;
    if (std::chrono::steady_clock::now() >= reach_deadline) return Forwarded::unreachable;
    ::WaitNamedPipeW(name.c_str(), ms_until(reach_deadline));
  }
  ULONG server = 0;
  if (!::GetNamedPipeServerProcessId(pipe.get(), &server) || !process_runs_as(server, me.sid))
    return Forwarded::unreachable;
  if (options.before_send) options.before_send(static_cast<std::uint32_t>(server));
  std::string text = encode_launch(fit_launch(launch));
  const auto len = static_cast<std::uint32_t>(text.size());
  unsigned char header[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                             static_cast<unsigned char>(len >> 16), static_cast<unsigned char>(len >> 24)};
  char answer = 0;
  const auto answer_deadline = std::chrono::steady_clock::now() + options.answer_bound;
  bool cut = false;
  const bool sent = transfer_all(pipe.get(), true, header, 4, ms_until(answer_deadline), cut) &&
                    transfer_all(pipe.get(), true, text.data(), text.size(), ms_until(answer_deadline), cut) &&
                    transfer_all(pipe.get(), false, &answer, 1, ms_until(answer_deadline), cut);
  if (sent) return forwarded_by(answer);
  return cut ? Forwarded::cut : Forwarded::unanswered;
}

}  // namespace

struct InstanceGuard::Impl {
  std::wstring name;
  std::vector<unsigned char> sid;
  Handle pipe;
  Handle stop;
  std::thread listener;

  ~Impl() {
    if (listener.joinable()) {
      ::SetEvent(stop.get());
      listener.join();
    }
  }

  bool stopping() const { return ::WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0; }

  // A launch that has connected always gets its answer, even when the
  // listener is stopped meanwhile (a launch cut off unanswered would give
  // up instead of waiting for this instance to go): each step is bounded
  // by the read time-out alone.
  void handle(const Receiver& receive) {
    ULONG client = 0;
    if (!::GetNamedPipeClientProcessId(pipe.get(), &client) || !process_runs_as(client, sid)) return;
    unsigned char header[4];
    if (!transfer_all(pipe.get(), false, header, 4, kReadTimeoutMs)) return;
    const std::uint32_t len = std::uint32_t{header[0]} | (std::uint32_t{header[1]} << 8) |
                              (std::uint32_t{header[2]} << 16) | (std::uint32_t{header[3]} << 24);
    if (len > kMaxInstanceMessage) return;  // refused unread
    std::string text(len, '\0');
    if (!transfer_all(pipe.get(), false, text.data(), len, kReadTimeoutMs)) return;
    auto launch = decode_launch(text);
    if (!launch) return;
    char answer = launch_answer_byte(receive(std::move(*launch)));
    if (!transfer_all(pipe.get(), true, &answer, 1, kReadTimeoutMs)) return;
    // The client closes once it has the answer; disconnecting earlier could
    // discard it unread.
    char rest = 0;
    DWORD done = 0;
    bool cut = false;
    transfer(pipe.get(), false, &rest, 1, done, kReadTimeoutMs, cut);
  }

  void loop(const Receiver& receive) {
    while (!stopping()) {
      Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event.valid()) return;
      OVERLAPPED ov{};
      ov.hEvent = event.get();
      bool connected = false;
      if (::ConnectNamedPipe(pipe.get(), &ov)) {
        connected = true;
      } else {
        const DWORD err = ::GetLastError();
        if (err == ERROR_PIPE_CONNECTED) {
          connected = true;
        } else if (err == ERROR_IO_PENDING) {
          HANDLE waits[2] = {event.get(), stop.get()};
          if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe.get(), &ov);
            DWORD ignored = 0;
            // A launch that connected as the listener stopped is told the
            // instance is ending rather than dropped, so that it waits for
            // it to go instead of giving up.
            if (::GetOverlappedResult(pipe.get(), &ov, &ignored, TRUE)) {
              handle(answer_ending);
              ::DisconnectNamedPipe(pipe.get());
            }
            return;
          }
          DWORD ignored = 0;
          connected = ::GetOverlappedResult(pipe.get(), &ov, &ignored, FALSE);
        } else if (err != ERROR_NO_DATA) {  // no data: a client came and went
          std::fprintf(stderr, "single instance: the listener stops (error %lu)\n", err);
          return;
        }
      }
      if (connected) handle(stopping() ? Receiver(answer_ending) : receive);
      ::DisconnectNamedPipe(pipe.get());
    }
  }
};

InstanceGuard::InstanceGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceGuard::~InstanceGuard() = default;

void InstanceGuard::serve(Receiver receive) {
  if (impl_->listener.joinable()) return;
  impl_->listener = std::thread([impl = impl_.get(), receive = std::move(receive)] { impl->loop(receive); });
}

std::optional<std::filesystem::path> default_instance_folder(std::string_view identifier) {
  auto me = current_user();
  if (!me) return std::nullopt;
  std::wstring name(kPipePrefix);
  for (char c : identifier) name.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return std::filesystem::path(name + suffix(*me));
}

Result<InstanceAttempt> acquire_instance(const std::filesystem::path& where, const SecondLaunch& launch,
                                         const ForwardOptions& options) {
  auto me = current_user();
  if (!me) return fail(me.error());
  const std::wstring name = pipe_name_for(where, *me);

  // Full access for this user, nobody else; not inherited from anywhere.
  const std::wstring sddl = L"D:P(A;;GA;;;" + me->sid_text + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return fail(os_error("building the instance pipe's access list"));
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};

  const auto deadline = std::chrono::steady_clock::now() + options.reach_bound;
  detail::TurnedAway turned_away(options.ending_bound);
  Result<InstanceAttempt> outcome = InstanceAttempt{};
  while (true) {
    // The first instance of the name is the running instance; a name that
    // exists already (ours or a stranger's) fails here.
    HANDLE created = ::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, &attributes);
    if (created != INVALID_HANDLE_VALUE) {
      auto impl = std::make_unique<InstanceGuard::Impl>();
      impl->name = name;
      impl->sid = me->sid;
      impl->pipe = Handle(created);
      impl->stop = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!impl->stop.valid()) {
        outcome = fail(os_error("creating the listener's stop event"));
        break;
      }
      InstanceAttempt attempt;
      attempt.guard = std::make_unique<InstanceGuard>(std::move(impl));
      outcome = std::move(attempt);
      break;
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_ACCESS_DENIED && err != ERROR_PIPE_BUSY) {
      outcome = fail(os_error("creating the instance pipe", err));
      break;
    }
    // Once it answered or stayed silent, a running instance is never tried
    // again: a late answer may still act on the launch. One that did not
    // take it is tried until it takes it or has gone (its pipe's name comes
    // free). An instance that stops listening can close a connection the
    // launch has just opened: nothing on Windows stops a pipe taking
    // clients between the listener's last look and the close.
    const Forwarded forwarded = forward(name, launch, *me, deadline, options);
    if (forwarded == Forwarded::answered) {
      outcome = InstanceAttempt{nullptr, true, false};
      break;
    }
    if (forwarded == Forwarded::unanswered) {
      outcome = InstanceAttempt{nullptr, false, true};
      break;
    }
    turned_away.note(forwarded);
    if (turned_away.any()) {
      // Never a second program beside one that is still there.
      if (turned_away.over()) {
        outcome = turned_away.given_up();
        break;
      }
    } else if (std::chrono::steady_clock::now() >= deadline) {
      break;  // running but unreachable (or a stranger's): an ordinary start
    }
    // Between creating and listening, or not taken.
    ::Sleep(turned_away.any() ? 50 : 20);
  }
  ::LocalFree(descriptor);
  return outcome;
}

// Without this the running instance's window only flashes in the taskbar.
void allow_foreground_to(std::uint32_t process_id) { ::AllowSetForegroundWindow(process_id); }

}  // namespace calmhand::shell
