/*
 * Turns finished runs into plain text on a stream. print_run writes one run from top to bottom,
 * timeline first, and stops early when the host ended the process or left no final snapshot;
 * print_comparison writes one table row per preset, all for the same hand. Both go through format,
 * which applies a printf pattern in a fixed buffer, and share hand_line for the settings of the
 * hand. Figures arrive as sums and become means here, so a run without snapshots needs its own
 * handling.
 */
#include "report.hpp"

#include <cstdarg>
#include <cstdio>
#include <ostream>
#include <string>

#include "calmhand/engine-host-core/engine.hpp"

namespace calmhand::sim_runner {

namespace {

// The attribute makes GCC and Clang check the arguments against the pattern. It sits on a separate
// declaration because GCC does not accept it in this place on a definition.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // vsnprintf cuts the text at 511 characters plus the terminating zero. Timeline texts and diag
  // lines are streamed directly and so are not subject to this limit.
  char buffer[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

// Turns 64-bit counters into %s arguments, which avoids a length modifier that differs between
// platforms. The temporary string lives until the end of the full expression, so its c_str() stays
// valid during the format call.
std::string u64(std::uint64_t v) { return std::to_string(v); }

void histogram_row(std::ostream& out, const char* name, const std::array<std::uint64_t, 9>& counts) {
  out << format("  %-30s", name);
  for (std::uint64_t c : counts) out << format(" %7s", u64(c).c_str());
  out << '\n';
}

std::string figures_line(const host::HostSnapshot& s) {
  // Both values are optional and are dereferenced below, so one missing value is enough to give up
  // the whole line.
  if (!s.tremor_drop_db || !s.intent_gain) return "no figures";
  return format("steadiness %.1f %%, tremor drop %.1f dB, intent gain %.2f, proves steadiness: %s",
                s.steadiness_pct, *s.tremor_drop_db, *s.intent_gain, s.proves_steadiness ? "yes" : "no");
}

std::string hand_line(const RunOptions& o) {
  return format("hand: %s, %.1f px tremor, %.0f Hz, %.0f s, seed %llu", 
                scenarios_text(o.scenarios).c_str(), o.tremor_px, o.rate_hz,
                o.duration_s, static_cast<unsigned long long>(o.seed));
}

}  // namespace

void print_run(std::ostream& out, const RunOptions& o, const RunResult& run, std::size_t diag_lines) {
  out << "\n== CalmHand on a simulated desktop "
      << std::string(44, '=') << '\n';
  out << "preset " << engine::preset_name(o.preset) << " | " << hand_line(o) << " | "
      << (o.real_time ? "real time" : "virtual time") << " | fault: " << fault_name(o.fault);
  if (o.fault != Fault::none) out << format(" at %.1f s", o.fault_at_s);
  out << "\none 1920x1080 display; " << run.hand_samples << " hand samples\n\n";

  out << "What happened\n";
  for (const TimelineEntry& e : run.timeline) out << format("  %9.3f s  ", e.t_s) << e.text << '\n';
  // A run whose host ended the process has only its timeline to show; tooltip, figures and
  // counters were not collected.
  if (run.exit_code) return;
  out << "\nTray at the end of the movement: \"" << run.tooltip << "\"\n";

  out << "\nSteadiness (the host's status snapshots while the hand moved)\n";
  const FigureSummary& f = run.figures;
  if (f.snapshots == 0) {
    out << "  no snapshot carried figures (not armed long enough, or too little motion)\n";
  } else {
    const double n = static_cast<double>(f.snapshots);
    out << format("  snapshots with figures   %zu, %.0f %% of them proving steadiness\n", f.snapshots,
                  100.0 * static_cast<double>(f.proving) / n);
    out << format("  mean steadiness          %.1f %%\n", f.steadiness_pct_sum / n);
    out << format("  mean tremor drop         %.1f dB\n", f.tremor_drop_db_sum / n);
    out << format("  mean intent gain         %.2f\n", f.intent_gain_sum / n);
    if (run.last_with_figures) {
      out << "  last snapshot with them  " << figures_line(run.last_with_figures->view()) << '\n';
    }
  }

  // final_snapshot is empty if no status reached the observer. The report then ends here, before
  // the diag lines and the wall time.
  if (!run.final_snapshot) return;
  const host::HostSnapshot s = run.final_snapshot->view();
  out << "\nCounters (snapshot as the hand stopped)\n";
  out << format("  real moves %s, injections %s, echoes seen %s, echo mismatches %s, starvations %s\n",
                u64(s.real_moves).c_str(), u64(s.injects_issued).c_str(), u64(s.echoes_seen).c_str(),
                u64(s.echo_mismatches).c_str(), u64(s.echo_starvations).c_str());
  out << format("  suspensions %s (send-input streaks %s), send-input failures %s (last error %u)\n",
                u64(s.suspensions).c_str(), u64(s.send_input_suspensions).c_str(),
                u64(s.send_input_failures).c_str(), s.send_input_last_error);
  out << format("  frames over 5 ms %s, inject queue drops %s (deepest %u), armed %s, enabled %s, precision %s\n",
                u64(s.frames_over_5ms).c_str(), u64(s.inject_queue_drops).c_str(), s.inject_queue_high_water,
                s.armed ? "yes" : "no", s.enabled ? "yes" : "no", s.precision ? "yes" : "no");
  if (s.disarmed_reason) out << "  disarmed: " << *s.disarmed_reason << '\n';

  out << "\nLatency histograms, counts per bucket (microseconds)\n";
  out << format("  %-30s %7s %7s %7s %7s %7s %7s %7s %7s %7s\n", "", "<=125", "<=250", "<=500", "<=1000", "<=2000",
                "<=5000", "<=10000", "<=20000", ">20000");
  histogram_row(out, "input interval", s.input_interval_us.counts);
  histogram_row(out, "inject to echo", s.echo_us.counts);
  histogram_row(out, "hook processing (host clock)", s.processing_us.counts);
  histogram_row(out, "hook processing (wall clock)", run.wall_processing_us.counts);
  out << format("  The simulated clock stands still inside the hook; the wall-clock row is this machine\n"
                "  (slowest real move %.1f us).\n",
                static_cast<double>(run.slowest_wall_ns) / 1000.0);

  const std::size_t total = run.diag_tail.size();
  // Limiting the count to the lines present keeps total - shown from wrapping below zero. With 50
  // lines and diag_lines 10 the loop runs from 40 to 49; with 3 lines it runs from 0 to 2.
  const std::size_t shown = std::min(diag_lines, total);
  out << "\ndiag.jsonl (last " << shown << " of " << total << " lines)\n";
  if (shown > 0 && !o.real_time) {
    out << "  (\"ts\" is this machine's clock in Unix ms; in virtual time the whole run took only a moment of it)\n";
  }
  for (std::size_t i = total - shown; i < total; ++i) out << "  " << run.diag_tail[i] << '\n';
  out << format("\n(%.2f s of wall time)\n", run.wall_seconds);
}

void print_comparison(std::ostream& out, const RunOptions& o,
                      const std::vector<std::pair<std::uint8_t, RunResult>>& runs) {
  out << "\n== Presets on the same hand " << std::string(51, '=') << '\n' << hand_line(o) << "\n\n";
  out << format("  %-16s %9s %9s %7s %7s %8s %8s  %s\n", "preset", "steady %", "drop dB", "gain", "proving",
                "mismatch", "wall p99", "hook processing, wall clock (<=125 <=250 <=500 <=1000 >1000 us)");
  for (const auto& [preset, run] : runs) {
    const FigureSummary& f = run.figures;
    // Without figures the sums are all zero, so a divisor of 1 prints 0.0 instead of NaN.
    const double n = f.snapshots == 0 ? 1.0 : static_cast<double>(f.snapshots);
    const auto& c = run.wall_processing_us.counts;
    // Folds buckets 4 to 8, everything above 1000 us, into the last of the five count columns.
    std::uint64_t over = 0;
    for (std::size_t i = 4; i < c.size(); ++i) over += c[i];
    // The bucket holding the 99th percentile of real moves.
    const std::uint64_t all = run.wall_processing_us.total();
    std::uint64_t acc = 0;
    std::size_t p99 = 0;
    // Walks up the buckets until the running count covers 99 % of the moves. With counts 90, 8, 2
    // and a total of 100 it passes 90 and 98 and stops at 100, index 2, shown as <=500. With no
    // moves the first test is 0 >= 0, so the result is <=125.
    for (std::size_t i = 0; i < c.size(); ++i) {
      acc += c[i];
      if (static_cast<double>(acc) >= 0.99 * static_cast<double>(all)) {
        p99 = i;
        break;
      }
    }
    const char* bounds[] = {"<=125", "<=250", "<=500", "<=1000", "<=2000", "<=5000", "<=10000", "<=20000", ">20000"};
    const std::uint64_t mismatches = run.final_snapshot ? run.final_snapshot->figures.echo_mismatches : 0;
    out << format("  %-16s %9.1f %9.1f %7.2f %6.0f%% %8s %8s  %s %s %s %s %s\n",
                  std::string(engine::preset_name(preset)).c_str(), f.steadiness_pct_sum / n,
                  f.tremor_drop_db_sum / n, f.intent_gain_sum / n,
                  f.snapshots == 0 ? 0.0 : 100.0 * static_cast<double>(f.proving) / n, u64(mismatches).c_str(),
                  bounds[p99], u64(c[0]).c_str(), u64(c[1]).c_str(), u64(c[2]).c_str(), u64(c[3]).c_str(),
                  u64(over).c_str());
  }
  out << "  (steadiness, drop and gain: means over the snapshots that carried figures)\n";
}

}  // namespace calmhand::sim_runner
