#pragma once
// Shared pieces of the local-state suites: events with chosen ids, a
// scripted in-memory HTTPS client, a file seam that refuses reads of chosen
// files, and a diagnostic sink that keeps its lines.

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "calmhand/desktop/health/health_event.hpp"
#include "calmhand/desktop/outbox/outbox.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/support/https.hpp"
#include "calmhand/support/json.hpp"
#include "calmhand/test/forwarding_files.hpp"

namespace calmhand::desktop::testing {

inline Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

// The n-th id: distinct first bytes so that factors differ.
inline Uuid nth_id(std::uint32_t n) {
  Uuid::Octets o{};
  o[0] = static_cast<std::uint8_t>(n & 0xff);
  o[1] = static_cast<std::uint8_t>((n >> 8) & 0xff);
  o[2] = static_cast<std::uint8_t>((n >> 16) & 0xff);
  o[6] = 0x40;
  o[8] = 0x80;
  o[15] = 0x01;
  return Uuid(o);
}

inline HealthEventContext test_context() {
  return make_health_event_context(uuid("f47ac10b-58cc-4372-a567-0e02b2c3d479"), "0.4.4", "10.0.22631 x86_64",
                                   "steady_smoother",
                                   "sha256:cfeb2b337ae57db48cc27a1b6a0de12ffae8646dc4d6aaabef59997a4e0deb6a",
                                   1'700'000'000'000ULL);
}

inline HealthEventV1 test_event(const Uuid& id, EventKind kind = EventKind::startup) {
  return build_health_event(test_context(), kind, id, std::nullopt,
                            build_health_metrics(HealthCounters{}, TimingBlock{}), std::nullopt);
}

// The clientEventId of a POSTed body.
inline std::string event_id_of(std::string_view body) {
  auto node = json::parse_value(body);
  if (!node || !node->contains("clientEventId")) return {};
  return (*node)["clientEventId"].get<std::string>();
}

// Answers each POST with the next scripted status (then the default) and
// remembers the event ids it received with their answers.
class ScriptedHttps final : public HttpsClient {
 public:
  void script(std::vector<int> statuses) {
    std::lock_guard lock(mutex_);
    statuses_.assign(statuses.begin(), statuses.end());
  }
  void set_default(int status) { default_status_ = status; }
  void refuse_all(bool refuse) { refuse_ = refuse; }
  // Runs before each answer (e.g. to move a fake clock).
  std::function<void()> on_post;

  Result<HttpResponse> post(const std::string& url, const std::string&, ByteView body, const HttpHeaders&,
                            std::chrono::milliseconds timeout) override {
    if (on_post) on_post();
    std::lock_guard lock(mutex_);
    timeouts.push_back(timeout);
    urls.push_back(url);
    if (refuse_) return fail(Error::other("connect: refused"));
    int status = default_status_;
    if (!statuses_.empty()) {
      status = statuses_.front();
      statuses_.pop_front();
    }
    const auto id = event_id_of(to_text(body));
    received.push_back(id);
    if (status < 300 || (status >= 400 && status < 500 && status != 408 && status != 429)) answered.insert(id);
    return HttpResponse{status};
  }
  Result<HttpResponse> del(const std::string&, const HttpHeaders&, std::chrono::milliseconds) override {
    return HttpResponse{200};
  }

  std::size_t post_count() const {
    std::lock_guard lock(mutex_);
    return urls.size();
  }
  std::set<std::string> answered_ids() const {
    std::lock_guard lock(mutex_);
    return answered;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> received;
  std::set<std::string> answered;  // delivered or rejected: the service has its answer
  std::vector<std::chrono::milliseconds> timeouts;
  std::vector<std::string> urls;

 private:
  std::deque<int> statuses_;
  std::atomic<int> default_status_{200};
  std::atomic<bool> refuse_{false};
};

using test::ForwardingFiles;

// Real files, except that reads of chosen file names fail (as a file held
// open by another program or without access does).
class UnreadableFiles final : public ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  void make_unreadable(std::string name) { names_.insert(std::move(name)); }

  Result<Bytes> read(const std::filesystem::path& path) override {
    if (names_.count(path.filename().string())) return fail(Error::other("access denied"));
    return inner_.read(path);
  }
  Result<Bytes> read_within(const std::filesystem::path& path, std::uint64_t max_bytes) override {
    if (names_.count(path.filename().string())) return fail(Error::other("access denied"));
    return inner_.read_within(path, max_bytes);
  }

 private:
  std::set<std::string> names_;
};

// Real files without the flushes to disk: the fault-injection runs cut
// calls, not power, and thousands of fsyncs would only make them slow.
class UnsyncedFiles final : public ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  Result<void> write_durably(const std::filesystem::path& p, ByteView b) override { return inner_.write(p, b); }
  Result<void> flush_folder(const std::filesystem::path&) override { return {}; }
  Result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (ec) return fail(Error::other(ec.message()));
    return {};
  }
};

struct DiagLines {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  DiagSink sink() const {
    return [lines = lines, mutex = mutex](std::string_view m) {
      std::lock_guard lock(*mutex);
      lines->emplace_back(m);
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(*mutex);
    return *lines;
  }
};

}  // namespace calmhand::desktop::testing
