#pragma once
// The stable orders in which record lists are sorted throughout the
// program. Each is a strict "comes before" on the records' own fields;
// sorting with std::stable_sort keeps equal elements in input order.

#include <algorithm>
#include <filesystem>
#include <vector>

#include "calmhand/desktop/outbox/retention.hpp"
#include "calmhand/support/files.hpp"

namespace calmhand::desktop {

// Records after loading: oldest first.
struct LoadOrder {
  template <typename R>
  bool operator()(const R& a, const R& b) const {
    return a.created_at_ms < b.created_at_ms;
  }
};

// Delivery: critical before normal, oldest first within a class.
struct DeliveryOrder {
  template <typename R>
  bool operator()(const R& a, const R& b) const {
    const bool a_critical = a.retention == Retention::critical;
    const bool b_critical = b.retention == Retention::critical;
    if (a_critical != b_critical) return a_critical;
    return a.created_at_ms < b.created_at_ms;
  }
};

// Pruning: normal before critical, oldest first within a class.
struct PruneOrder {
  template <typename R>
  bool operator()(const R& a, const R& b) const {
    const bool a_critical = a.retention == Retention::critical;
    const bool b_critical = b.retention == Retention::critical;
    if (a_critical != b_critical) return b_critical;
    return a.created_at_ms < b.created_at_ms;
  }
};

// Trace delivery records: created_at_ms ascending, ties in listing order.
struct TraceDeliveryOrder {
  template <typename R>
  bool operator()(const R& a, const R& b) const {
    return a.created_at_ms < b.created_at_ms;
  }
};

// Session summaries: newest started_at_ms first, ties in index-file order.
struct SessionListOrder {
  template <typename R>
  bool operator()(const R& a, const R& b) const {
    return a.started_at_ms > b.started_at_ms;
  }
};

template <typename R, typename Order>
void stable_sort_in(std::vector<R>& items, Order order) {
  std::stable_sort(items.begin(), items.end(), order);
}

// Trace files by last-write time, oldest first; a file whose metadata
// cannot be read sorts before every readable one (so it is deleted first).
// Each file's metadata is read once, before sorting.
void sort_trace_files_by_age(Files& files, std::vector<std::filesystem::path>& paths);

}  // namespace calmhand::desktop
