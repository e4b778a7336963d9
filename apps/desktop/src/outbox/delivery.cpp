#include "calmhand/desktop/outbox/delivery.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "calmhand/desktop/outbox/backoff.hpp"
#include "outbox/outbox_pass.hpp"
#include "calmhand/support/atomic_write.hpp"

namespace calmhand::desktop {

UploadOutcome classify_http_status(int status) {
  if (status >= 200 && status <= 299) return UploadOutcome::delivered;
  if (status == 408 || status == 429) return UploadOutcome::retry;
  if (status >= 400 && status <= 499) return UploadOutcome::rejected;
  return UploadOutcome::retry;
}

UploadOutcome classify_response(const Result<HttpResponse>& response) {
  if (!response) return UploadOutcome::retry;
  return classify_http_status(response->status);
}

UploadOutcome upload_health_event(HttpsClient& http, const std::string& endpoint, const HealthEventV1& event,
                                  std::chrono::milliseconds timeout) {
  try {
    const std::string body = health_event_json(event);
    return classify_response(http.post(endpoint, "application/json", as_bytes(body), {}, timeout));
  } catch (...) {
    // An event that cannot be serialised or sent is tried again later.
    return UploadOutcome::retry;
  }
}

std::uint32_t retry_factor_of(const Uuid& id) { return retry_factor(id.octets()[0], id.octets()[1]); }

OutboxRecord rescheduled(const OutboxRecord& record, std::uint64_t now_ms) {
  OutboxRecord next = record;
  const RetryStep step = retry_step(record.attempt_count, retry_factor_of(record.event.client_event_id), now_ms);
  next.attempt_count = step.attempt_count;
  next.next_attempt_ms = step.next_attempt_ms;
  return next;
}

DeliveryBudget DeliveryBudget::until(const Clock& clock, std::chrono::milliseconds budget) {
  const auto budget_us = static_cast<std::uint64_t>(std::max<std::int64_t>(0, budget.count())) * 1000;
  return {budget, clock.monotonic_us() + budget_us};
}

namespace {

// The request's time-out, or nothing when the deadline has passed.
std::optional<std::chrono::milliseconds> request_timeout(const DeliveryBudget& budget, const Clock& clock) {
  if (!budget.deadline_monotonic_us) return budget.per_request;
  const std::uint64_t now_us = clock.monotonic_us();
  if (now_us >= *budget.deadline_monotonic_us) return std::nullopt;
  // Rounded up so that a sliver of remaining time is still a real request.
  const std::uint64_t remaining_us = *budget.deadline_monotonic_us - now_us;
  return std::chrono::milliseconds(static_cast<std::int64_t>((remaining_us + 999) / 1000));
}

Result<void> apply_outcome(Outbox& outbox, const OutboxRecord& record, UploadOutcome outcome, std::uint64_t now_ms) {
  const auto path = outbox.record_path(record.event.client_event_id);
  if (outcome == UploadOutcome::retry) return write_outbox_record(outbox.files(), path, rescheduled(record, now_ms));
  return remove_file_if_present(outbox.files(), path);
}

}  // namespace

Result<DeliveryPassReport> run_delivery_pass(Outbox& outbox, HttpsClient& http, const Clock& clock,
                                             const std::string& endpoint, std::uint64_t now_ms,
                                             const DeliveryBudget& budget) {
  struct Steps {
    Outbox& outbox;
    HttpsClient& http;
    const Clock& clock;
    const std::string& endpoint;
    const DeliveryBudget& budget;
    std::uint64_t now_ms;

    Result<PruneReport> prune(std::uint64_t at_ms) { return prune_outbox(outbox, at_ms); }
    Result<std::vector<OutboxRecord>> load() { return load_outbox_records(outbox); }
    Result<std::vector<std::filesystem::path>> list() { return list_outbox_files(outbox); }
    UploadOutcome send(const OutboxRecord& record) {
      // Past the deadline nothing is sent: the record waits for its retry.
      if (auto timeout = request_timeout(budget, clock)) return upload_health_event(http, endpoint, record.event, *timeout);
      return UploadOutcome::retry;
    }
    Result<void> apply(const OutboxRecord& record, UploadOutcome outcome) {
      return apply_outcome(outbox, record, outcome, now_ms);
    }
  } steps{outbox, http, clock, endpoint, budget, now_ms};
  return run_outbox_pass<OutboxRecord>(outbox, now_ms, steps);
}

namespace {

std::mutex process_client_mutex;
HttpsClient* process_client = nullptr;  // never destroyed: detached passes may outlive main

}  // namespace

HttpsClient& process_https_client() {
  std::lock_guard lock(process_client_mutex);
  if (process_client == nullptr) {
#if defined(_WIN32)
    process_client = new WinHttpsClient();
#else
    process_client = new CurlHttpsClient();
#endif
  }
  return *process_client;
}

bool install_process_https_client(std::unique_ptr<HttpsClient> client) {
  std::lock_guard lock(process_client_mutex);
  if (process_client != nullptr || !client) return false;
  process_client = client.release();
  return true;
}

void flush_health_outbox(const HealthFlushJob& job) {
  const Clock& clock = job.clock != nullptr ? *job.clock : real_clock();
  HttpsClient& http = job.http != nullptr ? *job.http : process_https_client();
  if (job.outbox && job.endpoint) {
    const std::uint64_t now_ms = clock.unix_ms();
    Result<DeliveryPassReport> pass = fail(Error::other("health flush pass failed"));
    try {
      pass = run_delivery_pass(*job.outbox, http, clock, *job.endpoint, now_ms, DeliveryBudget::fixed(job.timeout));
    } catch (const std::exception& e) {
      pass = fail(Error::other(e.what()));
    }
    if (!pass) {
      const std::string line = "health outbox flush failed: " + pass.error().text();
      if (job.diag) {
        job.diag(line);
      } else {
        job.outbox->report(line);
      }
    }
  }
  if (job.running) job.running->store(false);
}

bool spawn_health_flush(HealthFlushJob job) {
  if (!job.outbox || !job.endpoint || !job.running) return false;
  if (!job.outbox->pending.load()) return false;
  bool expected = false;
  if (!job.running->compare_exchange_strong(expected, true)) return false;
  auto running = job.running;
  try {
    std::thread([job = std::move(job)]() { flush_health_outbox(job); }).detach();
  } catch (...) {
    running->store(false);
    return false;
  }
  return true;
}

void deliver_due_at_exit(Outbox& outbox, HttpsClient& http, const Clock& clock, const std::string& endpoint,
                         std::uint64_t now_ms, std::chrono::milliseconds budget) {
  try {
    (void)run_delivery_pass(outbox, http, clock, endpoint, now_ms, DeliveryBudget::until(clock, budget));
  } catch (...) {
  }
}

}  // namespace calmhand::desktop
