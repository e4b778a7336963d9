#include "calmhand/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "launch_forward.hpp"

namespace calmhand::shell {

namespace {

constexpr int kReadTimeoutMs = 2000;

Error os_error(const std::string& what) { return Error::other(what + ": " + std::strerror(errno)); }

// The folder must be a real folder of ours that nobody else can enter.
Result<void> ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error("creating " + folder.string()));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(os_error("reading " + folder.string()));
  if (!S_ISDIR(st.st_mode)) return fail(Error::other(folder.string() + " is not a folder"));
  if (st.st_uid != ::geteuid()) return fail(Error::other(folder.string() + " belongs to another user"));
  if ((st.st_mode & 077) != 0) return fail(Error::other(folder.string() + " is open to other users"));
  return {};
}

bool fill_address(const std::filesystem::path& socket_path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = socket_path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// The peer's process id when it runs as this user; none otherwise.
std::optional<pid_t> same_user_peer(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  if (cred.uid != ::geteuid()) return std::nullopt;
  return cred.pid;
}

bool peer_is_same_user(int fd) { return same_user_peer(fd).has_value(); }

void set_timeouts(int fd, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// When a write or read fails, `cut` (if given) tells whether the peer had
// closed the connection, rather than stayed silent past the time-out.
bool write_all(int fd, const void* data, std::size_t size, bool* cut = nullptr) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (cut) *cut = n < 0 && (errno == EPIPE || errno == ECONNRESET);
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size, bool* cut = nullptr) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (cut) *cut = n == 0 || errno == ECONNRESET;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

using detail::answer_ending;
using detail::Forwarded;
using detail::forwarded_by;

int bound_ms(std::chrono::milliseconds bound) {
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(bound.count(), 1));
}

// Sends the launch to a running instance. Unreachable: nobody of this user
// took the connection. Ending or busy: it answered that it did not take the
// launch, and why. Cut: it closed the connection before it answered.
// Unanswered: a running instance of this user took the connection but did
// not answer within the answer bound.
Forwarded forward(const std::filesystem::path& socket_path, const SecondLaunch& launch, const ForwardOptions& options) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return Forwarded::unreachable;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Forwarded::unreachable;
  Forwarded outcome = Forwarded::unreachable;
  std::optional<pid_t> peer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && (peer = same_user_peer(fd))) {
    if (options.before_send) options.before_send(static_cast<std::uint32_t>(*peer));
    set_timeouts(fd, bound_ms(options.answer_bound));
    const std::string text = encode_launch(fit_launch(launch));
    const auto len = static_cast<std::uint32_t>(text.size());
    const unsigned char header[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                                     static_cast<unsigned char>(len >> 16), static_cast<unsigned char>(len >> 24)};
    char answer = 0;
    bool cut = false;
    const bool sent = write_all(fd, header, 4, &cut) && write_all(fd, text.data(), text.size(), &cut) &&
                      read_all(fd, &answer, 1, &cut);
    outcome = sent ? forwarded_by(answer) : cut ? Forwarded::cut : Forwarded::unanswered;
  }
  ::close(fd);
  return outcome;
}

}  // namespace

struct InstanceGuard::Impl {
  std::filesystem::path socket_path;
  int lock_fd = -1;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread listener;

  ~Impl() {
    if (listener.joinable()) {
      char b = 1;
      (void)!::write(wake[1], &b, 1);
      listener.join();
    }
    if (listen_fd >= 0) {
      // No launch finds this instance any more; those already waiting to be
      // accepted are told it is ending rather than dropped, so that they
      // wait for it to go instead of giving up.
      ::unlink(socket_path.c_str());
      refuse_waiting();
      ::close(listen_fd);
    }
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
    if (lock_fd >= 0) ::close(lock_fd);  // releases the flock
  }

  void handle(int fd, const Receiver& receive) {
    set_timeouts(fd, kReadTimeoutMs);
    if (!peer_is_same_user(fd)) return;
    unsigned char header[4];
    if (!read_all(fd, header, 4)) return;
    const std::uint32_t len = std::uint32_t{header[0]} | (std::uint32_t{header[1]} << 8) |
                              (std::uint32_t{header[2]} << 16) | (std::uint32_t{header[3]} << 24);
    if (len > kMaxInstanceMessage) return;  // refused unread
    std::string text(len, '\0');
    if (!read_all(fd, text.data(), len)) return;
    auto launch = decode_launch(text);
    if (!launch) return;
    const char answer = launch_answer_byte(receive(std::move(*launch)));
    write_all(fd, &answer, 1);
  }

  void refuse_waiting() {
    const int flags = ::fcntl(listen_fd, F_GETFL);
    if (flags < 0 || ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
    while (true) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // none left
      }
      handle(fd, answer_ending);
      ::close(fd);
    }
  }

  void loop(const Receiver& receive) {
    while (true) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd, receive);
      ::close(fd);
    }
  }
};

InstanceGuard::InstanceGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceGuard::~InstanceGuard() = default;

void InstanceGuard::serve(Receiver receive) {
  if (impl_->listener.joinable()) return;
  impl_->listener = std::thread([impl = impl_.get(), receive = std::move(receive)] {
    pthread_setname_np(pthread_self(), "single-instance");
    impl->loop(receive);
  });
}

std::optional<std::filesystem::path> default_instance_folder(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime || runtime[0] != '/') return std::nullopt;
  return std::filesystem::path(runtime) / std::string(identifier);
}

Result<InstanceAttempt> acquire_instance(const std::filesystem::path& folder, const SecondLaunch& launch,
                                         const ForwardOptions& options) {
  if (auto ok = ensure_private_folder(folder); !ok) return fail(ok.error());
  const auto socket_path = folder / "instance.sock";
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return fail(Error::other("socket path too long: " + socket_path.string()));

  auto impl = std::make_unique<InstanceGuard::Impl>();
  impl->socket_path = socket_path;
  const auto lock_path = folder / "instance.lock";
  impl->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (impl->lock_fd < 0) return fail(os_error("opening " + lock_path.string()));

  const auto deadline = std::chrono::steady_clock::now() + options.reach_bound;
  detail::TurnedAway turned_away(options.ending_bound);
  // The holder of the lock is the running instance. Until it listens, a
  // second launch keeps trying to reach it, within the bound. Once it
  // answered or stayed silent it is never tried again: a late answer may
  // still act on the launch. One that did not take it is tried until it
  // takes it or has gone (the lock comes free).
  while (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(os_error("locking " + lock_path.string()));
    const Forwarded forwarded = forward(socket_path, launch, options);
    if (forwarded == Forwarded::answered) return InstanceAttempt{nullptr, true, false};
    if (forwarded == Forwarded::unanswered) return InstanceAttempt{nullptr, false, true};
    turned_away.note(forwarded);
    if (turned_away.any()) {
      // Never a second program beside one that is still there.
      if (turned_away.over()) return turned_away.given_up();
    } else if (std::chrono::steady_clock::now() >= deadline) {
      // Running but unreachable: an ordinary start without the guard.
      return InstanceAttempt{};
    }
    // Between lock and listen, or not taken.
    ::poll(nullptr, 0, turned_away.any() ? 50 : 20);
  }

  // First instance: a socket left by an ended one goes.
  ::unlink(socket_path.c_str());
  impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return fail(os_error("creating the instance socket"));
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(os_error("binding " + socket_path.string()));
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(impl->listen_fd, 8) != 0) return fail(os_error("listening on " + socket_path.string()));
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) return fail(os_error("creating the wake pipe"));
  InstanceAttempt attempt;
  attempt.guard = std::make_unique<InstanceGuard>(std::move(impl));
  return attempt;
}

void allow_foreground_to(std::uint32_t) {}

}  // namespace calmhand::shell
