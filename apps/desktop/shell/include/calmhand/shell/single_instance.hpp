#pragma once
// One running instance per user. On Linux: a Unix socket in a private
// (0700) folder under XDG_RUNTIME_DIR, an flock against two first launches
// racing, the peer's credentials checked (same user). On Windows: a named
// pipe whose name holds the identifier, the user's SID and the session,
// created as the first instance of its name with a DACL that admits only
// this user; each end checks that the other runs as this user. Both: one
// length-limited JSON message {"argv": [...], "cwd": "..."} and a one-byte
// answer: taken, not taken because the instance is ending, or not taken
// just now (its main thread was busy). A running instance that cannot be
// reached means an ordinary start; one that was reached but does not
// answer means the launch ends (never a second program on the same
// records); one that is ending is waited for, and the launch then becomes
// the first instance itself; one that is busy is tried again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calmhand/support/result.hpp"

namespace calmhand::shell {

inline constexpr std::size_t kMaxInstanceMessage = 64 * 1024;

struct SecondLaunch {
  std::vector<std::string> argv;
  std::string cwd;
};

// Linux: $XDG_RUNTIME_DIR/<identifier>; none when the variable is unset or
// empty. Windows: the pipe \\.\pipe\<identifier>-<SID>-<session>; none when
// the user cannot be read.
std::optional<std::filesystem::path> default_instance_folder(std::string_view identifier);

// What a running instance answers a second launch.
enum class LaunchAnswer {
  taken,   // the instance has the launch
  ending,  // the instance is ending and takes no launch any more
  busy,    // the instance could not take it just now: try again
};

class InstanceGuard {
 public:
  using Receiver = std::function<LaunchAnswer(SecondLaunch)>;
  struct Impl;
  explicit InstanceGuard(std::unique_ptr<Impl> impl);
  // Stops the listener and removes the socket.
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Starts the listener thread; each accepted message goes to `receive`
  // (on the listener thread: the caller posts it to its main thread), which
  // answers whether the instance took it. A launch it did not take (the
  // instance is ending, or could not take it just now) is told which and
  // tries again. Once the guard is being destroyed, launches still waiting
  // for the listener are told that the instance is ending.
  void serve(Receiver receive);

 private:
  std::unique_ptr<Impl> impl_;
};

struct InstanceAttempt {
  // Set for the first instance.
  std::unique_ptr<InstanceGuard> guard;
  // True when a running instance took the arguments: exit with 0.
  bool forwarded = false;
  // True when a running instance of this user took the connection but did
  // not acknowledge the launch in time, or did not take it and was still
  // there when the ending bound ran out: the launch ends, unsuccessfully.
  bool unanswered = false;
  // Set with `unanswered` when the instance said it was ending, not silent.
  bool ending = false;
  // Set with `unanswered` when the instance answered every try but never
  // took the launch, and never said it was ending (it stayed busy).
  bool busy = false;
};

// Lets the running instance's process bring its window to the front: the
// system gives the foreground only to the process that had the last input,
// which is the second launch, not the running instance. Nothing on Linux.
void allow_foreground_to(std::uint32_t process_id);

struct ForwardOptions {
  // How long a second launch keeps trying to reach a running instance.
  std::chrono::milliseconds reach_bound = std::chrono::seconds(2);
  // How long it waits for the answer once it reached one (a running
  // instance still starting up answers only when its loop runs).
  std::chrono::milliseconds answer_bound = std::chrono::seconds(15);
  // How long it keeps trying once a running instance did not take the
  // launch, mostly because it is ending: an exit may take about 8 s (the
  // session upload and the last delivery pass 3 s each, the host's
  // teardown 2 s). Once that instance has gone the launch is the first
  // instance; when another launch became the first meanwhile, or the
  // instance takes it on a later try, the arguments go there. It tries
  // again every 50 ms, so that it starts soon after the instance has gone.
  std::chrono::milliseconds ending_bound = std::chrono::seconds(20);
  // Called with the running instance's process id once it was reached and
  // before the launch is sent.
  std::function<void(std::uint32_t process_id)> before_send = allow_foreground_to;
};

// Forwards `launch` to a running instance, or becomes the first one. Linux:
// the folder is created 0700 when missing; an existing folder must be owned
// by this user with no access for others. Windows: a pipe path is used as
// it is; any other path names a pipe of its own for this user and session
// (nothing is created on disk). An error only when neither works.
Result<InstanceAttempt> acquire_instance(const std::filesystem::path& folder, const SecondLaunch& launch,
                                         const ForwardOptions& options = {});
// The same with one bound for reaching the instance, for its answer and for
// its end.
Result<InstanceAttempt> acquire_instance(const std::filesystem::path& folder, const SecondLaunch& launch,
                                         std::chrono::milliseconds bound);

// The wire message (exposed for tests of the listener's limits).
std::string encode_launch(const SecondLaunch& launch);
// The launch as it is sent: unchanged when its message fits in `limit`
// bytes; otherwise the arguments from the first one that does not fit on
// are dropped, except "--quit" and "--minimized" (any case), which decide
// what the running instance does and stay wherever they stood (each once).
// The folder goes too when even that does not fit.
SecondLaunch fit_launch(const SecondLaunch& launch, std::size_t limit = kMaxInstanceMessage);
Result<SecondLaunch> decode_launch(std::string_view text);

// The running instance's one-byte answer on the wire, and the answer a
// byte carries (none for a byte that is no answer).
char launch_answer_byte(LaunchAnswer answer);
std::optional<LaunchAnswer> launch_answer_of(char byte);

}  // namespace calmhand::shell
