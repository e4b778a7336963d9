#pragma once
// One running instance per user. On Linux: a Unix socket in a private
// (0700) folder under XDG_RUNTIME_DIR, an flock against two first launches
// racing, the peer's credentials checked (same user). On Windows: a named
// pipe whose name holds the identifier, the user's SID and the session,
// created as the first instance of its name with a DACL that admits only
// this user; each end checks that the other runs as this user. Both: one
// length-limited JSON message {"argv": [...], "cwd": "..."} and a one-byte
// acknowledgement. A running instance that cannot be reached means an
// ordinary start.

#include <chrono>
#include <cstddef>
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

class InstanceGuard {
 public:
  using Receiver = std::function<void(SecondLaunch)>;
  struct Impl;
  explicit InstanceGuard(std::unique_ptr<Impl> impl);
  // Stops the listener and removes the socket.
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Starts the listener thread; each accepted message goes to `receive`
  // (on the listener thread: the caller posts it to its main thread).
  void serve(Receiver receive);

 private:
  std::unique_ptr<Impl> impl_;
};

struct InstanceAttempt {
  // Set for the first instance.
  std::unique_ptr<InstanceGuard> guard;
  // True when a running instance took the arguments: exit with 0.
  bool forwarded = false;
};

// Forwards `launch` to a running instance, or becomes the first one. Linux:
// the folder is created 0700 when missing; an existing folder must be owned
// by this user with no access for others. Windows: a pipe path is used as
// it is; any other path names a pipe of its own for this user and session
// (nothing is created on disk). An error only when neither works.
Result<InstanceAttempt> acquire_instance(const std::filesystem::path& folder, const SecondLaunch& launch,
                                         std::chrono::milliseconds bound = std::chrono::seconds(2));

// The wire message (exposed for tests of the listener's limits).
std::string encode_launch(const SecondLaunch& launch);
Result<SecondLaunch> decode_launch(std::string_view text);

}  // namespace calmhand::shell
