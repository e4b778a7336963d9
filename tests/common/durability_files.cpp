/*
 * Provides two file layers for tests that pass work on to an inner one. The recording layer logs
 * each call before forwarding it, and checks from the log that every replace followed the atomic
 * pattern: flush a temporary, move it, flush the folder. The power loss layer refuses calls past a
 * set number and models what a disk would still hold: objects with their flushed content, the
 * names as they are now and the names as last flushed. Restoring writes that model back to the
 * files.
 */
#include "calmhand/test/durability_files.hpp"

#include <algorithm>

namespace calmhand::test {

// ---------------------------------------------------------------- recording

void RecordingFiles::note(std::string op, const std::filesystem::path& p, const std::filesystem::path& to) {
  // The lock covers just the push, and callers note before they forward, so calls that fail are
  // logged as well.
  std::lock_guard lock(mutex_);
  calls_.push_back(Call{std::move(op), p, to});
}

std::vector<RecordingFiles::Call> RecordingFiles::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t RecordingFiles::replaces() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [](const Call& c) { return c.op == "replace"; }));
}

std::vector<std::string> RecordingFiles::atomic_write_violations() const {
  // Works on a copy, so the lock is not held during the check and each index refers to a fixed
  // log.
  const auto all = calls();
  std::vector<std::string> problems;
  std::set<std::filesystem::path> used_temporaries;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Call& move = all[i];
    if (move.op != "replace") continue;
    const std::string label = move.path.filename().string() + " -> " + move.to.filename().string();
    if (move.path.filename().string().find(".tmp-") == std::string::npos ||
        move.path.parent_path() != move.to.parent_path()) {
      problems.push_back(label + ": not a temporary beside its target");
    }
    // insert reports false when an earlier replace already moved this path.
    if (!used_temporaries.insert(move.path).second) problems.push_back(label + ": temporary name used twice");
    // The last write of the temporary before the move must have been durable.
    std::optional<std::string> last_write;
    // Tests k before decrementing it, so i = 3 visits 2, 1, 0 and i = 0 visits nothing.
    for (std::size_t k = i; k-- > 0;) {
      const Call& c = all[k];
      if (c.path == move.path && (c.op == "write" || c.op == "write_durably" || c.op == "append")) {
        last_write = c.op;
        break;
      }
    }
    // An empty optional also differs from the string, so a move with no recorded write is a
    // problem too.
    if (last_write != "write_durably") {
      problems.push_back(label + ": moved without flushing its data (last write: " + last_write.value_or("none") + ")");
    }
    // The flush must be the very next record; even a read logged in between counts as a violation.
    if (i + 1 >= all.size() || all[i + 1].op != "flush_folder" || all[i + 1].path != move.to.parent_path()) {
      problems.push_back(label + ": folder not flushed right after the move");
    }
  }
  return problems;
}

Result<Bytes> RecordingFiles::read(const std::filesystem::path& p) {
  note("read", p);
  return inner_.read(p);
}
Result<void> RecordingFiles::write(const std::filesystem::path& p, ByteView b) {
  note("write", p);
  return inner_.write(p, b);
}
Result<void> RecordingFiles::append(const std::filesystem::path& p, ByteView b) {
  note("append", p);
  return inner_.append(p, b);
}
Result<void> RecordingFiles::create_folders(const std::filesystem::path& p) {
  note("create_folders", p);
  return inner_.create_folders(p);
}
Result<std::vector<FolderEntry>> RecordingFiles::list(const std::filesystem::path& p) {
  note("list", p);
  return inner_.list(p);
}
Result<void> RecordingFiles::remove_file(const std::filesystem::path& p) {
  note("remove_file", p);
  return inner_.remove_file(p);
}
Result<void> RecordingFiles::replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  note("replace", from, to);
  return inner_.replace(from, to);
}
Result<void> RecordingFiles::flush_folder(const std::filesystem::path& p) {
  note("flush_folder", p);
  return inner_.flush_folder(p);
}
Result<FileInfo> RecordingFiles::info(const std::filesystem::path& p) {
  note("info", p);
  return inner_.info(p);
}
Result<void> RecordingFiles::write_durably(const std::filesystem::path& p, ByteView b) {
  note("write_durably", p);
  return inner_.write_durably(p, b);
}
Result<Bytes> RecordingFiles::read_within(const std::filesystem::path& p, std::uint64_t max_bytes) {
  note("read_within", p);
  return inner_.read_within(p, max_bytes);
}

// ---------------------------------------------------------------- power loss

namespace {
Error no_power() { return Error::other("power lost"); }
}  // namespace

void PowerLossFiles::lose_power_after(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  // The limit is compared with the running total, which is not reset here: after 5 calls, a limit
  // of 7 lets two more through.
  power_for_ = n;
}

std::uint64_t PowerLossFiles::total_calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool PowerLossFiles::power_lost() const {
  std::lock_guard lock(mutex_);
  // Turns true once a call has been refused, not when the last permitted one is used up.
  return power_for_ && calls_ > *power_for_;
}

// Callers hold mutex_. Refused calls are counted too; with a limit of 2, calls 1 and 2 pass and
// call 3 fails.
bool PowerLossFiles::powered() {
  ++calls_;
  return !power_for_ || calls_ <= *power_for_;
}

std::size_t PowerLossFiles::new_object(Durable data) {
  objects_.push_back(std::move(data));
  // An index stays valid when the vector grows, and lets a current and a durable name share one
  // object.
  return objects_.size() - 1;
}

// The first time a path is seen, whatever the disk holds there is durable.
void PowerLossFiles::touch(const std::filesystem::path& p) {
  // Must run before the inner operation, while the old content can still be read. A missing file
  // becomes known without getting an object.
  if (!known_.insert(p).second) return;
  auto meta = inner_.info(p);
  if (!meta || !meta->is_file) return;
  auto bytes = inner_.read(p);
  const std::size_t id = new_object(bytes ? Durable(std::move(*bytes)) : Durable(Bytes{}));
  current_[p] = id;
  durable_[p] = id;
}

// Example: a flushed temporary was moved over a target, but the folder was not flushed. The
// target's durable name still leads to its old object, so the old bytes return; the temporary has
// no durable name and is removed.
void PowerLossFiles::restore_after_power_loss() {
  std::lock_guard lock(mutex_);
  for (const auto& p : known_) {
    auto it = durable_.find(p);
    if (it == durable_.end()) {
      std::error_code ec;
      std::filesystem::remove(p, ec);
      continue;
    }
    const Durable& data = objects_[it->second];
    (void)inner_.write(p, data ? ByteView(*data) : ByteView{});
  }
  // Forgetting the model makes the restored files the new durable state at their next touch. The
  // call total stays as it is.
  known_.clear();
  current_.clear();
  durable_.clear();
  objects_.clear();
  power_for_.reset();
}

Result<Bytes> PowerLossFiles::read(const std::filesystem::path& p) {
  std::lock_guard lock(mutex_);
  // Reads use up the limit as well, so the cut can fall on any kind of call.
  if (!powered()) return fail(no_power());
  return inner_.read(p);
}

Result<Bytes> PowerLossFiles::read_within(const std::filesystem::path& p, std::uint64_t max_bytes) {
  std::lock_guard lock(mutex_);
  if (!powered()) return fail(no_power());
  return inner_.read_within(p, max_bytes);
}

Result<void> PowerLossFiles::write(const std::filesystem::path& p, ByteView b) {
  std::lock_guard lock(mutex_);
  if (!powered()) return fail(no_power());
  touch(p);
  auto written = inner_.write(p, b);
  // Truncated and rewritten in place: what the disk had of it is gone until
  // it is flushed.
  if (auto it = current_.find(p); it != current_.end()) {
    // A durable name may share this object, in which case a power loss now leaves an empty file.
    objects_[it->second].reset();
  } else {
    current_[p] = new_object(std::nullopt);
  }
  return written;
}

Result<void> PowerLossFiles::append(const std::filesystem::path& p, ByteView b) {
  std::lock_guard lock(mutex_);
  if (!powered()) return fail(no_power());
  touch(p);
  // Appended bytes are not flushed: the durable content stays as it was.
  if (current_.find(p) == current_.end()) current_[p] = new_object(std::nullopt);
  return inner_.append(p, b);
}

Result<void> PowerLossFiles::write_durably(const std::filesystem::path& p, ByteView b) {
  std::lock_guard lock(mutex_);
  if (!powered()) return fail(no_power());
  touch(p);
  // A plain write is enough, since durability is represented by the object's bytes rather than by
  // a real flush.
  auto written = inner_.write(p, b);
  if (!written) return written;
  Bytes data(b.begin(), b.end());
  if (auto it = current_.find(p); it != current_.end()) {
    objects_[it->second] = std::move(data);
  } else {
    // Just the content is durable here; a new file's name needs flush_folder to survive.
    current_[p] = new_object(std::move(data));
  }
  return {};
}

Result<void> PowerLossFiles::create_folders(const std::filesystem::path& p) {
  std::lock_guard lock(mutex_);
  if (!powered()) return fail(no_power());
  return inner_.create_folders(p);
}

Result<std::vector<FolderEntry>> PowerLossFiles::list(const std::filesystem::path& p) {
  std::lock_guard lock(mutex_);
  if (!powered()) return fail(no_power());
  return inner_.list(p);
}

Result<void> PowerLossFiles::remove_file(const std::filesystem::path& p) {
  std::lock_guard lock(mutex_);
  if (!powered()) return fail(no_power());
  touch(p);
  auto removed = inner_.remove_file(p);
  // The durable name stays, so a restore brings the file back unless its folder was flushed after
  // the removal.
  if (removed) current_.erase(p);
  return removed;
}

Result<void> PowerLossFiles::replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::lock_guard lock(mutex_);
  if (!powered()) return fail(no_power());
  touch(from);
  // The target's old content has to be captured before the move overwrites it.
  touch(to);
  auto moved = inner_.replace(from, to);
  if (!moved) return moved;
  if (auto it = current_.find(from); it != current_.end()) {
    // The object moves with the name, keeping whatever flushed content it had; durable_ still
    // shows the old arrangement.
    current_[to] = it->second;
    current_.erase(from);
  }
  return {};
}

Result<void> PowerLossFiles::flush_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  if (!powered()) return fail(no_power());
  // Goes through the known paths rather than the current ones, so names that were removed or moved
  // away are dropped from durable_ too.
  for (const auto& p : known_) {
    // Compares path text, so the folder must be spelled as in the file paths; files in subfolders
    // are not covered.
    if (p.parent_path() != folder) continue;
    if (auto it = current_.find(p); it != current_.end()) {
      durable_[p] = it->second;
    } else {
      durable_.erase(p);
    }
  }
  return {};
}

Result<FileInfo> PowerLossFiles::info(const std::filesystem::path& p) {
  std::lock_guard lock(mutex_);
  if (!powered()) return fail(no_power());
  return inner_.info(p);
}

}  // namespace calmhand::test
