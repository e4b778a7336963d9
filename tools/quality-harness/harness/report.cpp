/*
 * Turns the summaries of filter runs into text tables on a stream, a CSV file and a gnuplot
 * picture. Each summary holds an index into the contender list, so callers must pass the same
 * list, in the same order, that the run used. Rows are picked by comparing a summary's rate with
 * the configured rates, or by contender index in the cross-run table. The functions share no state
 * and can be called in any order. The tables report no failure, while the CSV and plot writers
 * return false and explain themselves through a string argument.
 */
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace calmhand::quality_harness {

namespace {

// Right-aligns one number to a minimum width, so cells can simply be joined into a row. NaN stands
// for "no measurement" and prints as a dash: cell(12.345, 8, 1) gives four spaces and 12.3, while
// NaN gives seven spaces and a dash. A value too long for the width is not cut to it but pushes
// the rest of the row to the right.
std::string cell(double v, int width, int decimals) {
  char buf[32];
  if (std::isnan(v)) {
    std::snprintf(buf, sizeof buf, "%*s", width, "-");
  } else {
    std::snprintf(buf, sizeof buf, "%*.*f", width, decimals, v);
  }
  return buf;
}

// NaN and infinity become an empty field, so a reader of the CSV sees a missing value instead of
// text in a numeric column. Finite values keep four decimals: 1.23456 is written as 1.2346.
std::string csv_number(double v) {
  if (!std::isfinite(v)) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

// These words end up in the CSV's kind column, so renaming one changes the file format. The return
// after the switch covers a value outside the four listed kinds.
const char* kind_name(ContenderKind k) {
  switch (k) {
    case ContenderKind::preset: return "preset";
    case ContenderKind::variant: return "variant";
    case ContenderKind::baseline: return "baseline";
    case ContenderKind::sweep: return "sweep";
  }
  return "baseline";
}

// Wraps a CSV text field in quotes and doubles the quotes inside it, so commas and quotes in a
// name cannot split the field: a"b becomes "a""b".
std::string quoted(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

}  // namespace

void print_table(std::ostream& out, const RunConfig& config, const std::vector<Contender>& contenders,
                 const RunResult& result) {
  // Joins the tremor amplitudes with slashes for the heading; 2, 4 and 8 become 2/4/8.
  std::ostringstream amps;
  for (std::size_t i = 0; i < config.amplitudes_px.size(); ++i) {
    amps << (i ? "/" : "") << config.amplitudes_px[i];
  }
  for (double rate : config.rates_hz) {
    // Jitter and the short-interval share are stored as fractions, hence the factor of 100: 0.15
    // prints as 15 %.
    out << "\n" << rate << " Hz  (tremor " << amps.str() << " px, " << config.seconds
        << " s per scenario, jitter " << config.jitter * 100.0 << " %, short intervals "
        << config.short_interval_share * 100.0 << " %)\n";
    // One entry describes a whole column, with the pointer to member saying which field of Summary
    // to print. Titles, units and values are all produced from this list, so a column added here
    // lines up in all three.
    struct Column {
      const char* title;
      const char* unit;
      int width;
      int decimals;
      double Summary::*value;
    };
    static const Column columns[] = {
        {"dB rest", "", 8, 1, &Summary::db_rest},       {"dB move", "", 8, 1, &Summary::db_move},
        {"pursuit", "ms", 8, 1, &Summary::pursuit_lag_ms}, {"reach50", "ms", 8, 1, &Summary::reach_lag_ms},
        {"oversh", "px", 7, 1, &Summary::overshoot_px},  {"settle", "ms", 7, 0, &Summary::settle_ms},
        {"unset", "%", 6, 0, &Summary::unsettled_pct},   {"back", "px", 6, 1, &Summary::pullback_px},
        {"jump", "px", 6, 1, &Summary::max_jump_px},     {"rjump", "px", 6, 1, &Summary::reach_jump_px},
        {"click", "px", 6, 1, &Summary::click_drift_px}, {"miss", "px", 6, 1, &Summary::press_miss_px},
        {"kept", "%", 6, 1, &Summary::kept_pct},
    };
    char buf[64];
    // Both strings start 24 characters wide to match the %-24s used for the names below; change
    // the three together.
    std::string titles = "filter                  ";
    std::string units = "                        ";
    for (const Column& col : columns) {
      std::snprintf(buf, sizeof buf, "%*s", col.width, col.title);
      titles += buf;
      std::snprintf(buf, sizeof buf, "%*s", col.width, col.unit);
      units += buf;
    }
    out << titles << "\n" << units << "\n";
    for (const Summary& s : result.summaries) {
      // The comparison is exact, so a summary must carry the very value found in rates_hz. A rate
      // that was recomputed and differs in its last bit would silently vanish from the table.
      if (s.rate_hz != rate) continue;
      const Contender& c = contenders[s.contender];
      // Sweep contenders are left out here to keep the table short; they still reach the CSV file
      // and form the curves of the plot.
      if (c.kind == ContenderKind::sweep) continue;
      std::snprintf(buf, sizeof buf, "%-24s", c.name.c_str());
      out << buf;
      for (const Column& col : columns) out << cell(s.*col.value, col.width, col.decimals);
      out << "\n";
    }
  }
  out << "\nColumns\n"
         "  dB rest, dB move  tremor reduction: band 3.5-13 Hz of output minus intended path, against raw\n"
         "                    (capped at 60), at rest (hover) and moving (drift, circles)\n"
         "  pursuit           delay that best aligns the output with the circles\n"
         "  reach50           delay of the output at half of each reach\n"
         "  oversh            furthest beyond the target along the reach\n"
         "  settle, unset     after arrival until within 4 px for good; share of reaches never settled\n"
         "  back              largest retreat along a reach from the furthest point reached\n"
         "  jump              largest |output step| - |raw step| without buttons (hover to reaches)\n"
         "  rjump             the same per reach (start to end of dwell), mean over reaches\n"
         "  click             drift of the output while a button is held, mean over clicks\n"
         "  miss              targets: output from the aimed point when the button goes down\n"
         "                    (reach, pause 0.25-0.5 s, click), mean over presses\n"
         "  kept              intended motion kept (drift, circles, reaches)\n";
}

// Works like print_table but lays out its columns by hand. The widths in the two heading formats
// and in the cells of each row must therefore be changed together.
void print_rough_table(std::ostream& out, const RunConfig& config, const std::vector<Contender>& contenders,
                       const RunResult& result) {
  std::ostringstream amps;
  for (std::size_t i = 0; i < config.amplitudes_px.size(); ++i) {
    amps << (i ? "/" : "") << config.amplitudes_px[i];
  }
  char buf[200];
  for (std::size_t r = 0; r < config.rates_hz.size(); ++r) {
    const double rate = config.rates_hz[r];
    // The rate is shown as the interval it corresponds to: 125 Hz prints as 8 ms.
    out << "\nrough timing, median " << 1000.0 / rate << " ms  (tremor " << amps.str() << " px, " << config.seconds
        << " s per scenario, motion-only)\n";
    // The interval statistics run parallel to rates_hz, entry r belonging to rate r. When there
    // are fewer entries than rates, the line is left out for the rates beyond the end.
    if (r < result.intervals.size()) {
      const IntervalStats& st = result.intervals[r];
      std::snprintf(buf, sizeof buf,
                    "  delivered intervals: median %.1f ms, 5th %.1f ms, 95th %.1f ms, over 42 ms %.1f %%, "
                    "0 us %.1f %%, %zu gaps over 100 ms in %zu moves\n",
                    st.median_ms, st.p5_ms, st.p95_ms, st.over_42ms_pct, st.same_us_pct, st.gaps_over_100ms,
                    st.moves);
      out << buf;
    }
    std::snprintf(buf, sizeof buf, "%-28s%8s%8s%8s%8s%7s%7s%7s%7s%9s%6s%7s%6s%7s\n", "filter", "dB rest", "dB move",
                  "pursuit", "reach50", "jump", "pstep", "pdrift", "rdrift", "inside", "back", "back", "away",
                  "away");
    out << buf;
    std::snprintf(buf, sizeof buf, "%-28s%8s%8s%8s%8s%7s%7s%7s%7s%9s%6s%7s%6s%7s\n", "", "", "", "ms", "ms", "px",
                  "px", "px", "px", "of", ">3px", "max px", ">2px", "max px");
    out << buf;
    for (const Summary& s : result.summaries) {
      if (s.rate_hz != rate) continue;
      const Contender& c = contenders[s.contender];
      if (c.kind == ContenderKind::sweep) continue;
      char inside[24];
      // The count pair is formatted on its own first, so that "9/10" can then be right-aligned as
      // a single 9-character cell.
      std::snprintf(inside, sizeof inside, "%zu/%zu", s.presses_inside, s.presses);
      std::snprintf(buf, sizeof buf, "%-28s", c.name.c_str());
      out << buf << cell(s.db_rest, 8, 1) << cell(s.db_move, 8, 1) << cell(s.pursuit_lag_ms, 8, 1)
          << cell(s.reach_lag_ms, 8, 1) << cell(s.max_jump_px, 7, 1) << cell(s.press_step_max_px, 7, 1)
          << cell(s.press_drift_max_px, 7, 1) << cell(s.raw_press_drift_max_px, 7, 1);
      std::snprintf(buf, sizeof buf, "%9s%6zu", inside, s.backward_steps);
      out << buf << cell(s.backward_max_px, 7, 1);
      std::snprintf(buf, sizeof buf, "%6zu", s.away_steps);
      out << buf << cell(s.away_max_px, 7, 1) << "\n";
    }
  }
  out << "\nColumns (rough timing)\n"
         "  jump     largest |output step| - |raw step| without a button held (trials included)\n"
         "  pstep    on a press event, how much further the output moves than without the button,\n"
         "           largest (targets, trials)\n"
         "  pdrift   furthest the output gets, while held, from where it was shown before the press;\n"
         "           rdrift the same for the raw hand\n"
         "  inside   presses whose output lies within 10 px of the aimed point\n"
         "  back     output steps of more than 3 px against a raw step of at least 5 px; largest such\n"
         "  away     raw steps of at most 1 px after which the output is more than 2 px further from\n"
         "           the hand; largest increase\n";
}

namespace {

// Two heading lines shared by the per-timing table and the summary. Their widths, 30 for the name
// and 8 for each of the seven columns, must match fast_row.
void fast_header(std::ostream& out) {
  char buf[200];
  std::snprintf(buf, sizeof buf, "%-30s%8s%8s%8s%8s%8s%8s%8s\n", "filter", "against", "against", "catchup",
                "stoplag", "stoplag", "settle", "never");
  out << buf;
  std::snprintf(buf, sizeof buf, "%-30s%8s%8s%8s%8s%8s%8s%8s\n", "", ">3px", "max px", "max px", "mean px",
                "max px", "mean ms", "of");
  out << buf;
}

// Prints one row under fast_header, either for a single rate or for totals gathered over several
// runs.
void fast_row(std::ostream& out, const std::string& name, const Summary& s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%-30s%8zu", name.c_str(), s.against_steps);
  out << buf << cell(s.against_max_px, 8, 1) << cell(s.catch_up_max_px, 8, 1) << cell(s.stop_lag_px, 8, 1)
      << cell(s.stop_lag_max_px, 8, 1) << cell(s.stop_settle_ms, 8, 0);
  // Four digits, a slash and three digits fill the 8-character column and keep the slashes below
  // each other: 3 of 40 prints as three spaces, 3/40 and one space.
  std::snprintf(buf, sizeof buf, "%4zu/%-3zu", s.fast_unsettled, s.fast_reaches);
  out << buf << "\n";
}

}  // namespace

// Prints one block per rate for a single timing. The timing text is used only in the heading and
// selects nothing, so it has to describe the result that is passed with it.
void print_fast_table(std::ostream& out, const RunConfig& config, const char* timing,
                      const std::vector<Contender>& contenders, const RunResult& result) {
  std::ostringstream amps;
  for (std::size_t i = 0; i < config.amplitudes_px.size(); ++i) {
    amps << (i ? "/" : "") << config.amplitudes_px[i];
  }
  for (double rate : config.rates_hz) {
    out << "\nfast reaches, " << timing << " timing, " << rate << " Hz  (tremor " << amps.str() << " px, "
        << config.seconds << " s, motion-only)\n";
    fast_header(out);
    for (const Summary& s : result.summaries) {
      if (s.rate_hz != rate || contenders[s.contender].kind == ContenderKind::sweep) continue;
      fast_row(out, contenders[s.contender].name, s);
    }
  }
}

// Folds all rates of all given runs into one row per contender, sweeps included. The pointers are
// only read through, not owned, and must not be null. The fields combine differently: counts are
// added, maxima take the largest, and the mean stop lag is averaged.
void print_fast_summary(std::ostream& out, const std::vector<Contender>& contenders,
                        const std::vector<const RunResult*>& results) {
  out << "\nfast reaches, worst over every rate and timing (against: total; settle: the slowest rate's mean;\n"
         "never: total)\n";
  fast_header(out);
  for (std::size_t c = 0; c < contenders.size(); ++c) {
    Summary w;
    double lag_sum = 0.0;
    std::size_t lag_n = 0;
    for (const RunResult* r : results) {
      for (const Summary& s : r->summaries) {
        if (s.contender != c) continue;
        w.against_steps += s.against_steps;
        // The running value has to be the first argument. std::max returns its first argument when
        // the comparison is false, so a NaN from one summary leaves the worst so far unchanged.
        w.against_max_px = std::max(w.against_max_px, s.against_max_px);
        w.catch_up_max_px = std::max(w.catch_up_max_px, s.catch_up_max_px);
        // A single NaN would turn the whole sum into NaN, so such summaries are counted neither in
        // the sum nor in the divisor.
        if (!std::isnan(s.stop_lag_px)) {
          lag_sum += s.stop_lag_px;
          ++lag_n;
        }
        w.stop_lag_max_px = std::max(w.stop_lag_max_px, s.stop_lag_max_px);
        if (!std::isnan(s.stop_settle_ms)) w.stop_settle_ms = std::max(w.stop_settle_ms, s.stop_settle_ms);
        w.fast_unsettled += s.fast_unsettled;
        w.fast_reaches += s.fast_reaches;
      }
    }
    // Each summary weighs the same, however many reaches lie behind it: means of 4 px and 8 px
    // give 6 px. With no usable value the result is NaN, which fast_row shows as a dash, and the
    // division by zero is avoided.
    w.stop_lag_px = lag_n ? lag_sum / static_cast<double>(lag_n) : std::nan("");
    fast_row(out, contenders[c].name, w);
  }
  out << "\nColumns (fast reaches)\n"
         "  against  events where the hand moved at least 20 px over its last three events and the output\n"
         "           stepped more than 3 px the other way (no button held); largest such step\n"
         "  catchup  largest |output step| - |raw step| without a button held\n"
         "  stoplag  output from the target on the first event after the hand stops (stoplag mean: mean\n"
         "           over rates)\n"
         "  settle   from the stop until the output is first within 2 px of the target, mean over reaches\n"
         "  never    reaches whose output never came within 2 px before the dwell ended\n";
}

// Writes the summaries of all results one after another, sweeps included. An existing file is
// replaced, and a failed write can leave a partial one behind. The error text is set only when
// false is returned.
bool write_csv(const std::string& path, const std::vector<Contender>& contenders,
               const std::vector<RunResult>& results, std::string& error) {
  // Binary mode keeps line ends as a bare newline on every platform.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) {
    error = "cannot write " + path;
    return false;
  }
  // The names here and the values streamed in the loop below are matched by position only, so a
  // new column must go into the same place in both.
  f << "rate_hz,filter,kind,curve,parameter,db_rest,db_move,db_circles,pursuit_lag_ms,reach_lag_ms,overshoot_px,"
       "settle_ms,unsettled_pct,max_jump_px,reach_jump_px,big_reach_jump_pct,reach_end_jump_px,pullback_px,click_drift_px,click_drift_max_px,"
       "kept_pct,reaches,clicks\n";
  for (const RunResult& r : results) {
    for (const Summary& s : r.summaries) {
      const Contender& c = contenders[s.contender];
      f << s.rate_hz << ',' << quoted(c.name) << ',' << kind_name(c.kind) << ',' << quoted(c.curve) << ','
        << (c.curve.empty() ? "" : csv_number(c.parameter)) << ',' << csv_number(s.db_rest) << ','
        << csv_number(s.db_move) << ',' << csv_number(s.db_circles) << ',' << csv_number(s.pursuit_lag_ms) << ','
        << csv_number(s.reach_lag_ms) << ',' << csv_number(s.overshoot_px) << ','
        << csv_number(s.settle_ms) << ',' << csv_number(s.unsettled_pct) << ','
        << csv_number(s.max_jump_px) << ',' << csv_number(s.reach_jump_px) << ','
        << csv_number(s.big_reach_jump_pct) << ',' << csv_number(s.reach_end_jump_px) << ',' << csv_number(s.pullback_px) << ','
        << csv_number(s.click_drift_px) << ',' << csv_number(s.click_drift_max_px) << ','
        << csv_number(s.kept_pct) << ',' << s.reaches << ',' << s.clicks << '\n';
    }
  }
  // Output is buffered, so a full disk may show up only when the buffer is written. Flushing
  // before the check lets that failure be reported; left to the destructor, it would go unnoticed.
  f.flush();
  if (!f) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

namespace {

// One marker in a plot panel. The lag is its x position and db its y position, while label_db is
// the height of its text, which spread_labels may raise. Points are filled by brace lists, so the
// order of the fields matters.
struct PlotPoint {
  double lag = 0.0;
  double db = 0.0;
  double label_db = 0.0;
  std::string name;
  bool variant = false;
};

// Labels that would overlap (they run about 80 ms to the right of their
// point) are stacked upwards, in
// steps of 0.7 dB, each label above every earlier one it would touch.
void spread_labels(std::vector<PlotPoint>& points) {
  constexpr double kStep = 0.7;
  // Earlier labels are final by the time a point is handled, so the order of the input decides who
  // keeps its place. With lags 10, 50 and 30 and values 20.0, 20.3 and 20.1, the first label stays
  // at 20.0, the second goes to 20.7, and the third is lifted to 20.7 and then 21.4.
  for (std::size_t i = 0; i < points.size(); ++i) {
    points[i].label_db = points[i].db;
    // Variants are drawn without a text, so they neither move nor push other labels.
    if (points[i].variant) continue;
    bool moved = true;
    // Moving above one label can bring the text into reach of another already passed, so the scan
    // repeats until nothing moves. The limit of 64 rounds guarantees an end.
    for (int round = 0; moved && round < 64; ++round) {
      moved = false;
      for (std::size_t j = 0; j < i; ++j) {
        if (points[j].variant) continue;
        // The small tolerance matters: a label placed exactly one step higher may measure slightly
        // less than 0.7 after rounding, and would otherwise count as touching again in every
        // round.
        if (std::fabs(points[j].lag - points[i].lag) < 80.0 &&
            std::fabs(points[j].label_db - points[i].label_db) < kStep - 1e-6) {
          points[i].label_db = points[j].label_db + kStep;
          moved = true;
        }
      }
    }
  }
}

}  // namespace

// Writes the data files and a script, then runs gnuplot on them. The note is set on every way out,
// success included, so the caller can show it in either case.
bool write_plot(const std::string& png_path, const RunConfig& config,
                const std::vector<Contender>& contenders, const RunResult& result, std::string& note) {
  // The path is placed inside single-quoted strings in the script, where a quote or a line break
  // would end the string early. This is checked before anything is created.
  if (png_path.find_first_of("'\n\r") != std::string::npos) {
    note = "plot file name must not contain quotes or line breaks: plot skipped";
    return false;
  }
  // Asks the shell whether gnuplot can be found, with its output discarded. The command is a fixed
  // text and contains no path.
  if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) {
    note = "gnuplot not found: plot skipped";
    return false;
  }
  namespace fs = std::filesystem;
  const fs::path png(png_path);
  // The data directory sits beside the picture: out/plot.png gets out/plot.png.data. Creating it
  // also creates a missing parent directory, and one left from an earlier run is not an error.
  const fs::path data_dir = png.parent_path() / (png.filename().string() + ".data");
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) {
    note = "cannot create " + data_dir.string() + ": plot skipped";
    return false;
  }
  // Distinct curve names in order of first appearance. The position in this list numbers the data
  // files, so the curve's name is needed only as a title.
  std::vector<std::string> curves;
  for (const Contender& c : contenders) {
    if (c.kind == ContenderKind::sweep && std::find(curves.begin(), curves.end(), c.curve) == curves.end()) {
      curves.push_back(c.curve);
    }
  }
  struct Panel {
    const char* title;
    const char* ylabel;
    double Summary::*db;
  };
  // The loop bound of 2 and the two-column layout in the script both depend on the length of this
  // list.
  const Panel panels[] = {
      {"moving (circles)", "tremor reduction on circles (dB)", &Summary::db_circles},
      {"at rest (hover)", "tremor reduction at rest (dB)", &Summary::db_rest},
  };
  std::ostringstream script;
  const std::size_t rows = config.rates_hz.size();
  // The picture grows by 470 pixels per rate, so three rates give a height of 1410. Turning off
  // enhanced text prints underscores in names as they are, and the tab separator allows names with
  // spaces in the data files.
  script << "set terminal pngcairo size 1400," << 470 * rows << " font 'Sans,10'\n"
         << "set termoption noenhanced\nset output '" << png_path << "'\n"
         << "set multiplot layout " << rows << ",2 title 'Tremor reduction against pursuit lag "
            "(mean over tremor amplitudes; up and left is better)'\n"
         << "set xlabel 'pursuit lag on circles (ms)'\nset grid\nset key bottom right font ',8'\n"
         << "set datafile separator '\\t'\nset xrange [0:*]\n";
  // gnuplot fills the layout row by row, so with rates outside and panels inside, each rate gets a
  // row with its two panels side by side.
  for (std::size_t ri = 0; ri < rows; ++ri) {
    const double rate = config.rates_hz[ri];
    for (std::size_t pi = 0; pi < 2; ++pi) {
      const Panel& panel = panels[pi];
      const std::string tag = std::to_string(ri) + "_" + std::to_string(pi);
      std::vector<std::string> plots;
      for (std::size_t ci = 0; ci < curves.size(); ++ci) {
        const fs::path file = data_dir / ("curve" + std::to_string(ci) + "_" + tag + ".tsv");
        std::ofstream f(file);
        for (const Summary& s : result.summaries) {
          const Contender& c = contenders[s.contender];
          if (s.rate_hz != rate || c.kind != ContenderKind::sweep || c.curve != curves[ci]) continue;
          // gnuplot joins the points in file order, so the line follows the order of the
          // summaries; nothing is sorted here.
          f << s.pursuit_lag_ms << '\t' << s.*panel.db << '\t' << c.name << '\n';
        }
        plots.push_back("'" + file.string() + "' using 1:2 with linespoints lw 1.5 pt 7 ps 0.6 title '" +
                        curves[ci] + "'");
      }
      std::vector<PlotPoint> points;
      for (const Summary& s : result.summaries) {
        const Contender& c = contenders[s.contender];
        // Only presets and variants become single markers. Sweeps are already drawn as curves, and
        // baselines do not appear in the plot.
        if (s.rate_hz != rate || (c.kind != ContenderKind::preset && c.kind != ContenderKind::variant)) continue;
        // A point without a finite position cannot be placed, and must not take part in the label
        // spacing either.
        if (!std::isfinite(s.pursuit_lag_ms) || !std::isfinite(s.*panel.db)) continue;
        points.push_back({s.pursuit_lag_ms, s.*panel.db, 0.0, c.name, c.kind == ContenderKind::variant});
      }
      spread_labels(points);
      const fs::path pts = data_dir / ("presets_" + tag + ".tsv");
      {
        std::ofstream f(pts);
        for (const PlotPoint& p : points) {
          f << p.lag << '\t' << p.db << '\t' << p.name << '\t' << (p.variant ? 1 : 0) << '\t' << p.label_db << '\n';
        }
      }
      const std::string q = "'" + pts.string() + "'";
      // One file feeds three plot items. Column 4 is the variant flag, and 1/0 is undefined in
      // gnuplot, which skips the point: a row with flag 1 is missing here and drawn by the next
      // item. The third item uses column 5 for the label height and column 3 for the text.
      plots.push_back(q + " using 1:($4==0?$2:1/0) with points pt 9 ps 1.6 lc rgb 'black' title 'presets'");
      plots.push_back(q + " using 1:($4==1?$2:1/0) with points pt 8 ps 1.6 lc rgb 'red' title "
                          "'median presets, original snap and rate rules'");
      plots.push_back(q + " using 1:($4==0?$5:1/0):3 with labels offset 1,0 left font ',8' notitle");
      script << "set title '" << rate << " Hz, " << panel.title << "'\nset ylabel '" << panel.ylabel
             << "'\nplot ";
      // All items belong to one plot command, so they are joined by a comma and a backslash at the
      // line end, gnuplot's sign that the command continues.
      for (std::size_t i = 0; i < plots.size(); ++i) script << (i ? ", \\\n     " : "") << plots[i];
      script << "\n";
    }
  }
  script << "unset multiplot\n";
  // Kept beside the data for anyone who wants to restyle the plot.
  const fs::path script_path = data_dir / "plot.gp";
  {
    std::ofstream f(script_path);
    f << script.str();
  }
  // The script goes to gnuplot's standard input; no file name passes
  // through a shell.
  FILE* pipe = popen("gnuplot", "w");
  if (pipe == nullptr) {
    note = "cannot start gnuplot: plot skipped";
    return false;
  }
  const std::string text = script.str();
  std::fwrite(text.data(), 1, text.size(), pipe);
  // pclose sends what is still buffered, ends gnuplot's input and waits for it to finish, so its
  // exit status is known before success is reported. On failure the saved script remains for
  // running by hand.
  if (pclose(pipe) != 0) {
    note = "gnuplot failed: plot skipped (script in " + script_path.string() + ")";
    return false;
  }
  note = "plot written to " + png_path;
  return true;
}

}  // namespace calmhand::quality_harness
