/*
 * Packs captured samples into a gzip-compressed binary trace and checks such a file when it is
 * read back. Both directions share one layout: the magic text, the sample count, the duration,
 * then fixed-size records, with numbers stored low byte first. Validation reads the count and
 * duration at fixed offsets, so a change to the layout has to be made on both sides. The name
 * helpers tie a file to its trace id by putting the id between a fixed prefix and suffix.
 */
#include "calmhand/desktop/traces/trace_file.hpp"

#include <bit>
#include <cstring>

#include "calmhand/support/gzip.hpp"

namespace calmhand::desktop {
namespace {

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::byte>(v & 0xFFu));
  out.push_back(static_cast<std::byte>(v >> 8));
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::byte>((v >> shift) & 0xFFu));
}

void put_f32(Bytes& out, float v) { put_u32(out, std::bit_cast<std::uint32_t>(v)); }

// Does no bounds check: the caller must know that at + 3 lies inside the buffer. The bytes 05 01
// 00 00 give 0x105, which is 261.
std::uint32_t get_u32(const Bytes& in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint32_t>(in[at + static_cast<std::size_t>(i)]);
  return v;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

Result<Bytes> encode_trace_file(std::uint32_t duration_ms, std::span<const CapturedSample> samples,
                                std::size_t max_compressed_bytes) {
  Bytes payload;
  payload.reserve(kTraceHeaderBytes + kTraceRecordBytes * samples.size());
  for (char c : kTraceMagic) payload.push_back(static_cast<std::byte>(c));
  put_u32(payload, static_cast<std::uint32_t>(samples.size()));
  put_u32(payload, duration_ms);
  for (const auto& s : samples) {
    // A record takes 2 + 4 * 4 + 1 = 19 bytes. Validation multiplies the count by
    // kTraceRecordBytes, so a field added here must be counted there too.
    put_u16(payload, s.t_ms);
    put_f32(payload, s.raw_x);
    put_f32(payload, s.raw_y);
    put_f32(payload, s.filtered_x);
    put_f32(payload, s.filtered_y);
    payload.push_back(static_cast<std::byte>(s.flags));
  }
  auto compressed = gzip_compress(payload, 255);
  if (!compressed) return fail(compressed.error());
  if (compressed->size() > max_compressed_bytes) return fail(Error::other(std::string(kTraceCompressedSizeLimit)));
  return compressed;
}

Result<TraceFileHeader> validate_trace_file(ByteView file_bytes) {
  // The extra byte lets a payload of exactly the largest size be told from one that is too large.
  constexpr std::size_t read_limit = kTraceMaxPayloadBytes + 1;
  // A trace file is one member; whatever follows it is refused.
  auto payload = gzip_decompress_member(file_bytes, read_limit);
  if (!payload) {
    // The decompressor stops once the limit is passed: more than the
    // largest valid payload is the size refusal, not damaged data.
    if (ends_with(payload.error().text(), "output too large")) {
      return fail(Error::other(std::string(kTraceDecompressedSizeLimit)));
    }
    return fail(payload.error());
  }
  if (payload->size() >= read_limit) return fail(Error::other(std::string(kTraceDecompressedSizeLimit)));
  if (payload->size() < kTraceHeaderBytes ||
      std::memcmp(payload->data(), kTraceMagic.data(), kTraceMagic.size()) != 0) {
    return fail(Error::other(std::string(kInvalidTraceHeader)));
  }
  const std::uint32_t n = get_u32(*payload, 18);
  // The product is formed in 64 bits so that it cannot wrap round to a matching size, and the
  // header length check above keeps the subtraction from going below zero.
  if (n > kTraceMaxSamples ||
      std::uint64_t{kTraceRecordBytes} * n != payload->size() - kTraceHeaderBytes) {
    return fail(Error::other(std::string(kInvalidTraceSize)));
  }
  return TraceFileHeader{n, get_u32(*payload, 22)};
}

std::string trace_file_name(const Uuid& id) {
  std::string name(kTraceFilePrefix);
  name += id.to_string();
  name += kTraceFileSuffix;
  return name;
}

std::optional<Uuid> trace_id_from_file_name(std::string_view name) {
  // Keeps the prefix and suffix from sharing characters, which would make the length computed for
  // the middle part wrap round.
  if (name.size() < kTraceFilePrefix.size() + kTraceFileSuffix.size()) return std::nullopt;
  if (!name.starts_with(kTraceFilePrefix) || !ends_with(name, kTraceFileSuffix)) return std::nullopt;
  const auto middle =
      name.substr(kTraceFilePrefix.size(), name.size() - kTraceFilePrefix.size() - kTraceFileSuffix.size());
  auto id = Uuid::parse(middle);
  if (!id) return std::nullopt;
  return *id;
}

// The id is not parsed here, so a listed path can still yield nothing in trace_id_from_file_name.
bool is_trace_file_name(const FolderEntry& entry) {
  return entry.valid_utf8 && entry.name.starts_with(kTraceFilePrefix) && ends_with(entry.name, kTraceFileSuffix);
}

std::vector<std::filesystem::path> trace_file_paths(const std::vector<FolderEntry>& listing) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : listing) {
    if (is_trace_file_name(entry)) paths.push_back(entry.path);
  }
  return paths;
}

}  // namespace calmhand::desktop
