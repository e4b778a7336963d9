#pragma once
// The runner's output: one run in full, and the presets side by side.

#include <cstdint>
#include <iosfwd>
#include <utility>
#include <vector>

#include "session.hpp"

namespace calmhand::sim_runner {

void print_run(std::ostream& out, const RunOptions& options, const RunResult& run, std::size_t diag_lines);
void print_comparison(std::ostream& out, const RunOptions& options,
                      const std::vector<std::pair<std::uint8_t, RunResult>>& runs);

}  // namespace calmhand::sim_runner
