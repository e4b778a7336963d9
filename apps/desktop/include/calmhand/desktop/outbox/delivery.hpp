#pragma once
// Delivery of queued health events: one pass posts every due record in
// delivery order and applies its outcome (delivered and rejected records
// are deleted, the others rescheduled with the spread backoff). The outbox
// lock is held for file work only, never during a request.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "calmhand/desktop/health/health_event.hpp"
#include "calmhand/desktop/outbox/outbox.hpp"
#include "calmhand/support/clock.hpp"
#include "calmhand/support/https.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::desktop {

enum class UploadOutcome : std::uint8_t { delivered = 0, retry = 1, rejected = 2 };

// 2xx delivered; 408, 429 and 5xx retry; other 4xx rejected. A 3xx is a
// retry: redirects are not followed for a POST, so the service never got it.
UploadOutcome classify_http_status(int status);
// No response at all (connection, name, TLS, time-out, refused URL) is a retry.
UploadOutcome classify_response(const Result<HttpResponse>& response);

// One POST of the event as application/json; never fails otherwise.
UploadOutcome upload_health_event(HttpsClient& http, const std::string& endpoint, const HealthEventV1& event,
                                  std::chrono::milliseconds timeout);

// The record after a retry at the pass's `now_ms`: attempt count + 1
// (saturating), due after the spread delay for that count.
OutboxRecord rescheduled(const OutboxRecord& record, std::uint64_t now_ms);
std::uint32_t retry_factor_of(const Uuid& id);

// How long each request of a pass may take: a fixed time-out per request
// (the periodic pass), or what remains until a deadline on the monotonic
// clock (the exit pass; a due record met after the deadline is a retry
// without a request).
struct DeliveryBudget {
  std::chrono::milliseconds per_request{10'000};
  std::optional<std::uint64_t> deadline_monotonic_us;

  static DeliveryBudget fixed(std::chrono::milliseconds timeout) { return {timeout, std::nullopt}; }
  static DeliveryBudget until(const Clock& clock, std::chrono::milliseconds budget);
};

struct DeliveryPassReport {
  bool empty = false;  // nothing was loaded; pending was cleared
  std::size_t attempted = 0;
  std::size_t delivered = 0;
  std::size_t rejected = 0;
  std::size_t retried = 0;
};

// Prune, load, post every record due at `now_ms`, apply each outcome, prune
// again and set `pending` from what is left. An I/O error ends the pass at
// once (records already handled keep their new state); the caller decides
// whether to log it.
Result<DeliveryPassReport> run_delivery_pass(Outbox& outbox, HttpsClient& http, const Clock& clock,
                                             const std::string& endpoint, std::uint64_t now_ms,
                                             const DeliveryBudget& budget);

// The input of one periodic pass.
struct HealthFlushJob {
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<const std::string> endpoint;
  std::shared_ptr<std::atomic<bool>> running;
  std::chrono::milliseconds timeout{10'000};
  // Left empty: the process-wide client and the system clocks.
  HttpsClient* http = nullptr;
  const Clock* clock = nullptr;
  DiagSink diag;  // empty: the outbox's own sink
};

// One periodic pass: errors become one "health outbox flush failed: " line;
// the running flag is cleared as the very last step, also after an error.
void flush_health_outbox(const HealthFlushJob& job);

// Starts one pass on its own thread when the outbox and the endpoint are
// present, `pending` is set and the running flag goes from false to true.
// Returns whether a pass was started.
bool spawn_health_flush(HealthFlushJob job);

// The exit-time pass: the same rules within `budget` measured from now on
// the monotonic clock; every failure is dropped.
void deliver_due_at_exit(Outbox& outbox, HttpsClient& http, const Clock& clock, const std::string& endpoint,
                         std::uint64_t now_ms, std::chrono::milliseconds budget = std::chrono::seconds(3));

// The process-wide HTTPS client, created on first use and never destroyed:
// libcurl on Linux, WinHTTP on Windows, both with the system's trust store.
HttpsClient& process_https_client();

// Test programs only: makes `client` the process-wide client. Must run
// before the first call of process_https_client; false (and `client`
// dropped) when that has already happened.
bool install_process_https_client(std::unique_ptr<HttpsClient> client);

}  // namespace calmhand::desktop
