// The file seam on Win32: wide-character paths, FlushFileBuffers for
// durability, and a replacing move that works while readers hold the old
// file (a rename by handle with POSIX semantics, else MoveFileExW with
// write-through).

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "calmhand/support/files.hpp"
#include "os_error.hpp"
#include "win32_replace.hpp"

namespace calmhand {
namespace detail {

namespace {

std::string utf8_of(const wchar_t* text, int length, bool* valid) {
  if (length == 0) return {};
  int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) {
    if (valid != nullptr) *valid = false;
    size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
  }
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = utf8_of(buffer, static_cast<int>(length), nullptr);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error";
  return text;
}

}  // namespace

Error os_error(int code) {
  const auto dword = static_cast<DWORD>(code);
  std::string text = system_message(dword) + ". (os error " + std::to_string(code) + ")";
  switch (dword) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Error::not_found(std::move(text));
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case 1295:  // the disk quota was exceeded (no name in mingw-w64)
      return Error::storage_full(std::move(text));
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return Error::invalid_input(std::move(text));
    default:
      return Error::other(std::move(text));
  }
}

std::string utf8_name(const wchar_t* name, bool& valid) {
  valid = true;
  return utf8_of(name, static_cast<int>(wcslen(name)), &valid);
}

}  // namespace detail

namespace {

using detail::os_error;

Error last_error() { return os_error(static_cast<int>(GetLastError())); }

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  bool close() {
    const BOOL ok = CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok != 0;
  }

 private:
  HANDLE h_;
};

Result<void> write_all(HANDLE h, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t left = bytes.size() - done;
    const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) return fail(last_error());
    done += written;
  }
  return {};
}

HANDLE open_for_writing(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::uint64_t unix_ms_of(const FILETIME& t) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  constexpr std::uint64_t epoch_ticks = 116'444'736'000'000'000ULL;
  if (ticks < epoch_ticks) return 0;
  const std::uint64_t since = ticks - epoch_ticks;
  return since / 10'000'000ULL * 1000ULL + (since % 10'000'000ULL) / 10'000ULL;
}

// The rename information of SetFileInformationByHandle with its flags
// form, as Microsoft documents it (Windows 10 1607 and later); mingw-w64
// does not declare the class at the Windows version this build targets.
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1;
constexpr DWORD rename_posix_semantics = 0x2;

struct RenameInfo {
  DWORD flags;  // shares its place with the older BOOLEAN ReplaceIfExists
  HANDLE root_directory;
  DWORD file_name_length;  // in bytes, without the terminating null
  wchar_t file_name[1];    // the name runs on past the struct
};
static_assert(offsetof(RenameInfo, root_directory) == offsetof(FILE_RENAME_INFO, RootDirectory));
static_assert(offsetof(RenameInfo, file_name_length) == offsetof(FILE_RENAME_INFO, FileNameLength));
static_assert(offsetof(RenameInfo, file_name) == offsetof(FILE_RENAME_INFO, FileName));
static_assert(sizeof(RenameInfo) == sizeof(FILE_RENAME_INFO));

enum class Renamed { done, failed, unsupported };

struct RenameOutcome {
  Renamed result;
  DWORD code = 0;      // the system's code when failed or unsupported
  const char* step = "";  // unsupported: what was refused
};

RenameOutcome rename_by_handle(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A source that cannot be opened this way (a folder, a read-only file, a
  // handle without share-delete) goes the MoveFileExW way, as before.
  Handle source(CreateFileW(from.c_str(), DELETE | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!source.valid()) return {Renamed::unsupported, GetLastError(), "opening the source for a rename by handle"};

  // A relative name is read against the current folder, as MoveFileExW does.
  const std::wstring& name = to.native();
  const std::size_t name_bytes = name.size() * sizeof(wchar_t);
  const std::size_t size = detail::rename_info_bytes(name.size());
  std::vector<std::max_align_t> buffer((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
  auto* info = reinterpret_cast<RenameInfo*>(buffer.data());
  info->flags = rename_replace_if_exists | rename_posix_semantics;
  info->root_directory = nullptr;
  info->file_name_length = static_cast<DWORD>(name_bytes);
  std::memcpy(reinterpret_cast<std::byte*>(buffer.data()) + offsetof(RenameInfo, file_name), name.c_str(),
              name_bytes + sizeof(wchar_t));

  if (!SetFileInformationByHandle(source.get(), file_rename_info_ex, info, static_cast<DWORD>(size))) {
    const DWORD code = GetLastError();
    // Systems before 1607 and file systems without the flags form refuse it.
    if (code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION) {
      return {Renamed::unsupported, code, "the rename by handle with POSIX semantics"};
    }
    return {Renamed::failed, code};
  }
  // What MOVEFILE_WRITE_THROUGH gives the other way: back only once the
  // renamed file is on disk.
  if (!FlushFileBuffers(source.get())) return {Renamed::failed, GetLastError()};
  return {Renamed::done};
}

}  // namespace

namespace detail {

std::size_t rename_info_bytes(std::size_t name_units) { return sizeof(RenameInfo) + name_units * sizeof(wchar_t); }

void FallbackNote::note(const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (reason_) return;
  reason_ = reason;
  std::fprintf(out_, "calmhand: files: a replace took the MoveFileExW way (noted once): %s\n", reason.c_str());
  std::fflush(out_);
}

std::optional<std::string> FallbackNote::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

FallbackNote& replace_fallback_note() {
  static auto* note = new FallbackNote(stderr);  // never destroyed: used until the process ends
  return *note;
}

}  // namespace detail

namespace {

class Win32Files final : public Files {
 public:
  Result<Bytes> read(const std::filesystem::path& path) override {
    Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return fail(last_error());
    Bytes out;
    std::byte buffer[16384];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(h.get(), buffer, sizeof buffer, &got, nullptr)) return fail(last_error());
      if (got == 0) break;
      out.insert(out.end(), buffer, buffer + got);
    }
    return out;
  }

  // Opened first, so a file another program holds stays unreadable (kept)
  // rather than damaged; then only a disk file within the limit is read.
  Result<Bytes> read_within(const std::filesystem::path& path, std::uint64_t max_bytes) override {
    Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return fail(last_error());
    const auto too_large = [max_bytes] {
      return fail(Error::unusable_file("file larger than " + std::to_string(max_bytes) + " bytes"));
    };
    if (GetFileType(h.get()) != FILE_TYPE_DISK) return fail(Error::unusable_file("not a regular file"));
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h.get(), &size)) return fail(last_error());
    if (size.QuadPart < 0 || static_cast<std::uint64_t>(size.QuadPart) > max_bytes) return too_large();
    Bytes out;
    std::byte buffer[16384];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(h.get(), buffer, sizeof buffer, &got, nullptr)) return fail(last_error());
      if (got == 0) break;
      if (out.size() + got > max_bytes) return too_large();
      out.insert(out.end(), buffer, buffer + got);
    }
    return out;
  }

  Result<Bytes> read_tail(const std::filesystem::path& path, std::uint64_t max_bytes) override {
    Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return fail(last_error());
    if (GetFileType(h.get()) != FILE_TYPE_DISK) return fail(Error::unusable_file("not a regular file"));
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h.get(), &size)) return fail(last_error());
    const auto total = static_cast<std::uint64_t>(size.QuadPart < 0 ? 0 : size.QuadPart);
    const std::uint64_t wanted = std::min(total, max_bytes);
    Bytes out(static_cast<std::size_t>(wanted));
    std::size_t got = 0;
    while (got < out.size()) {
      // A read at an offset of its own, so the handle's position never matters.
      const std::uint64_t at = total - wanted + got;
      OVERLAPPED where{};
      where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
      where.OffsetHigh = static_cast<DWORD>(at >> 32);
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1u << 20));
      DWORD n = 0;
      if (!ReadFile(h.get(), out.data() + got, chunk, &n, &where)) {
        if (GetLastError() == ERROR_HANDLE_EOF) break;
        return fail(last_error());
      }
      if (n == 0) break;  // shortened meanwhile
      got += n;
    }
    out.resize(got);
    return out;
  }

  Result<void> write(const std::filesystem::path& path, ByteView bytes) override {
    Handle h(open_for_writing(path, GENERIC_WRITE, CREATE_ALWAYS));
    if (!h.valid()) return fail(last_error());
    return write_all(h.get(), bytes);
  }

  Result<void> append(const std::filesystem::path& path, ByteView bytes) override {
    Handle h(open_for_writing(path, FILE_APPEND_DATA, OPEN_ALWAYS));
    if (!h.valid()) return fail(last_error());
    return write_all(h.get(), bytes);
  }

  Result<void> create_folders(const std::filesystem::path& path) override {
    std::filesystem::path so_far;
    for (const auto& part : path) {
      so_far /= part;
      if (!so_far.has_relative_path() || part == L"." || part == L"..") continue;  // root or drive
      if (CreateDirectoryW(so_far.c_str(), nullptr)) continue;
      const DWORD code = GetLastError();
      if (code != ERROR_ALREADY_EXISTS) return fail(os_error(static_cast<int>(code)));
      const DWORD attributes = GetFileAttributesW(so_far.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return fail(os_error(static_cast<int>(ERROR_ALREADY_EXISTS)));
      }
    }
    return {};
  }

  Result<std::vector<FolderEntry>> list(const std::filesystem::path& folder) override {
    // A listing of a missing folder must fail, not look empty.
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail(last_error());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(os_error(static_cast<int>(ERROR_DIRECTORY)));
    WIN32_FIND_DATAW data{};
    const std::filesystem::path pattern = folder / L"*";
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    std::vector<FolderEntry> entries;
    if (find == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_NOT_FOUND) return entries;
      return fail(last_error());
    }
    for (;;) {
      const std::wstring name(data.cFileName);
      if (name != L"." && name != L"..") {
        FolderEntry entry;
        entry.name = detail::utf8_name(data.cFileName, entry.valid_utf8);
        entry.path = folder / name;
        entries.push_back(std::move(entry));
      }
      if (!FindNextFileW(find, &data)) {
        const DWORD code = GetLastError();
        FindClose(find);
        if (code != ERROR_NO_MORE_FILES) return fail(os_error(static_cast<int>(code)));
        break;
      }
    }
    return entries;
  }

  // DeleteFileW refuses folders, empty or not.
  Result<void> remove_file(const std::filesystem::path& path) override {
    if (!DeleteFileW(path.c_str())) return fail(last_error());
    return {};
  }

  // Every record is read with FILE_SHARE_DELETE, so a rename with POSIX
  // semantics can replace it while a reader holds it: the reader keeps the
  // old file, later opens see the new one. A plain MoveFileExW fails with
  // access denied as long as any handle is open on the target, which would
  // lose a settings change or consent decision made while a page reads it.
  Result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    const RenameOutcome renamed = rename_by_handle(from, to);
    switch (renamed.result) {
      case Renamed::done:
        return {};
      case Renamed::failed:
        return fail(Error::other(os_error(static_cast<int>(renamed.code)).message));
      case Renamed::unsupported:
        detail::replace_fallback_note().note(std::string(renamed.step) + " was refused: " +
                                     os_error(static_cast<int>(renamed.code)).message);
        break;
    }
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return fail(Error::other(last_error().message));
    }
    return {};
  }

  // A plain open of a folder fails on Windows; replace has already made
  // the rename durable, so this ends at the failed open.
  Result<void> flush_folder(const std::filesystem::path& folder) override {
    Handle h(CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return fail(last_error());
    if (!FlushFileBuffers(h.get())) return fail(last_error());
    return {};
  }

  Result<FileInfo> info(const std::filesystem::path& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return fail(last_error());
    FileInfo out;
    out.is_folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.is_file = !out.is_folder && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    out.size = out.is_folder ? 0 : (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    out.modified_unix_ms = unix_ms_of(data.ftLastWriteTime);
    return out;
  }

  Result<void> write_durably(const std::filesystem::path& path, ByteView bytes) override {
    Handle h(open_for_writing(path, GENERIC_WRITE, CREATE_ALWAYS));
    if (!h.valid()) return fail(last_error());
    if (auto written = write_all(h.get(), bytes); !written) return written;
    if (!FlushFileBuffers(h.get())) return fail(last_error());
    if (!h.close()) return fail(last_error());
    return {};
  }
};

}  // namespace

Files& real_files() {
  static auto* files = new Win32Files();  // never destroyed: threads may outlive main
  return *files;
}

}  // namespace calmhand
