/*
 * Relays each file operation unchanged to the object given at construction and hands its result
 * straight back, adding no state, locking or checks of its own. A derived class can stage a
 * failure or a delay in one override and still reach the real operation through the protected
 * reference. Each method goes to its namesake on the inner object, so overriding one call here
 * does not affect the others.
 */
#pragma once
// A file seam that passes every call to another one; a test derives from it
// and overrides only the calls whose failure or timing it stages.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "calmhand/support/files.hpp"

namespace calmhand::test {

class ForwardingFiles : public Files {
 public:
  // Only a reference is kept, so the wrapped object must outlive this one.
  explicit ForwardingFiles(Files& inner) : inner_(inner) {}
  Result<Bytes> read(const std::filesystem::path& p) override { return inner_.read(p); }
  Result<void> write(const std::filesystem::path& p, ByteView b) override { return inner_.write(p, b); }
  Result<void> append(const std::filesystem::path& p, ByteView b) override { return inner_.append(p, b); }
  Result<void> create_folders(const std::filesystem::path& p) override { return inner_.create_folders(p); }
  Result<std::vector<FolderEntry>> list(const std::filesystem::path& p) override { return inner_.list(p); }
  Result<void> remove_file(const std::filesystem::path& p) override { return inner_.remove_file(p); }
  Result<void> replace(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return inner_.replace(a, b);
  }
  Result<void> flush_folder(const std::filesystem::path& p) override { return inner_.flush_folder(p); }
  Result<FileInfo> info(const std::filesystem::path& p) override { return inner_.info(p); }
  Result<void> write_durably(const std::filesystem::path& p, ByteView b) override {
    return inner_.write_durably(p, b);
  }
  Result<Bytes> read_within(const std::filesystem::path& p, std::uint64_t max_bytes) override {
    return inner_.read_within(p, max_bytes);
  }
  Result<Bytes> read_tail(const std::filesystem::path& p, std::uint64_t max_bytes) override {
    return inner_.read_tail(p, max_bytes);
  }

 protected:
  Files& inner_;
};

}  // namespace calmhand::test
