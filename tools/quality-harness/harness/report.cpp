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

std::string cell(double v, int width, int decimals) {
  char buf[32];
  if (std::isnan(v)) {
    std::snprintf(buf, sizeof buf, "%*s", width, "-");
  } else {
    std::snprintf(buf, sizeof buf, "%*.*f", width, decimals, v);
  }
  return buf;
}

std::string csv_number(double v) {
  if (!std::isfinite(v)) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

const char* kind_name(ContenderKind k) {
  switch (k) {
    case ContenderKind::preset: return "preset";
    case ContenderKind::variant: return "variant";
    case ContenderKind::baseline: return "baseline";
    case ContenderKind::sweep: return "sweep";
  }
  return "baseline";
}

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
  std::ostringstream amps;
  for (std::size_t i = 0; i < config.amplitudes_px.size(); ++i) {
    amps << (i ? "/" : "") << config.amplitudes_px[i];
  }
  for (double rate : config.rates_hz) {
    out << "\n" << rate << " Hz  (tremor " << amps.str() << " px, " << config.seconds
        << " s per scenario, jitter " << config.jitter * 100.0 << " %, short intervals "
        << config.short_interval_share * 100.0 << " %)\n";
    out << "filter                    dB rest  dB move  pursuit  reach50  oversh  settle  unset  "
           "jump  endjmp  click  kept\n";
    out << "                                              ms       ms      px      ms      %    "
           " px     px     px     %\n";
    for (const Summary& s : result.summaries) {
      if (s.rate_hz != rate) continue;
      const Contender& c = contenders[s.contender];
      if (c.kind == ContenderKind::sweep) continue;
      char name[32];
      std::snprintf(name, sizeof name, "%-24s", c.name.c_str());
      out << name << cell(s.db_rest, 8, 1) << cell(s.db_move, 9, 1) << cell(s.pursuit_lag_ms, 9, 1)
          << cell(s.reach_lag_ms, 9, 1) << cell(s.overshoot_px, 8, 1) << cell(s.settle_ms, 8, 0)
          << cell(s.unsettled_pct, 7, 0) << cell(s.max_jump_px, 6, 1) << cell(s.reach_end_jump_px, 8, 1)
          << cell(s.click_drift_px, 7, 1) << cell(s.kept_pct, 6, 1) << "\n";
    }
  }
  out << "\nColumns: dB rest/move = tremor reduction (band 3.5-13 Hz of output minus intended path, "
         "against raw) at rest (hover) and moving (drift, circles); pursuit = delay best aligning the "
         "output with circles; reach50 = delay at half of each reach; oversh = beyond the target; "
         "settle = after arrival until within 4 px for good; unset = reaches not settled in the dwell; "
         "jump = largest |output step| - |raw step| without buttons (hover, drift, circles, reaches); endjmp = mean largest jump near reach "
         "ends; click = mean drift while a button is held; kept = intended motion kept.\n";
}

bool write_csv(const std::string& path, const std::vector<Contender>& contenders,
               const std::vector<RunResult>& results, std::string& error) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) {
    error = "cannot write " + path;
    return false;
  }
  f << "rate_hz,filter,kind,curve,parameter,db_rest,db_move,pursuit_lag_ms,reach_lag_ms,overshoot_px,"
       "settle_ms,unsettled_pct,max_jump_px,reach_end_jump_px,click_drift_px,click_drift_max_px,"
       "kept_pct,reaches,clicks\n";
  for (const RunResult& r : results) {
    for (const Summary& s : r.summaries) {
      const Contender& c = contenders[s.contender];
      f << s.rate_hz << ',' << quoted(c.name) << ',' << kind_name(c.kind) << ',' << quoted(c.curve) << ','
        << (c.curve.empty() ? "" : csv_number(c.parameter)) << ',' << csv_number(s.db_rest) << ','
        << csv_number(s.db_move) << ',' << csv_number(s.pursuit_lag_ms) << ','
        << csv_number(s.reach_lag_ms) << ',' << csv_number(s.overshoot_px) << ','
        << csv_number(s.settle_ms) << ',' << csv_number(s.unsettled_pct) << ','
        << csv_number(s.max_jump_px) << ',' << csv_number(s.reach_end_jump_px) << ','
        << csv_number(s.click_drift_px) << ',' << csv_number(s.click_drift_max_px) << ','
        << csv_number(s.kept_pct) << ',' << s.reaches << ',' << s.clicks << '\n';
    }
  }
  f.flush();
  if (!f) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

bool write_plot(const std::string& png_path, const RunConfig& config,
                const std::vector<Contender>& contenders, const RunResult& result, std::string& note) {
  if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) {
    note = "gnuplot not found: plot skipped";
    return false;
  }
  if (png_path.find_first_of("'\n\r") != std::string::npos) {
    note = "plot file name must not contain quotes or line breaks: plot skipped";
    return false;
  }
  namespace fs = std::filesystem;
  const fs::path data_dir = fs::path(png_path).parent_path().empty()
                                ? fs::path(png_path + ".data")
                                : fs::path(png_path).parent_path() / (fs::path(png_path).filename().string() + ".data");
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) {
    note = "cannot create " + data_dir.string() + ": plot skipped";
    return false;
  }
  // One data file per rate and curve, and one for the presets.
  std::vector<std::string> curves;
  for (const Contender& c : contenders) {
    if (c.kind == ContenderKind::sweep &&
        std::find(curves.begin(), curves.end(), c.curve) == curves.end()) {
      curves.push_back(c.curve);
    }
  }
  std::ostringstream script;
  const std::size_t panels = config.rates_hz.size();
  const std::size_t cols = panels > 1 ? 2 : 1;
  const std::size_t rows = (panels + 1) / 2;
  script << "set terminal pngcairo size " << 700 * cols << "," << 520 * rows
         << " font 'Sans,10'\nset output '" << png_path << "'\n"
         << "set multiplot layout " << rows << "," << cols
         << " title 'Tremor reduction against pursuit lag (circles; mean over tremor amplitudes)'\n"
         << "set xlabel 'pursuit lag (ms)'\nset ylabel 'tremor reduction while moving (dB)'\n"
         << "set grid\nset key bottom right font ',8'\nset datafile separator '\\t'\n";
  for (std::size_t ri = 0; ri < panels; ++ri) {
    const double rate = config.rates_hz[ri];
    std::vector<std::string> plots;
    for (std::size_t ci = 0; ci < curves.size(); ++ci) {
      const fs::path file = data_dir / ("curve" + std::to_string(ci) + "_" + std::to_string(ri) + ".tsv");
      std::ofstream f(file);
      for (const Summary& s : result.summaries) {
        const Contender& c = contenders[s.contender];
        if (s.rate_hz != rate || c.kind != ContenderKind::sweep || c.curve != curves[ci]) continue;
        f << s.pursuit_lag_ms << '\t' << s.db_move << '\t' << c.name << '\n';
      }
      plots.push_back("'" + file.string() + "' using 1:2 with linespoints lw 1.5 pt 7 ps 0.6 title '" +
                      curves[ci] + "'");
    }
    const fs::path pts = data_dir / ("presets_" + std::to_string(ri) + ".tsv");
    {
      std::ofstream f(pts);
      for (const Summary& s : result.summaries) {
        const Contender& c = contenders[s.contender];
        if (s.rate_hz != rate || (c.kind != ContenderKind::preset && c.kind != ContenderKind::variant)) continue;
        f << s.pursuit_lag_ms << '\t' << s.db_move << '\t' << c.name << '\t'
          << (c.kind == ContenderKind::preset ? 0 : 1) << '\n';
      }
    }
    plots.push_back("'" + pts.string() + "' using 1:($4==0?$2:1/0) with points pt 9 ps 1.6 lc rgb 'black' title 'presets'");
    plots.push_back("'" + pts.string() + "' using 1:($4==1?$2:1/0) with points pt 8 ps 1.6 lc rgb 'red' title 'median presets, sound form'");
    plots.push_back("'" + pts.string() + "' using 1:2:3 with labels offset 0.8,0.6 left font ',7' notitle");
    script << "set title '" << rate << " Hz'\nplot " ;
    for (std::size_t i = 0; i < plots.size(); ++i) script << (i ? ", \\\n     " : "") << plots[i];
    script << "\n";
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
  if (pclose(pipe) != 0) {
    note = "gnuplot failed: plot skipped (script in " + script_path.string() + ")";
    return false;
  }
  note = "plot written to " + png_path;
  return true;
}

}  // namespace calmhand::quality_harness
