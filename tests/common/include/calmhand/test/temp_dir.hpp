#pragma once
// A fresh folder under the system's temporary folder for one test, removed
// with everything in it when the helper goes away.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace calmhand::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / std::filesystem::path(std::string(name)); }

  // Small file helpers for setting up and checking folders. Relative names
  // are taken inside the folder; parents are created on write.
  void write(std::string_view name, std::string_view content) const;
  std::string read(std::string_view name) const;
  bool exists(std::string_view name) const;
  // The entry names of the folder (or of a sub-folder), sorted.
  std::vector<std::string> names(std::string_view sub = {}) const;

 private:
  std::filesystem::path path_;
};

}  // namespace calmhand::test
