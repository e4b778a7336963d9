#pragma once
// The harness's outputs: the readable table, CSV and the gnuplot PNG.

#include <ostream>
#include <string>
#include <vector>

#include "contenders.hpp"
#include "runner.hpp"

namespace calmhand::quality_harness {

void print_table(std::ostream& out, const RunConfig& config, const std::vector<Contender>& contenders,
                 const RunResult& result);

// The rough-timing table: the figures that real event timing upsets (the
// press, wrong-way moves, jumps) beside reduction and lag.
void print_rough_table(std::ostream& out, const RunConfig& config, const std::vector<Contender>& contenders,
                       const RunResult& result);

// The fast-reach table of one event timing (`timing` names it): per rate,
// steps against a hand that moves one way, the largest catch-up step, and
// the lag and settling when the hand stops.
void print_fast_table(std::ostream& out, const RunConfig& config, const char* timing,
                      const std::vector<Contender>& contenders, const RunResult& result);
// Over several fast-reach runs (each with the same contenders): each
// contender's worst figures over every rate and timing.
void print_fast_summary(std::ostream& out, const std::vector<Contender>& contenders,
                        const std::vector<const RunResult*>& results);

// Writes one row per rate and contender; false with a message on failure.
bool write_csv(const std::string& path, const std::vector<Contender>& contenders,
               const std::vector<RunResult>& results, std::string& error);

// Lag against tremor reduction while moving (circles), one panel per rate:
// baselines as curves, presets as points. Returns false with a note when
// gnuplot is missing or fails; the caller reports it and carries on.
bool write_plot(const std::string& png_path, const RunConfig& config,
                const std::vector<Contender>& contenders, const RunResult& result, std::string& note);

}  // namespace calmhand::quality_harness
