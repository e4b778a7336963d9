#pragma once
// The shape every delivery pass over an outbox shares: prune and load under
// the outbox's lock, send the due records in delivery order with the lock
// released, apply each outcome under the lock, then prune again and note
// whether anything is left. The record type, how one is sent and how an
// outcome is written down are the caller's.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "calmhand/desktop/outbox/delivery.hpp"
#include "calmhand/desktop/outbox/outbox.hpp"
#include "calmhand/desktop/outbox/outbox_orders.hpp"

namespace calmhand::desktop {

// `Steps` provides:
//   Result<PruneReport> prune(std::uint64_t now_ms)        (lock held)
//   Result<std::vector<Record>> load()                     (lock held)
//   Result<std::vector<std::filesystem::path>> list()      (lock held)
//   UploadOutcome send(const Record&)                      (lock released)
//   Result<void> apply(const Record&, UploadOutcome)       (lock held)
// The outcome applies to the record as loaded: if a prune elsewhere
// deleted its file meanwhile, a retry writes it again and a removal finds
// nothing, which counts as done.
template <typename Record, typename Steps>
Result<DeliveryPassReport> run_outbox_pass(Outbox& outbox, std::uint64_t now_ms, Steps& steps) {
  DeliveryPassReport report;
  std::vector<Record> records;
  {
    auto guard = outbox.lock().lock();  // an abandoned lock is used all the same
    auto pruned = steps.prune(now_ms);
    if (!pruned) return fail(pruned.error());
    auto loaded = steps.load();
    if (!loaded) return fail(loaded.error());
    if (loaded->empty()) {
      outbox.pending.store(false);
      report.empty = true;
      return report;
    }
    records = std::move(*loaded);
  }
  std::stable_sort(records.begin(), records.end(), DeliveryOrder{});

  for (const auto& record : records) {
    if (record.next_attempt_ms > now_ms) continue;
    ++report.attempted;
    const UploadOutcome outcome = steps.send(record);
    switch (outcome) {
      case UploadOutcome::delivered: ++report.delivered; break;
      case UploadOutcome::rejected: ++report.rejected; break;
      case UploadOutcome::retry: ++report.retried; break;
    }
    auto guard = outbox.lock().lock();
    auto applied = steps.apply(record, outcome);
    if (!applied) return fail(applied.error());
  }

  auto guard = outbox.lock().lock();
  auto pruned = steps.prune(now_ms);
  if (!pruned) return fail(pruned.error());
  auto left = steps.list();
  if (!left) return fail(left.error());
  outbox.pending.store(!left->empty());
  return report;
}

}  // namespace calmhand::desktop
