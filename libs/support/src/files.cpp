// The portable half of the file seam: byte helpers, the convenience checks
// and the fault-injecting decorator.

#include "calmhand/support/files.hpp"

#include <algorithm>
#include <cstring>

namespace calmhand {

// The view points into the text's own storage and copies nothing, so it is valid only while those
// characters live. Use to_bytes for an owned copy.
ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

Bytes to_bytes(std::string_view text) {
  const auto view = as_bytes(text);
  return Bytes(view.begin(), view.end());
}

std::string to_text(ByteView bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

const char* to_string(FileOp op) {
  switch (op) {
    case FileOp::read: return "read";
    case FileOp::write: return "write";
    case FileOp::append: return "append";
    case FileOp::create_folders: return "create_folders";
    case FileOp::list: return "list";
    case FileOp::remove_file: return "remove_file";
    case FileOp::replace: return "replace";
    case FileOp::flush_folder: return "flush_folder";
    case FileOp::info: return "info";
    case FileOp::durable_create: return "durable_create";
    case FileOp::durable_write: return "durable_write";
    case FileOp::durable_flush: return "durable_flush";
    case FileOp::read_within: return "read_within";
    case FileOp::read_tail: return "read_tail";
    case FileOp::count_: break;
  }
  // Reached for count_ and for a value outside the enumeration.
  return "unknown";
}

// A file of exactly max_bytes is accepted. The size is checked before reading, so a file already
// known to be too large is never loaded.
Result<Bytes> Files::read_within(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto meta = info(path);
  if (!meta) return fail(meta.error());
  if (!meta->is_file) return fail(Error::unusable_file("not a regular file"));
  if (meta->size > max_bytes) return fail(Error::unusable_file("file larger than " + std::to_string(max_bytes) + " bytes"));
  auto bytes = read(path);
  // The file can grow between info and read, so the limit is applied again to what was actually
  // read.
  if (bytes && bytes->size() > max_bytes) {
    return fail(Error::unusable_file("file larger than " + std::to_string(max_bytes) + " bytes"));
  }
  return bytes;
}

Result<Bytes> Files::read_tail(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto meta = info(path);
  if (!meta) return fail(meta.error());
  if (!meta->is_file) return fail(Error::unusable_file("not a regular file"));
  auto bytes = read(path);
  if (!bytes) return fail(bytes.error());
  // Drops bytes from the front: with 10 bytes read and a limit of 4, the first 6 go and the last 4
  // stay. The limit bounds the result, not the read, which takes in the whole file.
  if (bytes->size() > max_bytes) bytes->erase(bytes->begin(), bytes->end() - static_cast<std::ptrdiff_t>(max_bytes));
  return bytes;
}

Result<Bytes> read_file_within(Files& files, const std::filesystem::path& path, std::uint64_t max_bytes) {
  return files.read_within(path, max_bytes);
}

// Every info error gives false, not only not_found, so false does not prove that the path is free.
bool Files::exists(const std::filesystem::path& path) { return info(path).has_value(); }

bool Files::is_file(const std::filesystem::path& path) {
  auto i = info(path);
  return i && i->is_file;
}

bool Files::is_folder(const std::filesystem::path& path) {
  auto i = info(path);
  return i && i->is_folder;
}

// Calls are forwarded to inner for the decorator's whole life, so inner must outlive it.
FaultInjectingFiles::FaultInjectingFiles(Files& inner) : inner_(inner) {}

// n is compared with the calls of op counted since the last reset_counts, not since this call:
// after two counted reads, n = 3 fails the next read. 0 plants nothing. The error slot is shared
// with fail_all, so the later of the two sets the error for both.
void FaultInjectingFiles::fail_nth(FileOp op, std::uint64_t n, Error error) {
  std::lock_guard lock(mutex_);
  const auto k = static_cast<std::size_t>(op);
  fail_at_[k] = n;
  errors_[k] = std::move(error);
}

void FaultInjectingFiles::fail_all(FileOp op, Error error) {
  std::lock_guard lock(mutex_);
  const auto k = static_cast<std::size_t>(op);
  fail_always_[k] = true;
  errors_[k] = std::move(error);
}

// Lets n calls through, counted over all operations together since the last reset_counts, then
// fails every later one. As n = 0 is meaningful (fail at once), a separate flag records that the
// fault is set.
void FaultInjectingFiles::fail_after(std::uint64_t n, Error error) {
  std::lock_guard lock(mutex_);
  fail_after_ = n;
  fail_after_set_ = true;
  fail_after_error_ = std::move(error);
}

// Counts are kept, so a later fail_nth still counts from the earlier calls unless reset_counts is
// called too.
void FaultInjectingFiles::clear_faults() {
  std::lock_guard lock(mutex_);
  fail_at_.fill(0);
  fail_always_.fill(false);
  fail_after_set_ = false;
}

// Planted faults stay armed, so an nth-call fault that has already fired can fire again once
// counting restarts.
void FaultInjectingFiles::reset_counts() {
  std::lock_guard lock(mutex_);
  calls_.fill(0);
  total_ = 0;
  injected_ = 0;
}

std::uint64_t FaultInjectingFiles::calls(FileOp op) const {
  std::lock_guard lock(mutex_);
  return calls_[static_cast<std::size_t>(op)];
}

std::uint64_t FaultInjectingFiles::total_calls() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::uint64_t FaultInjectingFiles::failures_injected() const {
  std::lock_guard lock(mutex_);
  return injected_;
}

// Counts the call before deciding, so the first call is number 1 and failed calls count too. The
// error is returned as a copy, and the lock is released before the caller goes on to inner_.
std::optional<Error> FaultInjectingFiles::take(FileOp op) {
  std::lock_guard lock(mutex_);
  const auto k = static_cast<std::size_t>(op);
  const auto nth = ++calls_[k];
  ++total_;
  std::optional<Error> error;
  // A fault planted on this operation wins over the fail_after one, whose error is used only when
  // neither of these applies.
  if (fail_always_[k] || (fail_at_[k] != 0 && nth == fail_at_[k])) {
    error = errors_[k];
  } else if (fail_after_set_ && total_ > fail_after_) {
    error = fail_after_error_;
  }
  if (error) ++injected_;
  return error;
}

Result<Bytes> FaultInjectingFiles::read(const std::filesystem::path& path) {
  if (auto e = take(FileOp::read)) return fail(*e);
  return inner_.read(path);
}

Result<void> FaultInjectingFiles::write(const std::filesystem::path& path, ByteView bytes) {
  if (auto e = take(FileOp::write)) return fail(*e);
  return inner_.write(path, bytes);
}

Result<void> FaultInjectingFiles::append(const std::filesystem::path& path, ByteView bytes) {
  if (auto e = take(FileOp::append)) return fail(*e);
  return inner_.append(path, bytes);
}

Result<void> FaultInjectingFiles::create_folders(const std::filesystem::path& path) {
  if (auto e = take(FileOp::create_folders)) return fail(*e);
  return inner_.create_folders(path);
}

Result<std::vector<FolderEntry>> FaultInjectingFiles::list(const std::filesystem::path& folder) {
  if (auto e = take(FileOp::list)) return fail(*e);
  return inner_.list(folder);
}

// A planted not_found reaches remove_file_if_present as success, so test its failure path with
// another kind.
Result<void> FaultInjectingFiles::remove_file(const std::filesystem::path& path) {
  if (auto e = take(FileOp::remove_file)) return fail(*e);
  return inner_.remove_file(path);
}

// A planted failure moves nothing, so write_file_atomically leaves its temporary file behind and
// reports the message under the kind `other`.
Result<void> FaultInjectingFiles::replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto e = take(FileOp::replace)) return fail(*e);
  return inner_.replace(from, to);
}

Result<void> FaultInjectingFiles::flush_folder(const std::filesystem::path& folder) {
  if (auto e = take(FileOp::flush_folder)) return fail(*e);
  return inner_.flush_folder(folder);
}

Result<FileInfo> FaultInjectingFiles::info(const std::filesystem::path& path) {
  if (auto e = take(FileOp::info)) return fail(*e);
  return inner_.info(path);
}

Result<Bytes> FaultInjectingFiles::read_within(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Counted as a read as well, so that faults planted on reads reach the
  // bounded readers too.
  if (auto e = take(FileOp::read_within)) return fail(*e);
  // One bounded read adds two to the total: after fail_after(1) from zero, the first check passes
  // and this one fails. If the first check fails, no read is counted.
  if (auto e = take(FileOp::read)) return fail(*e);
  return inner_.read_within(path, max_bytes);
}

Result<Bytes> FaultInjectingFiles::read_tail(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Counted as a read as well, like read_within.
  if (auto e = take(FileOp::read_tail)) return fail(*e);
  if (auto e = take(FileOp::read)) return fail(*e);
  return inner_.read_tail(path, max_bytes);
}

// The three steps are failed the way a real system fails them: a refused
// creation leaves no file, a failed write leaves a partial one, a failed
// flush leaves a complete one that may not be on disk.
Result<void> FaultInjectingFiles::write_durably(const std::filesystem::path& path, ByteView bytes) {
  if (auto e = take(FileOp::durable_create)) return fail(*e);
  if (auto e = take(FileOp::durable_write)) {
    // Half is rounded down, so 5 bytes leave 2 and a single byte leaves an empty file. Writing
    // straight to inner_ keeps this out of the FileOp::write count and its faults.
    auto partial = inner_.write(path, bytes.first(bytes.size() / 2));
    (void)partial;
    return fail(*e);
  }
  if (auto e = take(FileOp::durable_flush)) {
    auto whole = inner_.write(path, bytes);
    (void)whole;
    return fail(*e);
  }
  return inner_.write_durably(path, bytes);
}

}  // namespace calmhand
