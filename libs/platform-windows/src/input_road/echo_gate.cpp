/*
 * Judges the echoes of the program's own injected mouse events. Sends enter the pending queue
 * through push_pending_echo; when an echo comes back, handle_own_event matches it by sequence and
 * compares where it landed with where it was expected. Good matches lead from confirming to armed,
 * repeated misses disarm, and an overfull queue restarts the self-test. Everything lives in the
 * HookLoopState, which the caller must hold borrowed.
 */
#include "calmhand/platform-windows/echo_gate.hpp"

#include <algorithm>
#include <cstdlib>

#include "calmhand/platform-windows/geometry.hpp"
#include "calmhand/platform-windows/hook_loop_state.hpp"

namespace calmhand::host {
namespace {

constexpr std::int32_t kProbeCorrectionLimit = 8;

std::int32_t clamp_correction(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -kProbeCorrectionLimit, kProbeCorrectionLimit));
}

// Adds the landing error of the probe's last echo to the running correction. With a correction of
// 7, an expected x of 500 and an echo at 503, the sum 10 is clamped to 8.
void count_probe_echo(HookLoopState& s, std::int32_t px, std::int32_t py) {
  if (!s.probe_expectation) return;
  ProbeExpectation expected = *s.probe_expectation;
  s.probe_expectation.reset();
  if (expected.remaining > 1) {
    // The first echo of the pair (the neighbour) only counts down.
    --expected.remaining;
    s.probe_expectation = expected;
    return;
  }
  s.probe_correction.dx = clamp_correction(std::int64_t{s.probe_correction.dx} + px - expected.x);
  s.probe_correction.dy = clamp_correction(std::int64_t{s.probe_correction.dy} + py - expected.y);
}

struct MatchOutcome {
  EchoVerdict verdict = EchoVerdict::unknown;
  bool dropped_older = false;
};

// Entries ahead of the match are dropped with it, since their echoes were overtaken. If 7, 8 and 9
// are pending and 9 arrives, the index is 2, three entries go and dropped_older is true.
MatchOutcome match_pending(HookLoopState& s, std::uint16_t seq, std::int32_t px, std::int32_t py) {
  // A trip holds until a restart clears it, whatever later echoes show.
  if (s.mismatch_tripped) return {EchoVerdict::tripped, false};
  const auto at = s.pending_echoes.find(seq);
  if (!at) return {EchoVerdict::unknown, false};
  const PendingEcho entry = s.pending_echoes[*at];
  s.pending_echoes.drop_front(*at + 1);
  const std::int64_t dx = std::int64_t{px} - entry.x;
  const std::int64_t dy = std::int64_t{py} - entry.y;
  const auto limit = static_cast<std::int64_t>(s.mismatch_threshold_px);
  if (std::llabs(dx) > limit || std::llabs(dy) > limit) {
    ++s.consecutive_mismatches;
    ++s.echo_mismatches;
    if (s.consecutive_mismatches >= s.mismatch_limit) {
      s.mismatch_tripped = true;
      return {EchoVerdict::tripped, *at > 0};
    }
    return {EchoVerdict::mismatch, *at > 0};
  }
  // One good echo ends the streak, so the limit counts consecutive misses.
  s.consecutive_mismatches = 0;
  s.last_echo_offset = {static_cast<std::int32_t>(dx), static_cast<std::int32_t>(dy)};
  return {EchoVerdict::match, *at > 0};
}

}  // namespace

EchoVerdict handle_own_event(HookLoopState& s, EchoTable& table, std::uint16_t seq, std::int32_t px,
                             std::int32_t py, std::uint64_t now_us) noexcept {
  // Claiming empties the slot, so a repeated sequence adds no second latency value.
  if (const auto sent = table.claim(seq)) s.echo_latency_hist.add(now_us > *sent ? now_us - *sent : 0);
  ++s.echoes_seen;
  if (seq == kProbeSequence) count_probe_echo(s, px, py);

  const MatchOutcome outcome = match_pending(s, seq, px, py);

  const Point p{px, py};
  // Even an unknown echo shows where the cursor is, so the position is updated before the verdict
  // is acted on.
  const NormPoint n = normalise(s.geometry, p);
  s.last_point = n;
  s.cursor_px = p;
  // Echoes were lost: the unsteadied position starts again from where the
  // cursor really is.
  if (outcome.dropped_older) s.virtual_raw = n;

  switch (outcome.verdict) {
    case EchoVerdict::match:
      if (s.mode == HostMode::confirming) {
        ++s.matched_echoes;
        if (s.matched_echoes >= 3) {
          s.echo_confirmed = true;
          // Without a real move so far, the mode stays confirming; the next real move then arms it
          // in handle_move_inner.
          if (s.real_move_seen && s.may_arm) {
            s.mode = HostMode::armed;
            s.probe_attempts = 0;
          }
        }
      } else if (s.mode == HostMode::armed) {
        s.probe_attempts = 0;
      }
      break;
    case EchoVerdict::mismatch:
      if (s.mode == HostMode::confirming) s.matched_echoes = 0;
      break;
    case EchoVerdict::tripped:
      disarm(s, HostMode::disarmed_echo_gate);
      break;
    case EchoVerdict::unknown:
      break;
  }
  return outcome.verdict;
}

void push_pending_echo(HookLoopState& s, const PendingEcho& e) noexcept {
  s.pending_echoes.push_back(e);
  if (s.pending_echoes.size() <= s.pending_limit) return;
  // One entry above the limit empties the whole queue: with a limit of 3, the fourth push leaves
  // nothing pending.
  s.pending_echoes.clear();
  s.consecutive_mismatches = 0;
  ++s.echo_starvations;
  if (is_live(s.mode)) failure_restart(s);
}

}  // namespace calmhand::host
