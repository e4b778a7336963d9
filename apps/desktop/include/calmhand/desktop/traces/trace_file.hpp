#pragma once
// The cursor trace file: one gzip member (fixed header, OS byte 255) whose
// payload is the magic line, the sample count, the duration and one 19-byte
// record per kept sample, all little-endian. Written once when a capture
// ends, read back at start-up, uploaded as it is.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calmhand/support/files.hpp"
#include "calmhand/support/result.hpp"
#include "calmhand/support/uuid.hpp"

namespace calmhand::desktop {

inline constexpr std::string_view kTraceMagic = "CALMHAND_TRACE_V1\n";
inline constexpr std::size_t kTraceHeaderBytes = 26;
inline constexpr std::size_t kTraceRecordBytes = 19;
inline constexpr std::uint32_t kTraceMaxSamples = 1001;
inline constexpr std::size_t kTraceMaxPayloadBytes = kTraceHeaderBytes + kTraceRecordBytes * kTraceMaxSamples;
// The largest file a capture may write and the scan may read.
inline constexpr std::size_t kTraceMaxCompressedBytes = 20'480;
inline constexpr std::string_view kTraceFilePrefix = "trace-";
inline constexpr std::string_view kTraceFileSuffix = ".bin.gz";

inline constexpr std::string_view kTraceCompressedSizeLimit = "trace_compressed_size_limit";
inline constexpr std::string_view kTraceDecompressedSizeLimit = "trace_decompressed_size_limit";
inline constexpr std::string_view kInvalidTraceHeader = "invalid_trace_header";
inline constexpr std::string_view kInvalidTraceSize = "invalid_trace_size";

// One kept sample, in the order of its file record.
struct CapturedSample {
  std::uint16_t t_ms = 0;  // since the capture's start, 0 to 10 000
  float raw_x = 0.0f;
  float raw_y = 0.0f;
  float filtered_x = 0.0f;
  float filtered_y = 0.0f;
  std::uint8_t flags = 0;

  friend bool operator==(const CapturedSample&, const CapturedSample&) = default;
};

// The compressed file, or the other-kind error "trace_compressed_size_limit"
// when it would be longer than `max_compressed_bytes`.
Result<Bytes> encode_trace_file(std::uint32_t duration_ms, std::span<const CapturedSample> samples,
                                std::size_t max_compressed_bytes = kTraceMaxCompressedBytes);

struct TraceFileHeader {
  std::uint32_t sample_count = 0;
  std::uint32_t duration_ms = 0;
};

// Decompresses at most 19 046 payload bytes and checks the magic and the
// count against the length; the records themselves are not examined.
Result<TraceFileHeader> validate_trace_file(ByteView file_bytes);

// "trace-" + hyphenated lower-case id + ".bin.gz".
std::string trace_file_name(const Uuid& id);
// The id between "trace-" and ".bin.gz" in any form Uuid::parse accepts.
std::optional<Uuid> trace_id_from_file_name(std::string_view name);
// True for a valid-UTF-8 name that starts with "trace-" and ends with ".bin.gz".
bool is_trace_file_name(const FolderEntry& entry);
// The full paths of the listing's trace files, in listing order (names only).
std::vector<std::filesystem::path> trace_file_paths(const std::vector<FolderEntry>& listing);

}  // namespace calmhand::desktop
