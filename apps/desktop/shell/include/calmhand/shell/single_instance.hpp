#pragma once
// One running instance per user. On Linux: a Unix socket in a private
// (0700) folder under XDG_RUNTIME_DIR, an flock against two first launches
// racing, the peer's credentials checked (same user), one length-limited
// JSON message {"argv": [...], "cwd": "..."} and a one-byte acknowledgement.
// A running instance that cannot be reached means an ordinary start.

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

// $XDG_RUNTIME_DIR/<identifier>; none when the variable is unset or empty.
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

// Forwards `launch` to a running instance, or becomes the first one. The
// folder is created 0700 when missing; an existing folder must be owned by
// this user with no access for others. An error only when neither works.
Result<InstanceAttempt> acquire_instance(const std::filesystem::path& folder, const SecondLaunch& launch,
                                         std::chrono::milliseconds bound = std::chrono::seconds(2));

// The wire message (exposed for tests of the listener's limits).
std::string encode_launch(const SecondLaunch& launch);
Result<SecondLaunch> decode_launch(std::string_view text);

}  // namespace calmhand::shell
