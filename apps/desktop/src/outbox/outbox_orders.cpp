#include "calmhand/desktop/outbox/outbox_orders.hpp"

#include <optional>
#include <utility>

namespace calmhand::desktop {

void sort_trace_files_by_age(Files& files, std::vector<std::filesystem::path>& paths) {
  std::vector<std::pair<std::optional<std::uint64_t>, std::filesystem::path>> keyed;
  keyed.reserve(paths.size());
  for (auto& path : paths) {
    auto info = files.info(path);
    keyed.emplace_back(info ? std::optional<std::uint64_t>(info->modified_unix_ms) : std::nullopt, std::move(path));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (!a.first || !b.first) return !a.first && b.first.has_value();
    return *a.first < *b.first;
  });
  paths.clear();
  for (auto& entry : keyed) paths.push_back(std::move(entry.second));
}

}  // namespace calmhand::desktop
