#pragma once
// The file seam. Stored data goes through this interface so that tests can
// fail any single call (FaultInjectingFiles) and check that nothing is lost
// or half-written. Errors carry a kind callers branch on (not found, storage
// full, invalid input, other) and the operating system's text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "calmhand/support/result.hpp"

namespace calmhand {

using Bytes = std::vector<std::byte>;
using ByteView = std::span<const std::byte>;

// Views text as bytes and back, for the many callers that store UTF-8 text.
ByteView as_bytes(std::string_view text);
Bytes to_bytes(std::string_view text);
std::string to_text(ByteView bytes);

struct FileInfo {
  bool is_file = false;    // a regular file
  bool is_folder = false;  // a directory
  std::uint64_t size = 0;  // bytes, 0 for folders
  // Last modification, Unix milliseconds (0 before 1970 or when unknown).
  std::uint64_t modified_unix_ms = 0;
};

// One entry of a folder listing. `name` is the final component as the system
// gave it (UTF-8 on every platform); `valid_utf8` is false when the system's
// name could not be turned into valid Unicode text (callers skip such names).
struct FolderEntry {
  std::string name;
  bool valid_utf8 = true;
  std::filesystem::path path;
};

// What FaultInjectingFiles can fail, one kind per Files operation.
enum class FileOp : std::size_t {
  read,
  write,
  append,
  create_folders,
  list,
  remove_file,
  replace,
  flush_folder,
  info,
  // The steps of write_durably, so an atomic write can be failed mid-way.
  durable_create,
  durable_write,
  durable_flush,
  read_within,
  read_tail,
  count_,
};

const char* to_string(FileOp op);

class Files {
 public:
  virtual ~Files() = default;

  // The whole content of a regular file.
  virtual Result<Bytes> read(const std::filesystem::path& path) = 0;
  // Creates or truncates the file and writes all bytes (no flush to disk).
  virtual Result<void> write(const std::filesystem::path& path, ByteView bytes) = 0;
  // Appends all bytes in one write call, creating the file when missing.
  virtual Result<void> append(const std::filesystem::path& path, ByteView bytes) = 0;
  // Creates the folder and any missing parents; an existing folder is fine.
  virtual Result<void> create_folders(const std::filesystem::path& path) = 0;
  // The entries of a folder, in the system's listing order, without "." and "..".
  virtual Result<std::vector<FolderEntry>> list(const std::filesystem::path& folder) = 0;
  // Deletes a file and never a folder: a folder gives an error (not of the
  // not-found kind), whether empty or not.
  virtual Result<void> remove_file(const std::filesystem::path& path) = 0;
  // Moves `from` over `to` in one step, replacing an existing file. On
  // Windows the move is write-through (returns when it is on disk); on
  // POSIX a following flush_folder of the target's folder makes it durable.
  // A failure is of kind other and carries the system's code and text.
  virtual Result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Best effort: makes a folder's entries durable where the platform can.
  virtual Result<void> flush_folder(const std::filesystem::path& folder) = 0;
  // Metadata of an existing entry; a missing one is a not-found error.
  virtual Result<FileInfo> info(const std::filesystem::path& path) = 0;
  // Creates or truncates, writes every byte (repeating interrupted writes),
  // flushes the file's buffers to disk and closes it. Used for the temporary
  // file of an atomic write.
  virtual Result<void> write_durably(const std::filesystem::path& path, ByteView bytes) = 0;
  // The content of a regular file of at most `max_bytes`; anything else
  // (larger, a folder, a pipe or device) is an unusable_file error, found
  // without reading more than max_bytes + 1 bytes and without waiting on a
  // pipe. The default checks info() first and then reads.
  virtual Result<Bytes> read_within(const std::filesystem::path& path, std::uint64_t max_bytes);
  // The last `max_bytes` bytes of a regular file, or all of it when it is
  // shorter, without reading what comes before them: what an append needs
  // to know of how a file ends. A missing file is a not-found error,
  // anything but a regular file an unusable_file error. The default reads
  // the whole file.
  virtual Result<Bytes> read_tail(const std::filesystem::path& path, std::uint64_t max_bytes);

  // Convenience on top of info(): false also when the metadata cannot be read.
  bool exists(const std::filesystem::path& path);
  bool is_file(const std::filesystem::path& path);
  bool is_folder(const std::filesystem::path& path);
};

// read_within for the readers of stored records.
Result<Bytes> read_file_within(Files& files, const std::filesystem::path& path, std::uint64_t max_bytes);
inline bool is_oversized_or_special(const Error& error) { return error.is(ErrorKind::unusable_file); }

// The process's own implementation (POSIX on Linux, Win32 on Windows).
// Never destroyed; safe to use from several threads.
Files& real_files();

// Wraps another Files and fails chosen calls, for fault-injection tests.
// fail_nth(op, n) makes the n-th call (1-based, counted from construction
// or from reset_counts) of that kind fail without reaching the inner
// implementation; fail_all(op) fails every later call of that kind;
// fail_after(n) fails every call of any kind after the first n calls.
// Thread-safe.
class FaultInjectingFiles final : public Files {
 public:
  explicit FaultInjectingFiles(Files& inner);

  void fail_nth(FileOp op, std::uint64_t n, Error error = Error::other("injected fault"));
  void fail_all(FileOp op, Error error = Error::other("injected fault"));
  // Fails every call (any kind) once `n` calls of any kind have been made.
  void fail_after(std::uint64_t n, Error error = Error::other("injected fault"));
  void clear_faults();
  void reset_counts();

  std::uint64_t calls(FileOp op) const;
  std::uint64_t total_calls() const;
  std::uint64_t failures_injected() const;

  Result<Bytes> read(const std::filesystem::path& path) override;
  Result<void> write(const std::filesystem::path& path, ByteView bytes) override;
  Result<void> append(const std::filesystem::path& path, ByteView bytes) override;
  Result<void> create_folders(const std::filesystem::path& path) override;
  Result<std::vector<FolderEntry>> list(const std::filesystem::path& folder) override;
  Result<void> remove_file(const std::filesystem::path& path) override;
  Result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<void> flush_folder(const std::filesystem::path& folder) override;
  Result<FileInfo> info(const std::filesystem::path& path) override;
  Result<void> write_durably(const std::filesystem::path& path, ByteView bytes) override;
  Result<Bytes> read_within(const std::filesystem::path& path, std::uint64_t max_bytes) override;
  Result<Bytes> read_tail(const std::filesystem::path& path, std::uint64_t max_bytes) override;

 private:
  // Counts the call and returns the error to inject, if any.
  std::optional<Error> take(FileOp op);

  Files& inner_;
  mutable std::mutex mutex_;
  static constexpr std::size_t kinds = static_cast<std::size_t>(FileOp::count_);
  std::array<std::uint64_t, kinds> calls_{};
  std::array<std::uint64_t, kinds> fail_at_{};  // 0: none
  std::array<bool, kinds> fail_always_{};
  std::array<Error, kinds> errors_{};
  std::uint64_t total_ = 0;
  std::uint64_t fail_after_ = 0;  // 0: none
  bool fail_after_set_ = false;
  Error fail_after_error_;
  std::uint64_t injected_ = 0;
};

}  // namespace calmhand
