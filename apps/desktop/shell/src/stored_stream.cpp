#include "stored_stream.hpp"

#include <algorithm>

namespace calmhand::shell::detail {

namespace {

// The longest meta-block: MLEN - 1 fits in six nibbles.
constexpr std::size_t kMaxBlock = std::size_t{1} << 24;

// Bits go into bytes least significant first.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void put(std::uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
      if (used_ == 0) out_.push_back(0);
      if ((value >> i) & 1u) out_.back() = static_cast<std::uint8_t>(out_.back() | (1u << used_));
      used_ = (used_ + 1) % 8;
    }
  }
  void align() { used_ = 0; }  // the pad bits are already zero

 private:
  std::vector<std::uint8_t>& out_;
  int used_ = 0;
};

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> in) : in_(in) {}
  bool get(int bits, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < bits; ++i) {
      if (byte_ >= in_.size()) return false;
      value |= static_cast<std::uint32_t>((in_[byte_] >> bit_) & 1u) << i;
      if (++bit_ == 8) {
        bit_ = 0;
        ++byte_;
      }
    }
    return true;
  }
  // Skips to the next byte; the skipped bits must be zero.
  bool align() {
    if (bit_ == 0) return true;
    std::uint32_t pad = 0;
    return get(8 - bit_, pad) && pad == 0;
  }
  std::size_t byte() const { return byte_; }
  void skip_bytes(std::size_t n) { byte_ += n; }
  std::size_t left() const { return in_.size() - byte_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t byte_ = 0;
  int bit_ = 0;
};

}  // namespace

std::vector<std::uint8_t> brotli_store_uncompressed(ByteView data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() + data.size() / kMaxBlock * 4 + 8);
  BitWriter bits(out);
  bits.put(0, 1);  // WBITS = 16: no back references are made
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t len = std::min(kMaxBlock, data.size() - at);
    const auto m = static_cast<std::uint32_t>(len - 1);
    // The fewest nibbles: a longer form would end in a zero nibble, which
    // the format forbids.
    const int nibbles = m < (1u << 16) ? 4 : (m < (1u << 20) ? 5 : 6);
    bits.put(0, 1);                                          // ISLAST
    bits.put(static_cast<std::uint32_t>(nibbles - 4), 2);    // MNIBBLES
    bits.put(m, nibbles * 4);                                // MLEN - 1
    bits.put(1, 1);                                          // ISUNCOMPRESSED
    bits.align();
    const auto* first = reinterpret_cast<const std::uint8_t*>(data.data()) + at;
    out.insert(out.end(), first, first + len);
    at += len;
  }
  bits.put(1, 1);  // ISLAST
  bits.put(1, 1);  // ISLASTEMPTY
  return out;
}

std::optional<Bytes> brotli_read_uncompressed(std::span<const std::uint8_t> stored, std::size_t size_hint) {
  BitReader bits(stored);
  std::uint32_t v = 0;
  // WBITS: any valid window size; the large-window code is not brotli.
  if (!bits.get(1, v)) return std::nullopt;
  if (v == 1) {
    if (!bits.get(3, v)) return std::nullopt;
    if (v == 0) {
      if (!bits.get(3, v) || v == 1) return std::nullopt;
    }
  }
  Bytes out;
  out.reserve(size_hint);
  while (true) {
    std::uint32_t last = 0;
    if (!bits.get(1, last)) return std::nullopt;
    if (last) {
      std::uint32_t empty = 0;
      // A last block with data is always compressed: not this form.
      if (!bits.get(1, empty) || !empty) return std::nullopt;
      break;
    }
    std::uint32_t code = 0;
    if (!bits.get(2, code) || code == 3) return std::nullopt;  // metadata blocks are not written
    const int nibbles = static_cast<int>(code) + 4;
    std::uint32_t m = 0;
    if (!bits.get(nibbles * 4, m)) return std::nullopt;
    if (nibbles > 4 && (m >> ((nibbles - 1) * 4)) == 0) return std::nullopt;
    std::uint32_t uncompressed = 0;
    if (!bits.get(1, uncompressed) || !uncompressed) return std::nullopt;
    if (!bits.align()) return std::nullopt;
    const std::size_t len = std::size_t{m} + 1;
    if (bits.left() < len) return std::nullopt;
    const auto* first = reinterpret_cast<const std::byte*>(stored.data() + bits.byte());
    out.insert(out.end(), first, first + len);
    bits.skip_bytes(len);
  }
  // The rest of the last byte must be zero, and nothing may follow it.
  if (!bits.align() || bits.left() != 0) return std::nullopt;
  return out;
}

}  // namespace calmhand::shell::detail
