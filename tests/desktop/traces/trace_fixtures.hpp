/*
 * Lets a test drive trace capture and delivery against a temporary folder and then read the
 * results back independently of the code under test. A test takes a context from the rig, records
 * a capture or writes a record straight to disk, and compares what the folder then holds with what
 * it expects. The store and the queue share that folder and one file seam, through which injected
 * faults and read hooks reach them, while the rig's own checks go around the seam. Time moves only
 * when a test sets the fake clock, so due times and ages can be compared exactly. Contexts point
 * back into their rig and must not be used after it is gone.
 */
#pragma once
// Shared pieces of the trace suites: a decoder of trace payloads written
// apart from the encoder, host samples, a run context, a diagnostic sink
// that keeps its lines, and a rig that wires a store, a queue, a fake
// clock, a host control and a counting flush starter together.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "calmhand/desktop/traces/trace_commands.hpp"
#include "calmhand/desktop/traces/trace_file.hpp"
#include "calmhand/desktop/traces/trace_outbox.hpp"
#include "calmhand/desktop/traces/trace_store.hpp"
#include "calmhand/platform-windows/control.hpp"
#include "calmhand/support/clock.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/support/gzip.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand::desktop::trace_testing {

// Milliseconds since the Unix epoch, equal to 2023-11-14T22:13:20Z. The upload test spells that
// date out as text, so a change here has to be carried over there.
constexpr std::uint64_t kStart = 1'700'000'000'000ULL;

struct DecodedTrace {
  std::string magic;
  std::uint32_t count = 0;
  std::uint32_t duration_ms = 0;
  std::vector<CapturedSample> samples;
};

// Needs four bytes from `at` on, since the indexing is unchecked. The lowest byte comes first: 2c
// 01 00 00 gives 0x2c + (0x01 << 8) = 300.
inline std::uint32_t le32(const Bytes& b, std::size_t at) {
  return std::to_integer<std::uint32_t>(b[at]) | std::to_integer<std::uint32_t>(b[at + 1]) << 8 |
         std::to_integer<std::uint32_t>(b[at + 2]) << 16 | std::to_integer<std::uint32_t>(b[at + 3]) << 24;
}

// Reads the payload byte by byte from the layout, not from the encoder.
inline DecodedTrace decode_trace(ByteView file) {
  DecodedTrace d;
  auto payload = gzip_decompress(file);
  EXPECT_TRUE(payload) << (payload ? "" : payload.error().text());
  // 26 bytes is the fixed head: 18 of magic, 4 of count and 4 of duration. The expectation above
  // only records a failure and lets the test run on, so this return keeps the reads below inside
  // the payload.
  if (!payload || payload->size() < 26) return d;
  d.magic.assign(reinterpret_cast<const char*>(payload->data()), 18);
  d.count = le32(*payload, 18);
  d.duration_ms = le32(*payload, 22);
  // A record takes 19 bytes: 2 of time, four floats of 4 and 1 of flags. The samples come from the
  // bytes present and not from `count`, so a test can compare the two. Two records end at 26 + 38
  // = 64, and an incomplete tail is dropped.
  for (std::size_t at = 26; at + 19 <= payload->size(); at += 19) {
    CapturedSample s;
    s.t_ms = static_cast<std::uint16_t>(std::to_integer<unsigned>((*payload)[at]) |
                                        std::to_integer<unsigned>((*payload)[at + 1]) << 8);
    // The four bytes are the float's bit pattern, so they are reinterpreted; a numeric cast would
    // turn the pattern into a large whole number.
    s.raw_x = std::bit_cast<float>(le32(*payload, at + 2));
    s.raw_y = std::bit_cast<float>(le32(*payload, at + 6));
    s.filtered_x = std::bit_cast<float>(le32(*payload, at + 10));
    s.filtered_y = std::bit_cast<float>(le32(*payload, at + 14));
    s.flags = std::to_integer<std::uint8_t>((*payload)[at + 18]);
    d.samples.push_back(s);
  }
  return d;
}

// A gzip member of any payload, for refusal tests.
inline Bytes gzip_payload(const Bytes& payload) { return *gzip_compress(payload, 255); }

// `count` is written as given and never checked against `records`, so a payload can announce 5
// samples and carry 2. The magic is neither padded nor cut, so it must be 18 characters long for
// the numbers to land at offsets 18 and 22. Each record byte is 0x11.
inline Bytes trace_payload(std::string_view magic, std::uint32_t count, std::uint32_t duration, std::size_t records) {
  Bytes p;
  for (char c : magic) p.push_back(static_cast<std::byte>(c));
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::byte>((count >> (8 * i)) & 0xff));
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::byte>((duration >> (8 * i)) & 0xff));
  p.resize(p.size() + 19 * records, std::byte{0x11});
  return p;
}

// The filtered point differs from the raw one by +0.5 in x and -0.5 in y, so swapped fields show
// up. The defaults give 100.25 to 100.75 and 200.5 to 200.0, values a float holds exactly.
inline host::TraceSample host_sample(std::uint64_t t_ms, double x = 100.25, double y = 200.5, std::uint8_t flags = 0) {
  return host::TraceSample{t_ms, x, y, x + 0.5, y - 0.5, flags};
}

inline HealthEventContext run_context() {
  return make_health_event_context(*Uuid::parse("f47ac10b-58cc-4372-a567-0e02b2c3d479"), "0.4.4",
                                   "10.0.22631.4460 x86_64", "steady_smoother",
                                   "sha256:cfeb2b337ae57db48cc27a1b6a0de12ffae8646dc4d6aaabef59997a4e0deb6a", kStart);
}

class DiagLines {
 public:
  DiagSink sink() {
    // The sink holds a bare pointer to this object, which therefore has to outlive every copy of
    // the sink. The lock lets another thread report while a test reads the lines.
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    // Copied while the lock is held, so the caller can walk the result while more lines arrive.
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Passes every call to the real files; a read of `watched` first runs `on_read`.
class ReadHookFiles final : public Files {
 public:
  std::filesystem::path watched;
  std::function<void()> on_read;

  Result<Bytes> read(const std::filesystem::path& p) override {
    if (p == watched && on_read) {
      // The hook is moved out and the member cleared before the call, so it fires once and a read
      // of the same file inside the hook does not start it again. The real read follows the hook
      // and sees whatever the hook did to the file.
      auto hook = std::move(on_read);
      on_read = nullptr;
      hook();
    }
    return inner().read(p);
  }
  Result<void> write(const std::filesystem::path& p, ByteView b) override { return inner().write(p, b); }
  Result<void> append(const std::filesystem::path& p, ByteView b) override { return inner().append(p, b); }
  Result<void> create_folders(const std::filesystem::path& p) override { return inner().create_folders(p); }
  Result<std::vector<FolderEntry>> list(const std::filesystem::path& p) override { return inner().list(p); }
  Result<void> remove_file(const std::filesystem::path& p) override { return inner().remove_file(p); }
  Result<void> replace(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return inner().replace(a, b);
  }
  Result<void> flush_folder(const std::filesystem::path& p) override { return inner().flush_folder(p); }
  Result<FileInfo> info(const std::filesystem::path& p) override { return inner().info(p); }
  Result<void> write_durably(const std::filesystem::path& p, ByteView b) override {
    return inner().write_durably(p, b);
  }

 private:
  static Files& inner() { return real_files(); }
};

// Ids for tests that sort by name: the first octet is `n`, so a larger `n` gives a later name. The
// second is cut to eight bits, for example 50 * 7 = 350 becomes 94. Octets 6 and 8 carry the
// version 4 and variant marks of a UUID.
inline Uuid id_n(std::uint8_t n) {
  Uuid::Octets o{};
  o[0] = n;
  o[1] = static_cast<std::uint8_t>(n * 7);
  o[6] = 0x40;
  o[8] = 0x80;
  o[15] = n;
  return Uuid(o);
}

// A record as a queued trace would have it.
inline TraceDeliveryRecord record_for(const Uuid& id, std::uint64_t created, TraceDeliveryState state,
                                      std::uint32_t attempts = 0, std::uint64_t due = 0) {
  // Only the record is made, no trace file. A pending one given to a delivery pass would count as
  // a trace whose file is gone.
  TraceDeliveryRecord r;
  r.context = run_context();
  r.trace_id = id;
  r.delete_token = "0123456789abcdef0123456789abcdef";
  r.started_at_ms = kStart;
  r.ended_at_ms = kStart + 3250;
  r.duration_ms = 3250;
  r.sample_count = 2;
  r.byte_size = 0;
  r.sha256 = std::string(64, '0');
  r.created_at_ms = created;
  r.attempt_count = attempts;
  r.next_attempt_ms = due;
  r.state = state;
  return r;
}

// A store, a queue, a host control, a fake clock and a counting flush
// starter on one temporary folder, all file work through a fault seam.
struct TraceRig {
  // Members are destroyed in reverse order, so the rig lets go of the queue and the store before
  // the file seam they work through and the folder go away.
  test::TempDir dir;
  FaultInjectingFiles files;
  FakeClock clock{kStart};
  host::HostControl control;
  DiagLines diag;
  std::shared_ptr<SharedTraceStore> store;
  std::shared_ptr<TraceOutbox> queue;
  std::atomic<int> flushes{0};
  bool run_context_poisoned = false;

  // `inner` sits beneath the fault seam and has to outlive the rig. The flush tests pass their
  // read hook here, so an injected fault is decided before the hook is reached.
  explicit TraceRig(Files& inner = real_files()) : files(inner) {
    TraceStore s;
    s.files = &files;
    s.traces_dir = dir.path();
    store = std::make_shared<SharedTraceStore>(std::move(s));
    queue = std::make_shared<TraceOutbox>(files, dir.path());
  }

  // Each call builds a new context over the same store and queue. The clock and the control are
  // borrowed and the callbacks capture `this`, so the rig must stay at its address. The poison
  // flag is read when the callback runs, so a test may set it after taking the context.
  TraceCommandContext context() {
    TraceCommandContext c;
    c.store = store;
    c.queue = queue;
    c.copy_run_context = [this]() -> std::optional<HealthEventContext> {
      if (run_context_poisoned) return std::nullopt;
      return run_context();
    };
    c.control = &control;
    c.clock = &clock;
    c.diag = diag.sink();
    c.start_trace_flush = [this] { ++flushes; };
    return c;
  }

  // Records a capture of `samples` samples 10 ms apart and stops it after `length_ms`.
  TraceAnswer record(std::size_t samples, std::uint64_t length_ms = 3250) {
    auto ctx = context();
    // Taken before the start so that sample times and the stop time share one origin. The clock
    // stands still while samples are pumped: three samples lie at 0, 10 and 20 ms, then the clock
    // jumps to 3250.
    const std::uint64_t start = clock.unix_ms();
    auto started = start_trace(ctx);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    for (std::size_t i = 0; i < samples; ++i) pump_trace_sample(ctx, host_sample(start + 10 * i, 10.0 + static_cast<double>(i), 20.0));
    clock.set_unix_ms(start + length_ms);
    return stop_trace(ctx);
  }

  std::string record_text(const Uuid& id) const {
    return dir.read("trace-" + id.to_string() + ".delivery.json");
  }
  TraceDeliveryRecord on_disk(const Uuid& id) const {
    auto r = parse_trace_delivery_record(record_text(id));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    // An unreadable record has already failed the test above; the default record lets the
    // remaining checks run without touching an error as a value.
    return r ? *r : TraceDeliveryRecord{};
  }
  bool has_record(const Uuid& id) const { return dir.exists("trace-" + id.to_string() + ".delivery.json"); }
  bool has_trace(const Uuid& id) const { return dir.exists("trace-" + id.to_string() + ".bin.gz"); }
  void put(const TraceDeliveryRecord& r) const {
    // Writes through the real files, so setting up a record neither uses up nor triggers an
    // injected fault, and the queue's pending flag stays as it was.
    ASSERT_TRUE(write_trace_delivery_record(real_files(), delivery_record_path(dir.path(), r.trace_id), r));
  }
};

}  // namespace calmhand::desktop::trace_testing
