// The trace file: its fixed gzip header, the payload layout read back by an
// independent decoder, the reader's refusals, the writer's size limit, the
// file-name id rule and the listing filter.

#include <gtest/gtest.h>

#include "calmhand/desktop/traces/trace_file.hpp"
#include "calmhand/support/crypto.hpp"
#include "trace_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace trace_testing;

std::vector<CapturedSample> samples_of(std::size_t n) {
  std::vector<CapturedSample> out;
  for (std::size_t i = 0; i < n; ++i) {
    // Offsets go up in steps of 10 and stop at 10,000, which sample 1000 reaches exactly, so 1001
    // samples fill a whole capture. The last field alternates between 0 and 1, and the other
    // values vary in sign and size so that swapped fields would show.
    out.push_back({static_cast<std::uint16_t>(std::min<std::size_t>(i * 10, 10'000)), 100.5f + static_cast<float>(i),
                   -3.25f, 1e7f / static_cast<float>(i + 1), 0.1f * static_cast<float>(i),
                   static_cast<std::uint8_t>(i % 2)});
  }
  return out;
}

TEST(TraceFile, GzipHeaderIsFixedAndTrailerCountsThePayload) {
  for (std::size_t n : {std::size_t{0}, std::size_t{3}}) {
    auto bytes = encode_trace_file(3250, samples_of(n));
    ASSERT_TRUE(bytes);
    // The time field is zero and the system byte is 0xff, so the header says nothing about when or
    // where the file was made and equal input can give equal bytes.
    const std::vector<unsigned> head = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
    // Ten bytes of header and eight of trailer are the least a gzip member has besides its data.
    ASSERT_GE(bytes->size(), 18u);
    for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(std::to_integer<unsigned>((*bytes)[i]), head[i]) << i;
    // The last four bytes of a gzip file hold the unpacked length. The payload has 26 bytes up
    // front (18 of magic, then two 4-byte numbers) and 19 per sample (a 2-byte offset, four 4-byte
    // floats and one byte), so 3 samples give 83.
    EXPECT_EQ(le32(*bytes, bytes->size() - 4), 26 + 19 * n);
  }
}

TEST(TraceFile, RoundTripsNoneAndTheMostSamples) {
  // 1001 samples make 26 + 19 × 1001 = 19,045 bytes, the largest payload the reader takes.
  for (std::size_t n : {std::size_t{0}, std::size_t{1001}}) {
    const auto samples = samples_of(n);
    auto bytes = encode_trace_file(10'000, samples);
    ASSERT_TRUE(bytes) << n;
    const auto decoded = decode_trace(*bytes);
    EXPECT_EQ(decoded.magic, "CALMHAND_TRACE_V1\n");
    EXPECT_EQ(decoded.count, n);
    EXPECT_EQ(decoded.duration_ms, 10'000u);
    EXPECT_EQ(decoded.samples, samples);
    EXPECT_EQ(gzip_decompress(*bytes)->size(), 26 + 19 * n);
    auto header = validate_trace_file(*bytes);
    ASSERT_TRUE(header) << header.error().text();
    EXPECT_EQ(header->sample_count, n);
    EXPECT_EQ(header->duration_ms, 10'000u);
  }
}

TEST(TraceFile, ReaderRefusals) {
  // The text begins with the right magic but has no gzip wrapper, so it must be refused before the
  // magic is looked at.
  Bytes not_gzip = to_bytes("CALMHAND_TRACE_V1\n plain bytes");
  Bytes truncated = gzip_payload(trace_payload("CALMHAND_TRACE_V1\n", 1, 5, 1));
  // Six of the eight trailer bytes are cut off. The packed data is complete, but its checksum and
  // length can't be confirmed.
  truncated.resize(truncated.size() - 6);
  // A valid trace followed by a second, empty member: joined they would read
  // as the same trace.
  Bytes two_members = gzip_payload(trace_payload("CALMHAND_TRACE_V1\n", 0, 7, 0));
  const Bytes empty_member = gzip_payload(Bytes{});
  two_members.insert(two_members.end(), empty_member.begin(), empty_member.end());
  // Too long a payload is refused for its size before its trailer is read.
  Bytes oversized_bad_trailer = gzip_payload(trace_payload("CALMHAND_TRACE_V1\n", 1002, 1, 1002));
  // The eighth byte from the end is the first of the checksum. Flipping it makes the trailer
  // wrong, so the expected size error shows which check came first.
  oversized_bad_trailer[oversized_bad_trailer.size() - 8] ^= std::byte{0xFF};
  // The cases fix the order of the checks: unpacking with its size limit, then the magic, then the
  // count against the length. A count of 1002 with 1001 records fits the 19,045 bytes and so fails
  // only on the count, while 1002 real records need 19,064 and fail on size.
  struct Case {
    const char* name;
    Bytes file;
    std::string error;  // empty: accepted; else the text or its start
  } cases[] = {
      {"header only", gzip_payload(trace_payload("CALMHAND_TRACE_V1\n", 0, 7, 0)), ""},
      {"1002 consistent records", gzip_payload(trace_payload("CALMHAND_TRACE_V1\n", 1002, 1, 1002)),
       "trace_decompressed_size_limit"},
      {"19046 bytes", gzip_payload(Bytes(19'046, std::byte{'C'})), "trace_decompressed_size_limit"},
      {"count 2 with one record", gzip_payload(trace_payload("CALMHAND_TRACE_V1\n", 2, 1, 1)), "invalid_trace_size"},
      {"count 1002 with 1001 records", gzip_payload(trace_payload("CALMHAND_TRACE_V1\n", 1002, 1, 1001)),
       "invalid_trace_size"},
      {"count all ones", gzip_payload(trace_payload("CALMHAND_TRACE_V1\n", 0xffffffffu, 1, 0)), "invalid_trace_size"},
      {"CR LF magic", gzip_payload(trace_payload("CALMHAND_TRACE_V1\r\n", 0, 1, 0)), "invalid_trace_header"},
      {"25 bytes", gzip_payload(Bytes(25, std::byte{0})), "invalid_trace_header"},
      {"other magic", gzip_payload(trace_payload("CALMHAND_TRACE_V2\n", 0, 1, 0)), "invalid_trace_header"},
      {"not gzip", not_gzip, "gzip decompression failed"},
      {"truncated gzip", truncated, "gzip decompression failed"},
      {"a second member", two_members, "gzip decompression failed"},
      {"oversized with a bad trailer", oversized_bad_trailer, "trace_decompressed_size_limit"},
  };
  for (const auto& c : cases) {
    auto r = validate_trace_file(c.file);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // Only the start is compared for gzip failures, as more text may follow it. The reader's own
    // errors must match in full and have the kind `other`.
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.name << ": " << r.error().text();
    if (!c.error.starts_with("gzip")) {
      EXPECT_EQ(r.error().text(), c.error) << c.name;
      EXPECT_TRUE(r.error().is(ErrorKind::other)) << c.name;
    }
  }
}

TEST(TraceFile, WriterRefusesFilesOverItsLimit) {
  auto exact = encode_trace_file(10, samples_of(20));
  ASSERT_TRUE(exact);
  // The limit is inclusive: a file of exactly that size passes, and a limit one byte lower refuses
  // it. This relies on the same samples packing to the same size each time.
  EXPECT_TRUE(encode_trace_file(10, samples_of(20), exact->size()));
  auto over = encode_trace_file(10, samples_of(20), exact->size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "trace_compressed_size_limit");
  EXPECT_TRUE(over.error().is(ErrorKind::other));
  // Real captures stay far below the default limit.
  EXPECT_LT(encode_trace_file(10'000, samples_of(1001))->size(), kTraceMaxCompressedBytes);
}

TEST(TraceFile, DigestCoversTheGzipHeader) {
  auto bytes = *encode_trace_file(100, samples_of(4));
  Bytes other_os = bytes;
  // Byte 9 names the operating system in the gzip header, and 3 stands for Unix. The samples
  // decode the same but the digest changes, so a file packed again elsewhere would not match its
  // recorded digest.
  other_os[9] = std::byte{3};
  EXPECT_EQ(decode_trace(bytes).samples, decode_trace(other_os).samples);
  EXPECT_NE(sha256_hex(bytes), sha256_hex(other_os));
  EXPECT_EQ(sha256_hex(bytes).size(), 64u);
}

TEST(TraceFile, NamesAndIds) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  EXPECT_EQ(trace_file_name(*Uuid::parse(id)), "trace-" + id + ".bin.gz");
  // Listing and having an id are separate questions: `trace-not-a-uuid.bin.gz` is listed as a
  // trace file although no id can be read from it. Code that goes through the listing must cope
  // with a missing id.
  struct Case {
    std::string name;
    bool listed;
    bool has_id;
  } cases[] = {
      {"trace-" + id + ".bin.gz", true, true},
      {"trace-67E55044-10B1-426F-9247-BB680E5FE0C8.bin.gz", true, true},
      {"trace-{" + id + "}.bin.gz", true, true},
      {"trace-urn:uuid:" + id + ".bin.gz", true, true},
      {"trace-67e5504410b1426f9247bb680e5fe0c8.bin.gz", true, true},
      {"trace-not-a-uuid.bin.gz", true, false},
      {"trace-.bin.gz", true, false},
      {"trace-" + id + ".delivery.json", false, false},
      {"trace-" + id + ".bin.tmp-x", false, false},
      {"Trace-" + id + ".bin.gz", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_trace_file_name(FolderEntry{c.name, true, c.name}), c.listed) << c.name;
    const auto got = trace_id_from_file_name(c.name);
    EXPECT_EQ(got.has_value(), c.has_id) << c.name;
    if (got) {
      // Capitals, braces, the urn prefix and missing hyphens all lead to the same lower-case,
      // hyphenated id.
      EXPECT_EQ(got->to_string(), id) << c.name;
    }
  }
  // The name alone is not enough: with the entry's flag false, a well-formed name is refused.
  EXPECT_FALSE(is_trace_file_name(FolderEntry{"trace-" + id + ".bin.gz", false, "x"}));
  const std::vector<FolderEntry> listing = {{"b.json", true, "/d/b.json"},
                                            {"trace-x.bin.gz", true, "/d/trace-x.bin.gz"},
                                            {"trace-" + id + ".bin.gz", true, "/d/t"}};
  // The paths come from the entries themselves, in listing order, and are not rebuilt from the
  // names: the last entry gives `/d/t`.
  EXPECT_EQ(trace_file_paths(listing), (std::vector<std::filesystem::path>{"/d/trace-x.bin.gz", "/d/t"}));
}

}  // namespace
}  // namespace calmhand::desktop
