// calmhand-sim-runner: the real host on a simulated Windows desktop, moved
// by a synthetic hand with tremor. Shows what a user would see (arming, mode
// changes, the tray) and what the host measures (steadiness, counters,
// latency histograms), then the tail of diag.jsonl.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calmhand/engine-host-core/engine.hpp"
#include "report.hpp"
#include "session.hpp"

namespace {

using calmhand::sim_runner::Fault;
using calmhand::sim_runner::RunOptions;

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: calmhand-sim-runner [options]\n"
               "  --preset NAME     engine preset, or \"all\" to run each on the same hand (default steady_smoother)\n"
               "                    reference heavy conservative steady_smoother spectral_steady steady_gentle steady_strong\n"
               "  --scenario LIST   what the hand does, parts joined by '+': hover drift circles reaches clicks drags\n"
               "                    (default reaches+hover+clicks)\n"
               "  --tremor PX       tremor size in pixels (default 3)\n"
               "  --rate HZ         mouse report rate (default 125)\n"
               "  --duration S      seconds of hand movement (default 20)\n"
               "  --seed N          the hand's random seed (default 7)\n"
               "  --fault NAME      none mismatch send-fail silent-hook (default none)\n"
               "  --fault-at S      when the fault starts (default 8)\n"
               "  --fault-for S     how long it lasts, for mismatch and send-fail (default 3)\n"
               "  --real-time       pace the simulation by the wall clock instead of running ahead\n"
               "  --diag-lines N    lines of diag.jsonl to show (default 15)\n"
               "  --data-dir PATH   keep settings.json and diag.jsonl there (default: a temporary folder)\n");
}

// Accepts a text only when all of it is a number. stod() stops at the first character it can't
// use, so "12abc" has used = 2 of 5 and is refused, while "1e3" gives 1000. Text without a number,
// or one out of range, makes stod() throw, which also ends as nullopt.
std::optional<double> number(std::string_view text) {
  try {
    std::size_t used = 0;
    const double v = std::stod(std::string(text), &used);
    if (used != text.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// Reads the options from left to right and stops at the first bad one, before any session has run.
// Exit status 2 stands for a bad command line and 1 for a single run whose result carries an exit
// code.
int main(int argc, char** argv) {
  RunOptions options;
  bool all_presets = false;
  std::size_t diag_lines = 15;
  // The views point into argv, which lasts as long as the program, so nothing is copied here.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Takes the next argument and moves i past it, so the loop does not read it as an option. It
    // is taken whatever it looks like: in "--tremor --rate" the value is "--rate", which then
    // fails as a number.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // Gives back the exit status, so a caller can report and leave main in one statement.
    auto bad = [&](std::string_view what) {
      std::fprintf(stderr, "calmhand-sim-runner: %.*s\n\n", static_cast<int>(what.size()), what.data());
      usage(stderr);
      return 2;
    };
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--real-time") {
      options.real_time = true;
    } else if (a == "--preset") {
      const auto v = value();
      if (!v) return bad("--preset needs a name");
      if (*v == "all") {
        // Only a flag is set, since the preset number is filled in for each run after parsing.
        all_presets = true;
      } else if (const auto p = calmhand::engine::preset_from_name(*v)) {
        options.preset = static_cast<std::uint8_t>(*p);
      } else {
        return bad("unknown preset " + std::string(*v));
      }
    } else if (a == "--scenario") {
      const auto v = value();
      if (!v) return bad("--scenario needs a list");
      // The given list replaces the default, and a later --scenario replaces an earlier one.
      options.scenarios.clear();
      std::string_view rest = *v;
      while (!rest.empty()) {
        // For "hover+clicks" the first round finds '+' at 5, takes "hover" and leaves "clicks";
        // the second finds none, takes the rest and ends the loop. A '+' at the very end is
        // accepted, but "hover++clicks" fails on the empty name in between.
        const std::size_t plus = rest.find('+');
        const std::string_view name = rest.substr(0, plus);
        const auto k = calmhand::synthetic_hand::scenario_from_name(name);
        if (!k) return bad("unknown scenario " + std::string(name));
        options.scenarios.push_back(*k);
        rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus + 1);
      }
      // Reached with nothing added when the argument is an empty string, as the loop above does
      // not run then.
      if (options.scenarios.empty()) return bad("--scenario needs a list");
    } else if (a == "--fault") {
      const auto v = value();
      // A missing name and an unknown one both end as nullopt and share one message.
      const auto f = v ? calmhand::sim_runner::fault_from_name(*v) : std::nullopt;
      if (!f) return bad("unknown fault (none, mismatch, send-fail, silent-hook)");
      options.fault = *f;
    } else if (a == "--data-dir") {
      const auto v = value();
      if (!v) return bad("--data-dir needs a path");
      options.data_dir = std::string(*v);
    } else if (a == "--tremor" || a == "--rate" || a == "--duration" || a == "--seed" || a == "--fault-at" ||
               a == "--fault-for" || a == "--diag-lines") {
      // These options share the check for a number of at least 0; the ifs below then store it
      // under the option's own name, after a narrower range check for --rate and --duration.
      const auto v = value();
      const auto n = v ? number(*v) : std::nullopt;
      if (!n || *n < 0) return bad(std::string(a) + " needs a number of at least 0");
      if (a == "--tremor") options.tremor_px = *n;
      if (a == "--rate") {
        if (*n < 1 || *n > 8000) return bad("--rate must be between 1 and 8000");
        options.rate_hz = *n;
      }
      if (a == "--duration") {
        if (*n < 1 || *n > 3600) return bad("--duration must be between 1 and 3600 seconds");
        options.duration_s = *n;
      }
      // The fraction is dropped, so 7.9 gives seed 7. The number comes through a double, which
      // holds whole seeds exactly up to 2^53.
      if (a == "--seed") options.seed = static_cast<std::uint64_t>(*n);
      if (a == "--fault-at") options.fault_at_s = *n;
      if (a == "--fault-for") options.fault_for_s = *n;
      if (a == "--diag-lines") diag_lines = static_cast<std::size_t>(*n);
    } else {
      return bad("unknown option " + std::string(a));
    }
  }

  if (!all_presets) {
    const auto result = calmhand::sim_runner::run_session(options);
    calmhand::sim_runner::print_run(std::cout, options, result, diag_lines);
    return result.exit_code ? 1 : 0;
  }
  std::vector<std::pair<std::uint8_t, calmhand::sim_runner::RunResult>> runs;
  for (std::uint8_t p = 0; p < calmhand::engine::kPresetCount; ++p) {
    // Only the preset changes between runs; seed, scenarios and fault stay the same, so the
    // results can be compared. The preset is stored next to its result because this field is
    // overwritten in the next round.
    options.preset = p;
    runs.emplace_back(p, calmhand::sim_runner::run_session(options));
    calmhand::sim_runner::print_run(std::cout, options, runs.back().second, diag_lines);
  }
  calmhand::sim_runner::print_comparison(std::cout, options, runs);
  // With all presets the status is 0 even if a run's result carries an exit code.
  return 0;
}
