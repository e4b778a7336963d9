// The engine quality harness: scores every preset of the tremor engine and
// a few plain filters on the same synthetic tremor input, and prints a table.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "contenders.hpp"
#include "report.hpp"
#include "runner.hpp"

namespace qh = calmhand::quality_harness;
namespace sh = calmhand::synthetic_hand;

namespace {

// Printed verbatim for --help. The defaults and limits quoted here are plain text, so a change to
// the parser, the run configuration or the comparison functions has to be repeated here by hand.
constexpr const char* kUsage = R"(calmhand-quality-harness: scores the tremor engine's presets against plain
filters on synthetic hand tremor (fixed seeds, same input for every filter).

Options:
  --rate LIST          event rates in Hz, comma separated (default 125,250,500,1000)
  --seconds S          length of each scenario (default 20)
  --scenario LIST      hover,drift,circles,reaches,clicks,drags,targets,trials (default all but trials; the
                       plot needs hover and circles)
  --amplitudes LIST    tremor amplitudes in px, one trial each (default 1.5,3.5,6)
  --seed N             base seed (default 2026)
  --jitter F           interval spread relative to the period (default 0.05)
  --bursts SHARE       share of intervals below 100 us from stalled bursts (default 0)
  --noise PX           sensor noise in px (default 0.25)
  --motion-only        deliver only samples that change the pixel or the buttons
  --rough              rough event timing as real desktops deliver it (coalesced moves,
                       alternating 3/11 ms, same-microsecond moves, bursts, gaps fed as
                       8 ms; motion-only); --rate then gives the median event rate
                       (default 50,125), scenarios default to hover,circles,reaches,
                       targets,trials and tremor to 0,1.5,3.5,6 px; prints the press and
                       wrong-way figures (with --faults: the fixed forms against the
                       written ones)
  --csv FILE           write the scores as CSV
  --plot FILE          write a PNG of pursuit lag against tremor reduction (gnuplot)
  --faults             add the median presets' original form against the alternative
                       forms and the default: the snap bypass on reaches (and its cost
                       on hover and circles) at 125 and 1000 Hz, and the rate estimate
                       at 125 Hz without and with 2 % short-interval bursts
  --faults-only        only that comparison
  --fast               add the fast-reach comparison: the fast scenario (100-1000 px in 0.15-0.6 s,
                       stop, short dwell, click) at 45,60,83,125,1000 Hz (or --rate), with jittered
                       and with rough timing, tremor 0,1.5,3.5 px (or --amplitudes), for the presets
                       as built, their written forms and their previous forms; figures: steps
                       against a hand that moved at least 20 px over its last three events (more
                       than 3 px), the largest catch-up step, the lag when the hand stops and the
                       time until the output is within 2 px of the stopped hand; then tremor
                       reduction at rest and pursuit lag at 125 and 1000 Hz for the same line-up
  --fast-only          only that comparison
  --threads N          worker threads (default: one per core)
  --help               this text
)";

// The whole text must be consumed, so "125x" fails as well as an empty string. from_chars also
// refuses leading blanks and a plus sign, and a minus sign when T is unsigned. A double may still
// come back as NaN or infinity, which the range checks of the callers have to catch.
template <typename T>
std::optional<T> parse_number(std::string_view s) {
  T value{};
  const auto* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// An empty input gives no parts, and a trailing comma adds none: "1,2," gives "1" and "2". An
// empty part in the middle is kept, so "1,,2" gives three. The parts are views into the caller's
// text, which must outlive them.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  while (!s.empty()) {
    const auto comma = s.find(',');
    parts.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return parts;
}

// One bad entry rejects the whole list, so the result is never partial or empty. "125," passes as
// a single value, while "125,,500" fails on its empty middle part.
std::optional<std::vector<double>> parse_list(std::string_view s, double low, double high) {
  std::vector<double> values;
  for (std::string_view part : split(s)) {
    const auto v = parse_number<double>(part);
    // Written as a negated "inside the range" test because comparisons with NaN are false; testing
    // for "outside" would let NaN through. The single-value options below use the same form.
    if (!v || !(*v >= low && *v <= high)) return std::nullopt;
    values.push_back(*v);
  }
  if (values.empty()) return std::nullopt;
  return values;
}

// The three _given flags record that the user chose a value. They let main and run_fast put their
// own defaults in place without overriding an explicit choice, which the values in config alone
// could not show.
struct Options {
  qh::RunConfig config;
  std::string csv;
  std::string plot;
  bool table = true;
  bool faults = false;
  bool fast = false;
  bool rates_given = false;
  bool scenarios_given = false;
  bool amplitudes_given = false;
};

// Parses the command line; prints the problem and returns nothing on error.
std::optional<Options> parse(int argc, char** argv, bool& help) {
  // Options are handled left to right. --help returns at once, so whatever follows it is not
  // examined, while an error before it ends parsing with help still false.
  Options o;
  help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Advances i past the value, so the loop's own increment lands on the next option. The next
    // argument is taken as it is, even when it starts with dashes.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) {
        std::cerr << "missing value after " << arg << "\n";
        return std::nullopt;
      }
      return std::string_view(argv[++i]);
    };
    // Returns the bare nullopt, which converts to the function's return type, so a branch can
    // report the problem and leave in one statement.
    auto bad = [&](std::string_view v) {
      std::cerr << "invalid value for " << arg << ": " << v << "\n";
      return std::nullopt;
    };
    if (arg == "--help" || arg == "-h") {
      help = true;
      return o;
    } else if (arg == "--rate" || arg == "--rates") {
      const auto v = value();
      if (!v) return std::nullopt;
      const auto list = parse_list(*v, 10.0, 8000.0);
      if (!list) return bad(*v);
      o.config.rates_hz = *list;
      o.rates_given = true;
    } else if (arg == "--seconds") {
      const auto v = value();
      if (!v) return std::nullopt;
      const auto s = parse_number<double>(*v);
      if (!s || !(*s >= 3.0 && *s <= 3600.0)) return bad(*v);
      o.config.seconds = *s;
    } else if (arg == "--scenario" || arg == "--scenarios") {
      const auto v = value();
      if (!v) return std::nullopt;
      // Cleared first so that the given names replace the default scenarios instead of adding to
      // them.
      o.config.scenarios.clear();
      for (std::string_view name : split(*v)) {
        const auto k = sh::scenario_from_name(name);
        if (!k) return bad(name);
        o.config.scenarios.push_back(*k);
      }
      // An empty argument splits into no names and so never reaches the name check above; it is
      // caught here.
      if (o.config.scenarios.empty()) return bad(*v);
      o.scenarios_given = true;
    } else if (arg == "--amplitudes") {
      const auto v = value();
      if (!v) return std::nullopt;
      const auto list = parse_list(*v, 0.0, 50.0);
      if (!list) return bad(*v);
      o.config.amplitudes_px = *list;
      o.amplitudes_given = true;
    } else if (arg == "--seed") {
      const auto v = value();
      if (!v) return std::nullopt;
      const auto s = parse_number<std::uint64_t>(*v);
      if (!s) return bad(*v);
      o.config.seed = *s;
    } else if (arg == "--jitter") {
      const auto v = value();
      if (!v) return std::nullopt;
      const auto s = parse_number<double>(*v);
      if (!s || !(*s >= 0.0 && *s <= 1.0)) return bad(*v);
      o.config.jitter = *s;
    } else if (arg == "--bursts") {
      const auto v = value();
      if (!v) return std::nullopt;
      const auto s = parse_number<double>(*v);
      if (!s || !(*s >= 0.0 && *s <= 0.5)) return bad(*v);
      o.config.short_interval_share = *s;
    } else if (arg == "--noise") {
      const auto v = value();
      if (!v) return std::nullopt;
      const auto s = parse_number<double>(*v);
      if (!s || !(*s >= 0.0 && *s <= 10.0)) return bad(*v);
      o.config.sensor_noise_px = *s;
    } else if (arg == "--motion-only") {
      o.config.motion_only = true;
    } else if (arg == "--rough") {
      o.config.rough = true;
    } else if (arg == "--csv") {
      const auto v = value();
      if (!v) return std::nullopt;
      o.csv = std::string(*v);
    } else if (arg == "--plot") {
      const auto v = value();
      if (!v) return std::nullopt;
      o.plot = std::string(*v);
    } else if (arg == "--faults") {
      o.faults = true;
    } else if (arg == "--faults-only") {
      // Nothing sets table back to true, so an "only" option wins wherever it stands on the line.
      // --faults-only together with --fast runs both comparisons without the table.
      o.faults = true;
      o.table = false;
    } else if (arg == "--fast") {
      o.fast = true;
    } else if (arg == "--fast-only") {
      o.fast = true;
      o.table = false;
    } else if (arg == "--threads") {
      const auto v = value();
      if (!v) return std::nullopt;
      const auto s = parse_number<unsigned>(*v);
      // Zero passes this check and goes to the runner as given.
      if (!s || *s > 256) return bad(*v);
      o.config.threads = *s;
    } else {
      std::cerr << "unknown option " << arg << " (see --help)\n";
      return std::nullopt;
    }
  }
  return o;
}

// NaN, a figure with no value, prints as a dash. Otherwise the value is rounded to the given
// decimals: 3.14159 with 2 gives "3.14".
std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The first column is left-aligned and the rest right-aligned. widths needs at least as many
// entries as cells, because it is indexed without a check. A width is a minimum: longer text is
// not cut to it but pushes the later columns to the right, up to the 63 characters the buffer
// holds.
void print_row(std::ostream& out, const std::vector<std::string>& cells, const std::vector<int>& widths) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    char buf[64];
    if (i == 0) {
      std::snprintf(buf, sizeof buf, "%-*s", widths[i], cells[i].c_str());
    } else {
      std::snprintf(buf, sizeof buf, "%*s", widths[i], cells[i].c_str());
    }
    out << buf;
  }
  out << "\n";
}

// Rates are compared exactly, so pass the same value that went into the run's rates_hz, not a
// recomputed one. contender is the position in the list given to that run. Without a match the
// first summary is returned, so the result must hold at least one.
const qh::Summary& find(const qh::RunResult& r, double rate, std::size_t contender) {
  for (const qh::Summary& s : r.summaries) {
    if (s.rate_hz == rate && s.contender == contender) return s;
  }
  return r.summaries.front();
}

// The two suspected faults of the median presets: the original form against
// the alternative forms and against what build_engine builds now, each
// measured where it shows, on the same seeds.
void run_faults(const qh::RunConfig& base, std::ostream& out, std::vector<qh::Contender>& csv_contenders,
                std::vector<qh::RunResult>& csv_results) {
  out << "\n== Median presets: original form against the alternative forms ==\n"
         "   original = all variants off; default = what build_engine builds\n";

  // 1. The snap bypass at the end of a reach, and what each form costs in
  //    pursuit and tremor reduction.
  std::vector<qh::Contender> snap{qh::raw_contender()};
  // Four rows per preset, 13 with raw. Flags not named in the braces stay false, so each "+" form
  // differs from the original by a single flag. The default row goes through build_engine instead
  // and carries whatever forms that function chooses.
  for (std::uint8_t p : std::initializer_list<std::uint8_t>{3, 5, 6}) {
    snap.push_back(qh::engine_variant_contender(p, {}, " original"));
    snap.push_back(qh::engine_variant_contender(p, {.snap_requires_near_output = true}, "+snap-near"));
    snap.push_back(qh::engine_variant_contender(p, {.snap_cross_fade = true}, "+cross-fade"));
    qh::Contender d = qh::engine_contender(p);
    d.name += " default";
    snap.push_back(std::move(d));
  }
  // Starts from the user's configuration, so seed, length, noise and amplitudes carry over. The
  // rates, scenarios, burst share and rough flag are fixed here, and --rate therefore has no
  // effect on this part.
  qh::RunConfig snap_config = base;
  snap_config.rates_hz = {125.0, 1000.0};
  snap_config.scenarios = {sh::ScenarioKind::reaches, sh::ScenarioKind::targets};
  snap_config.short_interval_share = 0.0;
  snap_config.rough = false;
  // Hover and circles run separately, so their steps do not enter the jump and reach figures of
  // the first run.
  qh::RunConfig snap_calm = snap_config;
  snap_calm.scenarios = {sh::ScenarioKind::hover, sh::ScenarioKind::circles};
  // Both runs take the same list, which is what lets one index c address a contender in either
  // result below.
  const qh::RunResult snap_result = qh::run(snap_config, snap);
  const qh::RunResult snap_calm_result = qh::run(snap_calm, snap);
  out << "\n1. Snap bypass in reaches (no bursts). jump = |output step| - |raw step|; rjump = largest per reach\n"
         "   (start to dwell end); end jump = the same from 0.3 s before arrival; miss = output from the\n"
         "   target when the button goes down in a click 0.25-0.5 s after arrival; pursuit and dB from\n"
         "   circles, dB rest from hover\n";
  // One width per cell, 15 in all; a new column needs an entry here and in both header rows as
  // well as in the data row.
  const std::vector<int> w1 = {27, 5, 9, 8, 10, 9, 8, 7, 10, 9, 7, 8, 8, 8, 8};
  print_row(out, {"preset / form", "rate", "max jump", "rjump", ">10 px", "end jump", "reach50", "settle",
                  "unsettled", "pullback", "oversh", "miss", "pursuit", "dB circ", "dB rest"},
            w1);
  print_row(out, {"", "Hz", "px", "mean px", "reaches %", "mean px", "ms", "ms", "%", "mean px", "px", "mean px",
                  "ms", "", ""},
            w1);
  for (double rate : snap_config.rates_hz) {
    for (std::size_t c = 0; c < snap.size(); ++c) {
      // s holds the reach and click figures, m the pursuit and reduction figures from the calm
      // run. Together they fill one row.
      const qh::Summary& s = find(snap_result, rate, c);
      const qh::Summary& m = find(snap_calm_result, rate, c);
      print_row(out, {snap[c].name, fixed(rate, 0), fixed(s.max_jump_px, 1), fixed(s.reach_jump_px, 1),
                      fixed(s.big_reach_jump_pct, 1), fixed(s.reach_end_jump_px, 1),
                      fixed(s.reach_lag_ms, 1), fixed(s.settle_ms, 0), fixed(s.unsettled_pct, 0),
                      fixed(s.pullback_px, 1), fixed(s.overshoot_px, 1), fixed(s.press_miss_px, 1),
                      fixed(m.pursuit_lag_ms, 1), fixed(m.db_circles, 1), fixed(m.db_rest, 1)},
                w1);
    }
  }

  // 2. The rate estimate with short-interval bursts.
  std::vector<qh::Contender> rate;
  // Three forms for each of four presets, 12 rows. Preset 4 is compared here although the snap
  // comparison above leaves it out.
  for (std::uint8_t p : std::initializer_list<std::uint8_t>{3, 4, 5, 6}) {
    rate.push_back(qh::engine_variant_contender(p, {}, " original"));
    rate.push_back(qh::engine_variant_contender(p, {.rate_from_mean_interval = true}, "+rate-mean-interval"));
    qh::Contender d = qh::engine_contender(p);
    d.name += " default";
    rate.push_back(std::move(d));
  }
  qh::RunConfig calm = base;
  calm.rates_hz = {125.0};
  calm.scenarios = {sh::ScenarioKind::circles, sh::ScenarioKind::reaches};
  calm.short_interval_share = 0.0;
  calm.rough = false;
  // Copied from calm with the burst share as the one difference, so a gap between the paired
  // columns comes from the bursts.
  qh::RunConfig bursty = calm;
  bursty.short_interval_share = 0.02;
  const qh::RunResult calm_result = qh::run(calm, rate);
  const qh::RunResult bursty_result = qh::run(bursty, rate);
  // The share is a fraction, hence the factor of 100: 0.02 prints as 2.00. It is the share
  // measured in the run, which may differ from the 0.02 requested.
  out << "\n2. Rate estimate at 125 Hz, without and with 2 % short-interval bursts (measured share "
      << fixed(bursty_result.measured_short_share * 100.0, 2) << " %)\n";
  const std::vector<int> w2 = {34, 9, 10, 9, 10, 9, 9, 9, 9};
  print_row(out, {"preset / form", "pursuit", "pursuit", "reach50", "reach50", "dB circ", "dB circ", "jump",
                  "jump"},
            w2);
  print_row(out, {"", "ms calm", "ms bursts", "ms calm", "ms bursts", "calm", "bursts", "px calm", "px burst"},
            w2);
  for (std::size_t c = 0; c < rate.size(); ++c) {
    // The literal 125.0 has to stay equal to the rate set in calm, since find matches rates
    // exactly.
    const qh::Summary& a = find(calm_result, 125.0, c);
    const qh::Summary& b = find(bursty_result, 125.0, c);
    print_row(out, {rate[c].name, fixed(a.pursuit_lag_ms, 1), fixed(b.pursuit_lag_ms, 1), fixed(a.reach_lag_ms, 1),
                    fixed(b.reach_lag_ms, 1), fixed(a.db_circles, 1), fixed(b.db_circles, 1),
                    fixed(a.max_jump_px, 1), fixed(b.max_jump_px, 1)},
              w2);
  }

  // 3. Rough event timing: the faults it shows, written form against the
  //    fixed one.
  std::vector<qh::Contender> rough{qh::raw_contender()};
  const auto add_rough = [&rough](std::uint8_t p, qh::Variants v, const char* suffix) {
    rough.push_back(qh::engine_variant_contender(p, v, suffix));
  };
  // Suffixes name the newest change, not the full set of flags. For preset 4 the rows build up:
  // "+velocity-floor" also has the mean-interval rate switched on.
  add_rough(1, {}, " original");
  add_rough(1, {.lead_offset_kept_while_held = true}, "+lead-kept-held");
  add_rough(4, {}, " original");
  add_rough(4, {.rate_from_mean_interval = true}, "+rate-mean-interval");
  add_rough(4, {.rate_from_mean_interval = true, .velocity_interval_floor = true}, "+velocity-floor");
  // The first three rows build up, ending with mean interval, cross-fade and velocity floor.
  // "+still-release" then swaps the floor for the still-fade release, and the last row goes back
  // to the floor and adds the low-pass flag. Compare those two with the row they extend, not with
  // the row printed just above.
  for (std::uint8_t p : std::initializer_list<std::uint8_t>{3, 5, 6}) {
    add_rough(p, {}, " original");
    add_rough(p, {.rate_from_mean_interval = true, .snap_cross_fade = true}, "+mean+cross-fade");
    add_rough(p, {.rate_from_mean_interval = true, .snap_cross_fade = true, .velocity_interval_floor = true},
              "+velocity-floor");
    add_rough(p, {.rate_from_mean_interval = true, .snap_cross_fade = true, .still_fade_release = true},
              "+still-release");
    add_rough(p,
              {.rate_from_mean_interval = true,
               .snap_cross_fade = true,
               .velocity_interval_floor = true,
               .low_pass_follows_shut_gate = true},
              "+floor+low-pass-restart");
  }
  for (std::uint8_t p : std::initializer_list<std::uint8_t>{1, 3, 4, 5, 6}) {
    qh::Contender d = qh::engine_contender(p);
    d.name += " default";
    rough.push_back(std::move(d));
  }
  // Rates, scenarios and amplitudes are all replaced, so the matching command-line options do not
  // reach this part. Seed, length and the other settings still come from base.
  qh::RunConfig rough_config = base;
  rough_config.rough = true;
  rough_config.rates_hz = {50.0, 125.0};
  rough_config.scenarios = {sh::ScenarioKind::hover, sh::ScenarioKind::circles, sh::ScenarioKind::reaches,
                            sh::ScenarioKind::targets, sh::ScenarioKind::trials};
  rough_config.amplitudes_px = {0.0, 1.5, 3.5, 6.0};
  const qh::RunResult rough_result = qh::run(rough_config, rough);
  out << "\n3. Rough event timing: heavy's press, spectral_steady's steps against the hand and jumps,\n"
         "   steady_strong's drift from a still hand\n";
  qh::print_rough_table(out, rough_config, rough, rough_result);

  // The CSV gets these rows too, each set with its own contender list.
  auto append = [&](const std::vector<qh::Contender>& list, qh::RunResult result, const char* tag) {
    // Read before the list is added, so it is the position the first new contender will get. With
    // --faults-only the snap list of 13 goes in at 0 and again at 13, so contender 2 of the second
    // run becomes 15; the rate lists follow at 26 and 38 and the rough list at 50.
    const std::size_t offset = csv_contenders.size();
    for (qh::Contender c : list) {
      c.name += tag;
      csv_contenders.push_back(std::move(c));
    }
    for (qh::Summary& s : result.summaries) s.contender += offset;
    csv_results.push_back(std::move(result));
  };
  append(snap, snap_result, " [reaches]");
  append(snap, snap_calm_result, " [hover, circles]");
  append(rate, calm_result, " [calm]");
  append(rate, bursty_result, " [2% bursts]");
  append(rough, rough_result, " [rough]");
}

// Fast reaches: every preset as built against its written form (every
// variant off) and its previous form, at the rates real pointers deliver,
// with jittered and with rough timing; then what the forms cost at rest and
// in pursuit.
void run_fast(const Options& o, std::ostream& out, std::vector<qh::Contender>& csv_contenders,
              std::vector<qh::RunResult>& csv_results) {
  // The line-up has 17 entries: raw, seven presets, two older forms for each of four presets, and
  // one One Euro setting. All three runs below share it, so an index means the same filter in
  // each.
  std::vector<qh::Contender> line_up{qh::raw_contender()};
  for (std::uint8_t p = 0; p < 7; ++p) line_up.push_back(qh::engine_contender(p));
  for (std::uint8_t p : std::initializer_list<std::uint8_t>{3, 4, 5, 6}) {
    line_up.push_back(qh::engine_variant_contender(p, {}, " written"));
    line_up.push_back(qh::engine_variant_contender(p, qh::previous_variants(), " previous"));
  }
  line_up.push_back(qh::one_euro_contender(1.0, 0.01));
  qh::RunConfig smooth = o.config;
  // Tests the _given flag and not the configured list, because main may have put its --rough
  // defaults there. Those defaults do not count as the user's choice, and this comparison then
  // uses its own rates. The amplitudes below follow the same rule.
  smooth.rates_hz = o.rates_given ? o.config.rates_hz : std::vector<double>{45.0, 60.0, 83.0, 125.0, 1000.0};
  smooth.scenarios = {sh::ScenarioKind::fast};
  smooth.amplitudes_px = o.amplitudes_given ? o.config.amplitudes_px : std::vector<double>{0.0, 1.5, 3.5};
  smooth.rough = false;
  smooth.motion_only = true;
  smooth.short_interval_share = 0.0;
  // Differs from smooth in the timing flag alone; motion-only delivery, rates and amplitudes are
  // shared, so the two tables can be read side by side.
  qh::RunConfig rough = smooth;
  rough.rough = true;
  out << "\n== Fast reaches ==\n";
  const qh::RunResult smooth_result = qh::run(smooth, line_up);
  qh::print_fast_table(out, smooth, "jittered", line_up, smooth_result);
  const qh::RunResult rough_result = qh::run(rough, line_up);
  qh::print_fast_table(out, rough, "rough", line_up, rough_result);
  // Passed as pointers, so both results must still be alive here; they are copied into the CSV
  // sets further down.
  qh::print_fast_summary(out, line_up, {&smooth_result, &rough_result});

  // Goes back to o.config instead of smooth, so the amplitudes are those of the main run and not
  // the fast-reach defaults. The two rates are fixed because the columns below are labelled with
  // them.
  qh::RunConfig calm = o.config;
  calm.rates_hz = {125.0, 1000.0};
  calm.scenarios = {sh::ScenarioKind::hover, sh::ScenarioKind::circles};
  calm.rough = false;
  const qh::RunResult calm_result = qh::run(calm, line_up);
  out << "\nAt rest and in pursuit (hover, circles; tremor ";
  // The slash goes before every value but the first: 1.5, 3.5 and 6 print as "1.5/3.5/6".
  for (std::size_t i = 0; i < calm.amplitudes_px.size(); ++i) out << (i ? "/" : "") << calm.amplitudes_px[i];
  out << " px)\n";
  const std::vector<int> w = {30, 10, 10, 10, 10};
  print_row(out, {"filter", "dB rest", "dB rest", "pursuit", "pursuit"}, w);
  print_row(out, {"", "125 Hz", "1000 Hz", "ms 125", "ms 1000"}, w);
  for (std::size_t c = 0; c < line_up.size(); ++c) {
    const qh::Summary& a = find(calm_result, 125.0, c);
    const qh::Summary& b = find(calm_result, 1000.0, c);
    print_row(out, {line_up[c].name, fixed(a.db_rest, 2), fixed(b.db_rest, 2), fixed(a.pursuit_lag_ms, 1),
                    fixed(b.pursuit_lag_ms, 1)},
              w);
  }
  // Shifts indices as the helper in run_faults does, but always for line_up. With --fast-only the
  // three sets start at 0, 17 and 34. The tag keeps the repeated names apart.
  auto append = [&](qh::RunResult result, const char* tag) {
    const std::size_t offset = csv_contenders.size();
    for (qh::Contender c : line_up) {
      c.name += tag;
      csv_contenders.push_back(std::move(c));
    }
    for (qh::Summary& s : result.summaries) s.contender += offset;
    csv_results.push_back(std::move(result));
  };
  append(smooth_result, " [fast jittered]");
  append(rough_result, " [fast rough]");
  append(calm_result, " [hover, circles]");
}

}  // namespace

// Exit codes: 0 for success or --help, 1 when the CSV cannot be written, 2 for a command-line
// error.
int main(int argc, char** argv) {
  bool help = false;
  const std::optional<Options> parsed = parse(argc, argv, help);
  // Checked before parsed, because --help also returns a filled Options and would otherwise start
  // a run.
  if (help) {
    std::cout << kUsage;
    return 0;
  }
  if (!parsed) return 2;
  Options o = *parsed;
  // Has to come before the plot check, which looks at the final scenario list. The defaults set
  // here include hover and circles, so --rough with --plot passes it unless --scenario leaves one
  // out.
  if (o.config.rough) {
    if (!o.rates_given) o.config.rates_hz = {50.0, 125.0};
    if (!o.scenarios_given) {
      o.config.scenarios = {sh::ScenarioKind::hover, sh::ScenarioKind::circles, sh::ScenarioKind::reaches,
                            sh::ScenarioKind::targets, sh::ScenarioKind::trials};
    }
    if (!o.amplitudes_given) o.config.amplitudes_px = {0.0, 1.5, 3.5, 6.0};
  }
  auto has = [&](sh::ScenarioKind k) {
    return std::find(o.config.scenarios.begin(), o.config.scenarios.end(), k) != o.config.scenarios.end();
  };
  if (!o.plot.empty() && !(has(sh::ScenarioKind::hover) && has(sh::ScenarioKind::circles))) {
    std::cout << "\nthe plot needs the hover and circles scenarios: plot skipped\n";
    // Clearing the path is how the plot is switched off: the later steps test for an empty string,
    // so the sweep contenders are not run either.
    o.plot.clear();
  }
  const auto started = std::chrono::steady_clock::now();

  // These two grow together. The summaries in every result index into this one combined list, so
  // entries must not be removed or reordered once a run has been stored.
  std::vector<qh::Contender> contenders;
  std::vector<qh::RunResult> results;
  if (o.table) {
    contenders = qh::table_contenders();
    if (!o.plot.empty()) {
      // The sweep adds 26 more filters to the run, so it is included only when a plot is wanted.
      for (qh::Contender& c : qh::sweep_contenders()) contenders.push_back(std::move(c));
    }
    // Runs before the comparisons, so its contenders sit at the front of the list and its indices
    // need no shift.
    results.push_back(qh::run(o.config, contenders));
    if (o.config.rough) {
      qh::print_rough_table(std::cout, o.config, contenders, results.back());
    } else {
      qh::print_table(std::cout, o.config, contenders, results.back());
    }
    if (!o.plot.empty()) {
      std::string note;
      qh::write_plot(o.plot, o.config, contenders, results.back(), note);
      std::cout << "\n" << note << "\n";
    }
  } else if (!o.plot.empty()) {
    std::cout << "\n--plot needs the table run: plot skipped\n";
  }
  // Both comparisons append to contenders and results, so the order here is the order in which the
  // sets are stored for the CSV.
  if (o.faults) run_faults(o.config, std::cout, contenders, results);
  if (o.fast) run_fast(o, std::cout, contenders, results);
  // Written after all runs so that it covers the table and both comparisons, whichever were asked
  // for.
  if (!o.csv.empty()) {
    std::string error;
    if (!qh::write_csv(o.csv, contenders, results, error)) {
      std::cerr << error << "\n";
      return 1;
    }
    std::cout << "\nCSV written to " << o.csv << "\n";
  }
  // Covers the runs, the printing and the CSV, but not the parsing. The steady clock keeps changes
  // to the system time out of the figure.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "\n(" << fixed(elapsed, 1) << " s)\n";
  return 0;
}
