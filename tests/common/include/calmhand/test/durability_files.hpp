#pragma once
// File seams that make durability visible to tests, where a killed process
// (which keeps the page cache) or a failed call cannot.
//
// RecordingFiles passes every call through and records it, so a test can
// check that every atomic write wrote its temporary file durably, moved it
// over the target and then flushed the folder, with a fresh temporary name
// each time.
//
// PowerLossFiles models what a disk keeps when power goes: file data
// survives only once flushed (write_durably), and a name created, replaced
// or removed only once its folder was flushed. After lose_power_after(n)
// every call past the n-th fails as if the machine were off;
// restore_after_power_loss() then puts every touched path back in the state
// the disk had made durable (a file whose data never reached the disk comes
// back empty, as delayed allocation leaves it).

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "calmhand/support/files.hpp"

namespace calmhand::test {

class RecordingFiles final : public Files {
 public:
  struct Call {
    std::string op;  // "write", "write_durably", "replace", "flush_folder", ...
    std::filesystem::path path;
    std::filesystem::path to;  // replace only
  };

  explicit RecordingFiles(Files& inner) : inner_(inner) {}

  std::vector<Call> calls() const;
  // Every replace must move a temporary (".tmp-" in its name, beside the
  // target) that was last written with write_durably and not written since,
  // must be followed by flush_folder of the target's folder before any other
  // call, and must use a temporary name no earlier replace used. Returns one
  // text per violation.
  std::vector<std::string> atomic_write_violations() const;
  std::size_t replaces() const;

  Result<Bytes> read(const std::filesystem::path& p) override;
  Result<void> write(const std::filesystem::path& p, ByteView b) override;
  Result<void> append(const std::filesystem::path& p, ByteView b) override;
  Result<void> create_folders(const std::filesystem::path& p) override;
  Result<std::vector<FolderEntry>> list(const std::filesystem::path& p) override;
  Result<void> remove_file(const std::filesystem::path& p) override;
  Result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<void> flush_folder(const std::filesystem::path& p) override;
  Result<FileInfo> info(const std::filesystem::path& p) override;
  Result<void> write_durably(const std::filesystem::path& p, ByteView b) override;
  Result<Bytes> read_within(const std::filesystem::path& p, std::uint64_t max_bytes) override;

 private:
  void note(std::string op, const std::filesystem::path& p, const std::filesystem::path& to = {});

  Files& inner_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

class PowerLossFiles final : public Files {
 public:
  // `inner` holds the real files; its own flushes are never called (the
  // model decides what is durable), so an unsynced inner is fine.
  explicit PowerLossFiles(Files& inner) : inner_(inner) {}

  // Every call after the first n fails with "power lost".
  void lose_power_after(std::uint64_t n);
  std::uint64_t total_calls() const;
  // True once a call found the power gone: the process would be dead, so
  // nothing it reports from then on reached anyone.
  bool power_lost() const;
  // Rewrites every touched path on disk to its durable state.
  void restore_after_power_loss();

  Result<Bytes> read(const std::filesystem::path& p) override;
  Result<void> write(const std::filesystem::path& p, ByteView b) override;
  Result<void> append(const std::filesystem::path& p, ByteView b) override;
  Result<void> create_folders(const std::filesystem::path& p) override;
  Result<std::vector<FolderEntry>> list(const std::filesystem::path& p) override;
  Result<void> remove_file(const std::filesystem::path& p) override;
  Result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<void> flush_folder(const std::filesystem::path& p) override;
  Result<FileInfo> info(const std::filesystem::path& p) override;
  Result<void> write_durably(const std::filesystem::path& p, ByteView b) override;
  Result<Bytes> read_within(const std::filesystem::path& p, std::uint64_t max_bytes) override;

 private:
  // A file's content as far as it reached the disk: nullopt when its data
  // was never flushed.
  using Durable = std::optional<Bytes>;
  bool powered();  // counts the call; false once power is gone
  void touch(const std::filesystem::path& p);
  std::size_t new_object(Durable data);

  Files& inner_;
  mutable std::mutex mutex_;
  std::uint64_t calls_ = 0;
  std::optional<std::uint64_t> power_for_;
  std::vector<Durable> objects_;
  std::set<std::filesystem::path> known_;
  std::map<std::filesystem::path, std::size_t> current_;  // names as the running system sees them
  std::map<std::filesystem::path, std::size_t> durable_;  // names as the disk has them
};

}  // namespace calmhand::test
