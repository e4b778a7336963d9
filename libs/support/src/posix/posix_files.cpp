// The file seam on POSIX: plain system calls, fsync for durability.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "calmhand/support/files.hpp"
#include "calmhand/support/utf8.hpp"
#include "os_error.hpp"

namespace calmhand {
namespace detail {

// Carries out the Files operations with POSIX calls and turns errno values into Errors whose kind
// callers can branch on. Descriptors for file contents go into an Fd, so an early return still
// closes them. The size-limited reads share open_regular_for_reading, which turns away anything
// but a regular file before data is read; the writers share open_for_writing and write_all. For a
// durable replacement the order is write_durably on a new file, replace over the old name, then
// flush_folder on the folder. Callers get one shared PosixFiles, which has no fields.
Error os_error(int code) {
  std::string text = std::strerror(code);
  text += " (os error " + std::to_string(code) + ")";
  switch (code) {
    case ENOENT:
      return Error::not_found(std::move(text));
    case ENOSPC:
    case EDQUOT:
      return Error::storage_full(std::move(text));
    case EINVAL:
    case ENAMETOOLONG:
      return Error::invalid_input(std::move(text));
    default:
      return Error::other(std::move(text));
  }
}

}  // namespace detail

namespace {

using detail::os_error;

// Owns a descriptor and closes it on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    // A negative value means that the open failed or that release() handed the descriptor on, so
    // there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// write may take fewer bytes than asked, so the loop goes on from `done`: of 10,000 bytes with
// 4,096 taken first, the next call offers the remaining 5,904. After an error the bytes already
// written stay in the file.
Result<void> write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The caller owns the returned descriptor. A missing file is created with mode 0666 less the
// umask, but a missing parent folder is a not_found error.
Result<int> open_for_writing(const std::filesystem::path& path, int extra_flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0666);
  if (fd < 0) return fail(os_error(errno));
  return fd;
}

// A regular file opened for reading, with its size when it was opened.
struct OpenedForReading {
  // A bare descriptor that the receiver must close; read_within and read_tail put it into an Fd at
  // once.
  int fd;
  std::uint64_t size;
};

// O_NONBLOCK so that opening a pipe that carries a record's name never
// waits for a writer; fstat then refuses everything but a regular file.
Result<OpenedForReading> open_regular_for_reading(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail(os_error(errno));
  struct stat st {};
  // Asking the open descriptor rather than the path ties the type and size to the very file that
  // will be read, even if the name is replaced in between.
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(Error::unusable_file("not a regular file"));
  return OpenedForReading{fd.release(), static_cast<std::uint64_t>(st.st_size)};
}

// Times before 1970 become 0 because the result is unsigned. Fractions are cut, not rounded: 5 s
// and 250,999,999 ns give 5250.
std::uint64_t unix_ms_of(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000u + static_cast<std::uint64_t>(t.tv_nsec / 1'000'000);
}

class PosixFiles final : public Files {
 public:
  Result<Bytes> read(const std::filesystem::path& path) override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error(errno));
    Bytes out;
    struct stat st {};
    // The size is only a hint for reserving memory; the loop reads until end of file, so a failed
    // fstat or a reported size of 0 loses no data.
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    std::byte buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno));
      }
      if (n == 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

  Result<Bytes> read_within(const std::filesystem::path& path, std::uint64_t max_bytes) override {
    auto opened = open_regular_for_reading(path);
    if (!opened) return fail(opened.error());
    Fd fd(opened->fd);
    const auto too_large = [max_bytes] {
      return fail(Error::unusable_file("file larger than " + std::to_string(max_bytes) + " bytes"));
    };
    // Refused before reserving, so the limit bounds memory too. A file of exactly max_bytes is
    // accepted.
    if (opened->size > max_bytes) return too_large();
    Bytes out;
    out.reserve(static_cast<std::size_t>(opened->size));
    std::byte buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno));
      }
      if (n == 0) break;
      if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();  // grew meanwhile
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

  Result<Bytes> read_tail(const std::filesystem::path& path, std::uint64_t max_bytes) override {
    auto opened = open_regular_for_reading(path);
    if (!opened) return fail(opened.error());
    Fd fd(opened->fd);
    const std::uint64_t size = opened->size;
    // With a size of 1,000 and a limit of 300, 300 bytes are wanted and reading starts at offset
    // 700; a file within the limit is read from offset 0.
    const std::uint64_t wanted = std::min(size, max_bytes);
    Bytes out(static_cast<std::size_t>(wanted));
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(size - wanted + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno));
      }
      if (n == 0) break;  // shortened meanwhile
      got += static_cast<std::size_t>(n);
    }
    // Drops the zero-filled rest of the buffer when the file ended early.
    out.resize(got);
    return out;
  }

  // The old contents are gone as soon as the open succeeds, and nothing is flushed here;
  // write_durably adds the fsync.
  Result<void> write(const std::filesystem::path& path, ByteView bytes) override {
    auto fd = open_for_writing(path, O_TRUNC);
    if (!fd) return fail(fd.error());
    Fd owner(*fd);
    return write_all(owner.get(), bytes);
  }

  Result<void> append(const std::filesystem::path& path, ByteView bytes) override {
    // O_APPEND makes the kernel place each write at the current end, even if another writer has
    // extended the file since the open.
    auto fd = open_for_writing(path, O_APPEND);
    if (!fd) return fail(fd.error());
    Fd owner(*fd);
    return write_all(owner.get(), bytes);
  }

  Result<void> create_folders(const std::filesystem::path& path) override {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(os_error(ec.value()));
    // create_directories reports success for an existing non-folder on
    // some library versions; a file in the way is an error here.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return fail(os_error(EEXIST));
    return {};
  }

  Result<std::vector<FolderEntry>> list(const std::filesystem::path& folder) override {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return fail(os_error(errno));
    std::vector<FolderEntry> entries;
    for (;;) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
      // it must be cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        // Saved first, since closedir may change errno.
        const int code = errno;
        ::closedir(dir);
        if (code != 0) return fail(os_error(code));
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      // A name that is not valid UTF-8 is flagged, not skipped; its path keeps the raw bytes, so
      // the file can still be opened.
      entries.push_back(FolderEntry{std::string(name), support::is_valid_utf8(name), folder / std::string(name)});
    }
    return entries;
  }

  // unlink never removes a folder (EISDIR), unlike std::filesystem::remove.
  Result<void> remove_file(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return fail(os_error(errno));
    return {};
  }

  // rename is atomic. Its durability comes from flushing the folder
  // afterwards (flush_folder), which write_file_atomically does; doing it
  // here as well would cost a second folder flush per record.
  Result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // Keeps the system's text but fixes the kind to other, so a missing source does not come back
    // as not_found.
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::other(os_error(errno).message));
    return {};
  }

  Result<void> flush_folder(const std::filesystem::path& folder) override {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error(errno));
    if (::fsync(fd.get()) != 0) return fail(os_error(errno));
    return {};
  }

  Result<FileInfo> info(const std::filesystem::path& path) override {
    struct stat st {};
    // stat follows symbolic links, so the result describes the target, and a dangling link fails
    // as not_found.
    if (::stat(path.c_str(), &st) != 0) return fail(os_error(errno));
    FileInfo out;
    out.is_file = S_ISREG(st.st_mode);
    out.is_folder = S_ISDIR(st.st_mode);
    out.size = out.is_folder ? 0 : static_cast<std::uint64_t>(st.st_size);
    out.modified_unix_ms = unix_ms_of(st.st_mtim);
    return out;
  }

  Result<void> write_durably(const std::filesystem::path& path, ByteView bytes) override {
    auto fd = open_for_writing(path, O_TRUNC);
    if (!fd) return fail(fd.error());
    Fd owner(*fd);
    auto written = write_all(owner.get(), bytes);
    if (!written) return written;
    if (::fsync(owner.get()) != 0) return fail(os_error(errno));
    // release() runs before close, so ~Fd cannot close the same number again, even when close
    // fails. The result is checked because some file systems report a write error only at close.
    if (::close(owner.release()) != 0) return fail(os_error(errno));
    return {};
  }
};

}  // namespace

Files& real_files() {
  static auto* files = new PosixFiles();  // never destroyed: threads may outlive main
  return *files;
}

}  // namespace calmhand
