// Whole-file replacement through a temporary file beside the target, and
// the start-up sweep of the leftovers of interrupted writes.

#include "calmhand/support/atomic_write.hpp"

#include "calmhand/support/uuid.hpp"

namespace calmhand {

std::filesystem::path temp_path_for(const std::filesystem::path& target, std::string_view uuid_text) {
  // Works on the native form so that names survive unchanged on Windows
  // (wide) as on POSIX (bytes); the added text is ASCII.
  using String = std::filesystem::path::string_type;
  using Char = String::value_type;
  const String name = target.filename().native();
  const auto dot = name.rfind(Char('.'));
  String temp_name = (dot == String::npos || dot == 0) ? name + Char('.') : name.substr(0, dot + 1);
  for (const char c : std::string_view("tmp-")) temp_name.push_back(static_cast<Char>(c));
  for (const char c : uuid_text) temp_name.push_back(static_cast<Char>(c));
  return target.parent_path() / std::filesystem::path(temp_name);
}

Result<void> write_file_atomically(Files& files, const std::filesystem::path& target, ByteView bytes) {
  const auto temp = temp_path_for(target, Uuid::random_v4().to_string());

  // Create, write every byte, flush and close. A failure leaves the target
  // untouched and the temporary file (if any) for the sweep.
  if (auto written = files.write_durably(temp, bytes); !written) return written;

  if (auto moved = files.replace(temp, target); !moved) {
    return fail(Error::other(moved.error().message));
  }

  // Makes the rename itself durable where folders can be flushed; never
  // changes the result.
  if (target.has_parent_path()) {
    auto flushed = files.flush_folder(target.parent_path());
    (void)flushed;
  }
  return {};
}

Result<void> sweep_stale_temp_files(Files& files, const std::filesystem::path& folder) {
  auto entries = files.list(folder);
  if (!entries) return fail(entries.error());
  for (const auto& entry : *entries) {
    if (!entry.valid_utf8) continue;
    if (entry.name.find(temp_marker) == std::string::npos) continue;
    if (auto removed = remove_file_if_present(files, entry.path); !removed) return removed;
  }
  return {};
}

void remove_leftover_temporaries(Files& files, const std::filesystem::path& target) {
  const std::string prefix = temp_path_for(target, "").filename().string();
  const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  auto entries = files.list(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.valid_utf8 && entry.name.starts_with(prefix)) (void)remove_file_if_present(files, entry.path);
  }
}

Result<void> remove_file_if_present(Files& files, const std::filesystem::path& path) {
  auto removed = files.remove_file(path);
  if (!removed && removed.error().is(ErrorKind::not_found)) return {};
  return removed;
}

}  // namespace calmhand
