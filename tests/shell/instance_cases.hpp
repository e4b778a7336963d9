#pragma once
// The single-instance cases every transport passes (instance_cases.cpp): the
// Linux suite runs them over its private socket, the Windows suite over its
// per-user named pipe. Each of the two suites supplies what differs between
// the transports, declared at the end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "calmhand/shell/single_instance.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand::shell::instance_cases {

// The second launches a running instance received, waited for with a bound.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;
  // Takes every launch it gets.
  InstanceGuard::Receiver receiver() {
    return [this](SecondLaunch l) {
      std::lock_guard lock(m);
      launches.push_back(std::move(l));
      cv.notify_all();
      return LaunchAnswer::taken;
    };
  }
  // As an instance that is ending, or one whose main thread stays busy:
  // takes none, and counts them in `launches` all the same.
  InstanceGuard::Receiver turning_away(LaunchAnswer why) {
    return [deliver = receiver(), why](SecondLaunch l) {
      deliver(std::move(l));
      return why;
    };
  }
  InstanceGuard::Receiver ending() { return turning_away(LaunchAnswer::ending); }
  bool wait_for(std::size_t n) {
    using namespace std::chrono_literals;
    std::unique_lock lock(m);
    return cv.wait_for(lock, 5s, [&] { return launches.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return launches.size();
  }
};

// A message as the transports carry it: its length in four bytes, least
// significant first, then the body.
std::string framed(std::uint32_t len, const std::string& body);

// A launch of the program and one argument whose message is exactly `bytes`
// long.
SecondLaunch launch_of_size(std::size_t bytes, std::string cwd);

// ---- Supplied by each transport's suite ----

// Folders as the platform writes them in a launch.
struct Folders {
  std::string root;     // a folder every launch can start in
  std::string program;  // the program as its first argument names it
  std::string work;     // somebody's working folder
};
extern const Folders kFolders;

// A key of this test alone for the instance, in the form the transport's
// tests talk to directly; `what` tells the keys of one test apart, `dir` is
// the test's own folder.
std::filesystem::path test_key(const test::TempDir& dir, const char* what);

// A raw client of the instance on `key`: sends the bytes and reports whether
// the acknowledgement came back.
bool send_raw(const std::filesystem::path& key, const std::string& bytes);

// This process's id, as a running instance reports itself to a launch.
std::uint32_t this_process_id();

// A running instance of this user on `key` that takes connections and never
// answers, until it is destroyed; null when it could not be set up.
struct SilentInstance {
  virtual ~SilentInstance() = default;
};
std::unique_ptr<SilentInstance> hold_silently(const std::filesystem::path& key);

// When a stand-in instance closes each connection it takes: at once,
// unread, or once it has read the launch's whole message, unanswered (the
// launch then meets the end of the connection where it waits for the
// answer, not a reset).
enum class CutOff { unread, after_the_message };

// A running instance of this user on `key` that takes each connection and
// closes it unanswered, as an instance does whose listener stops while a
// launch connects; its key comes free when it is destroyed. Null when it
// could not be set up.
class CuttingInstance {
 public:
  virtual ~CuttingInstance() = default;
  // Waits, with a bound, until it has cut `n` connections off.
  bool wait_for_cuts(std::size_t n) {
    using namespace std::chrono_literals;
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 5s, [&] { return cuts_ >= n; });
  }

 protected:
  void cut_one() {
    std::lock_guard lock(m_);
    ++cuts_;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t cuts_ = 0;
};
std::unique_ptr<CuttingInstance> cut_off_each(const std::filesystem::path& key, CutOff when = CutOff::unread);

}  // namespace calmhand::shell::instance_cases
