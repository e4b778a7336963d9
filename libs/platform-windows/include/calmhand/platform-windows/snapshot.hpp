#pragma once
// HostSnapshot: everything the host tells the rest of the program about
// itself, handed to HostObserver::on_status. The record only borrows its
// texts; an observer that keeps a snapshot copies them (copy_texts below
// helps with that).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calmhand/platform-windows/latency_histogram.hpp"
#include "calmhand/support/saturating.hpp"

namespace calmhand::host {

// Bucket bounds of every latency histogram the host keeps, in microseconds:
// the report carries the bounds its counts were taken with.
inline constexpr std::array<std::uint64_t, 8> kSnapshotHistogramBoundsUs = kLatencyBoundsUs;

// One latency histogram as reported: the fixed bounds and nine counts
// (bucket i holds durations up to bounds[i]; the ninth everything above).
struct SnapshotHistogram {
  std::array<std::uint64_t, 8> bounds_us = kSnapshotHistogramBoundsUs;
  std::array<std::uint64_t, 9> counts{};

  static SnapshotHistogram from_counts(const std::array<std::uint64_t, 9>& counts) {
    SnapshotHistogram h;
    h.counts = counts;
    return h;
  }
  std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (std::uint64_t c : counts) sum = support::saturating_add(sum, c);
    return sum;
  }
  friend bool operator==(const SnapshotHistogram&, const SnapshotHistogram&) = default;
};

struct HostSnapshot {
  std::optional<double> tremor_drop_db;   // 10 log10(raw / filtered tremor energy)
  std::optional<double> intent_gain;      // filtered / raw voluntary energy, 0 to 4
  std::optional<std::string_view> disarmed_reason;  // absent while confirming or armed
  std::uint64_t echo_mismatches = 0;
  std::uint64_t echo_starvations = 0;
  std::uint64_t suspensions = 0;
  std::uint64_t send_input_suspensions = 0;
  std::optional<std::string_view> quit_hotkey;
  std::optional<std::string_view> pause_hotkey;
  std::uint64_t injects_issued = 0;
  std::uint64_t echoes_seen = 0;
  std::uint64_t send_input_failures = 0;
  std::uint64_t real_moves = 0;
  SnapshotHistogram input_interval_us;
  SnapshotHistogram processing_us;
  SnapshotHistogram echo_us;
  std::uint64_t frames_over_5ms = 0;
  std::uint64_t dropped_observations = 0;
  std::uint64_t inject_queue_drops = 0;
  std::uint32_t queue_high_water = 0;
  std::uint32_t inject_queue_high_water = 0;
  double steadiness_pct = 0.0;
  std::uint32_t send_input_last_error = 0;
  bool armed = false;
  bool enabled = false;
  bool precision = false;
  bool proves_steadiness = false;
  std::uint8_t tray_state = 0;
  std::uint8_t preset = 0;
};

// A snapshot whose texts are owned, for observers that keep what they get.
struct OwnedHostSnapshot {
  HostSnapshot figures;  // its text views point into the strings below
  std::optional<std::string> disarmed_reason;
  std::optional<std::string> quit_hotkey;
  std::optional<std::string> pause_hotkey;

  explicit OwnedHostSnapshot(const HostSnapshot& s);
  OwnedHostSnapshot(const OwnedHostSnapshot& other) : OwnedHostSnapshot(other.view()) {}
  OwnedHostSnapshot& operator=(const OwnedHostSnapshot& other);
  // The stored record with its views re-pointed at the owned texts.
  HostSnapshot view() const;
};

// The energies of the steadiness statistics that the figures come from.
struct SteadinessEnergies {
  std::uint64_t energy_updates = 0;
  double raw_tremor_energy = 0.0;
  double filtered_tremor_energy = 0.0;
  double raw_intent_energy = 0.0;
  double filtered_intent_energy = 0.0;
};

struct SteadinessFigures {
  std::optional<double> tremor_drop_db;
  std::optional<double> intent_gain;
  double steadiness_pct = 0.0;
  bool proves_steadiness = false;
};

// Figures exist only with enough measured motion (80 energy updates and
// raw energies of at least 0.0001); otherwise everything is absent or 0.
SteadinessFigures steadiness_figures(const SteadinessEnergies& e);

// Figures are shown only this long after the last steadied sample.
inline constexpr std::uint64_t kFiguresStaleAfterMs = 1201;

}  // namespace calmhand::host
