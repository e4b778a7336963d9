// A fresh folder per test, created with mkdtemp so parallel suites never
// share one.

#include "calmhand/test/temp_dir.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace calmhand::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "calmhand-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and afterwards
  // pattern holds the name of the folder it made.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // The iterator opens a folder only on the next increment, so owner rights added here come in
    // time to list it. With nofollow a link's target outside the folder keeps its own rights.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow,
                                 ignored);
  }
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(std::string_view name, std::string_view content) const {
  const auto target = *this / name;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("could not write " + target.string());
}

std::string TempDir::read(std::string_view name) const {
  std::ifstream in(*this / name, std::ios::binary);
  if (!in) throw std::runtime_error("could not read " + (*this / name).string());
  std::ostringstream text;
  // An empty file sets the fail bit on text, which is harmless: str() still returns an empty
  // string.
  text << in.rdbuf();
  return text.str();
}

bool TempDir::exists(std::string_view name) const {
  std::error_code ec;
  // The error_code overload makes a path that cannot be examined count as absent instead of
  // throwing.
  return std::filesystem::exists(*this / name, ec);
}

std::vector<std::string> TempDir::names(std::string_view sub) const {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(sub.empty() ? path_ : *this / sub)) {
    out.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so sorting lets tests compare against a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace calmhand::test
