// The health records as stored and sent: context, events, metrics, the
// outbox record and the crash marker text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "calmhand/desktop/health/health_context.hpp"
#include "calmhand/desktop/health/health_event.hpp"
#include "calmhand/desktop/health/health_metrics.hpp"
#include "calmhand/desktop/local_state/crash_marker.hpp"
#include "calmhand/desktop/outbox/outbox.hpp"
#include "calmhand/support/json.hpp"

namespace calmhand::desktop {
namespace {

using ::testing::HasSubstr;

// Takes the parse result without checking it, so it is for literals known to be valid. Malformed
// ids are tested through the readers instead.
Uuid id(std::string_view text) { return *Uuid::parse(text); }

const char* const kEventId = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
const char* const kSessionId = "f47ac10b-58cc-4372-a567-0e02b2c3d479";
// The hash of the default settings, which the ConfigHash test recomputes. Changing a hashed
// default, or the text that is hashed, means changing this constant too.
const char* const kDefaultHash = "sha256:cfeb2b337ae57db48cc27a1b6a0de12ffae8646dc4d6aaabef59997a4e0deb6a";

// The values here are spelled out again in context_values_json, so the two must change together.
// Engine version, platform and consent version are not passed in; make_health_event_context
// supplies them. The start time lies 5 ms past a full second, which makes the fraction .005 appear
// in the golden texts.
HealthEventContext sample_context() {
  return make_health_event_context(id(kSessionId), "0.4.4", "10.0.22631.4460 x86_64", "steady_smoother", kDefaultHash,
                                   1'700'000'000'005ULL);
}

// Nine counts for eight bounds: a histogram has one bucket more than it has bounds.
const std::string kZeroHistogram =
    R"({"bounds":[125,250,500,1000,2000,5000,10000,20000],"counts":[0,0,0,0,0,0,0,0,0]})";

// The metrics text for a session in which nothing was counted. Counters are 0, while times and
// means without a value are null. Golden tests compare whole strings, so key order and spacing
// matter here. The parentheses around the crash choice are needed because + binds tighter than the
// conditional operator.
std::string zero_metrics_json(bool crash) {
  return R"({"enabledMs":0,"helpingMs":0,"timeToHelpingMs":null,"framesOver5ms":0,"inputIntervalUs":)" +
         kZeroHistogram + R"(,"processingUs":)" + kZeroHistogram + R"(,"echoUs":)" + kZeroHistogram +
         R"(,"verdictTransitions":0,"degradeEvents":0,"crash":)" + (crash ? "true" : "false") +
         R"(,"injectsIssued":0,"echoesSeen":0,"echoMismatches":0,"echoStarvations":0,"suspensions":0,)"
         R"("sendInputFailures":0,"queueHighWater":0,"droppedObservations":0,"injectQueueHighWater":0,)"
         R"("injectQueueDrops":0,"sendInputSuspensions":0,"sendInputLastError":0,"userPauseCount":0,)"
         R"("timeToFirstPauseMs":null,"precisionHoldCount":0,"precisionHoldMs":0,"presetSwitchCount":0,)"
         R"("provenSamples":0,"meanSteadinessPct":null,"meanIntentGain":null})";
}

// Yields the shared members without braces and without the session id, because an event puts its
// kind between that id and these values while a bare context does not. An empty ended_at leaves
// the key out altogether instead of writing null.
std::string context_values_json(std::string_view ended_at) {
  std::string text = std::string(R"("appVersion":"0.4.4","engineVersion":"stabilizer-core-v1","platform":"windows",)") +
                     R"("osBuild":"10.0.22631.4460 x86_64","effectivePreset":"steady_smoother",)" +
                     R"("effectiveConfigHash":")" + kDefaultHash + R"(","startedAt":"2023-11-14T22:13:20.005Z",)";
  if (!ended_at.empty()) text += R"("endedAt":")" + std::string(ended_at) + R"(",)";
  return text + R"("consentVersion":"coordinate-free-health-v1")";
}

TEST(HealthContext, Rfc3339Texts) {
  // The fraction loses its trailing zeros: 5 ms gives .005, 500 gives .5, 250 gives .25 and a full
  // second has none. 2000 is a leap year although it is divisible by 100. The last millisecond of
  // year 9999 is still written out; one more, or the largest 64-bit value, gives the text of time
  // zero.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'700'000'000'005ULL, "2023-11-14T22:13:20.005Z"},
      {1'700'000'000'500ULL, "2023-11-14T22:13:20.5Z"},
      {1'700'000'000'250ULL, "2023-11-14T22:13:20.25Z"},
      {1'700'000'000'000ULL, "2023-11-14T22:13:20Z"},
      {951'782'400'000ULL, "2000-02-29T00:00:00Z"},
      {253'402'300'799'999ULL, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000ULL, "1970-01-01T00:00:00Z"},
      {UINT64_MAX, "1970-01-01T00:00:00Z"},
  };
  for (auto [ms, text] : cases) EXPECT_EQ(format_rfc3339_ms(ms), text) << ms;
}

TEST(HealthContext, ConfigHashOfDefaultsAndKeyOrder) {
  HashedSettings defaults;
  // The hash is taken over this text, so key order and the absence of spaces are part of the
  // contract. Keys are in alphabetical order.
  EXPECT_EQ(hashed_settings_text(defaults),
            R"({"enabled":true,"precision_key_code":18,"preset":"steady_smoother","schema_version":2})");
  EXPECT_EQ(hashed_settings_text(defaults).size(), 86u);
  EXPECT_EQ(effective_config_hash(defaults), kDefaultHash);
  // Ties the two sets of defaults together: a default host configuration must reduce to the same
  // hashed settings as a default HashedSettings.
  EXPECT_EQ(effective_config_hash(hashed_settings_of(host::HostConfig{})), kDefaultHash);
  HashedSettings other_key = defaults;
  // Moves the key code from 18 to 17, to show that this field really takes part in the hash.
  other_key.precision_key_code = 17;
  EXPECT_NE(effective_config_hash(other_key), kDefaultHash);
}

TEST(HealthContext, OsBuildForms) {
  OsVersion v{10, 0, 22631};
  std::uint32_t ubr = 4460;
  // Detail drops off with what is known: without the fourth number the text ends after 22631, and
  // without a version a fixed "windows" stands in for the numbers.
  EXPECT_EQ(format_os_build(&v, &ubr), "10.0.22631.4460 x86_64");
  EXPECT_EQ(format_os_build(&v, nullptr), "10.0.22631 x86_64");
  EXPECT_EQ(format_os_build(nullptr, nullptr), "windows x86_64");
}

TEST(HealthContext, RoundTripKeepsAwkwardTexts) {
  HealthEventContext c = sample_context();
  // Quotes and a backslash need escaping, and the accented letter and check mark take several
  // bytes in UTF-8. The next text adds control characters, which JSON does not allow unescaped in
  // a string.
  c.app_version = "0.4.4 \"beta\" \\ näive ✓";
  c.os_build = "line\nbreak\t";
  std::string out;
  {
    // The inner scope matters: the writer closes its object when it is destroyed, so the text is
    // complete JSON only after the block ends.
    json::ObjectWriter w(out);
    ASSERT_TRUE(write_context_field(w, c));
  }
  auto node = json::parse_strict(out);
  ASSERT_TRUE(node);
  auto back = read_health_event_context(*node->find("context"));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);
}

TEST(HealthContext, ReadErrors) {
  const std::string full = R"({"clientSessionId":")" + std::string(kSessionId) + R"(",)" + context_values_json("") + "}";
  // Proves that the unedited text is accepted, so the failures below come from the edits and not
  // from the base.
  ASSERT_TRUE(read_health_event_context(full));
  // An extra key, whatever it holds, is skipped.
  auto extra = full;
  // The skipped value contains a null and a key given twice. A repeated key is an error among the
  // context's own fields, but not inside something that is ignored.
  extra.insert(1, R"("extra":{"a":[1,{"b":null}],"a":2},)");
  EXPECT_TRUE(read_health_event_context(extra));

  auto without = [&](std::string_view key) {
    auto node = *json::parse_value(full);
    node.erase(std::string(key));
    return json::dump(node);
  };
  struct Case {
    std::string input;
    std::string error;
  };
  // With two fields gone the error must name appVersion, the earlier of the two in the written
  // order.
  auto no_app_no_consent = *json::parse_value(full);
  no_app_no_consent.erase("appVersion");
  no_app_no_consent.erase("consentVersion");
  // The short inputs lack most fields, yet a repeated key, a malformed id or a wrong type is
  // expected in the message. Such faults are reported as they are met, ahead of the check for
  // missing fields.
  const Case cases[] = {
      {without("startedAt"), "missing field `startedAt`"},
      {json::dump(no_app_no_consent), "missing field `appVersion`"},
      {R"({"platform":"a","platform":"b"})", "duplicate field `platform`"},
      {"[]", "expected struct HealthEventContext"},
      {R"({"clientSessionId":"not-a-uuid"})", "UUID parsing failed: "},
      {R"({"platform":5})", "invalid type: integer `5`"},
      {R"({"platform":)", ""},
  };
  for (const auto& c : cases) {
    auto r = read_health_event_context(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.input;
  }
}

TEST(HealthEventGolden, StartupSessionEndAndCrashRecovery) {
  const HealthEventContext context = sample_context();
  const auto zero = build_health_metrics(HealthCounters{}, TimingBlock{});
  // Ends inside the eventKind string, so each case below continues with its kind's name and the
  // closing quote.
  const std::string head = R"({"schemaVersion":1,"clientEventId":")" + std::string(kEventId) +
                           R"(","clientSessionId":")" + kSessionId + R"(","eventKind":")";

  // A startup event has neither an end time nor a failure class, and both keys must be absent from
  // the text.
  auto startup = build_health_event(context, EventKind::startup, id(kEventId), std::nullopt, zero, std::nullopt);
  EXPECT_EQ(health_event_json(startup),
            head + R"(startup",)" + context_values_json("") + R"(,"metrics":)" + zero_metrics_json(false) + "}");

  // 360 seconds after the start second 22:13:20 gives 22:19:20, and the full second is written
  // without a fraction.
  auto end = build_health_event(context, EventKind::session_end, id(kEventId), 1'700'000'360'000ULL, zero,
                                std::nullopt);
  EXPECT_EQ(health_event_json(end), head + R"(session_end",)" + context_values_json("2023-11-14T22:19:20Z") +
                                        R"(,"metrics":)" + zero_metrics_json(false) + "}");

  ActiveSessionMarker marker{context, id(kEventId), 1'700'000'000'005ULL};
  // The event id comes from the marker and is not made anew, so recovering the same marker twice
  // gives the same id. The end time is the moment of recovery, 999 seconds after 22:13:20, hence
  // 22:29:59. Counters are zero, as the marker holds none, but the crash flag is set.
  auto crash = crash_recovery_event(marker, 1'700'000'999'000ULL);
  EXPECT_EQ(health_event_json(crash), head + R"(crash_recovery",)" + context_values_json("2023-11-14T22:29:59Z") +
                                          R"(,"failureClass":"unclean_shutdown","metrics":)" +
                                          zero_metrics_json(true) + "}");
}

TEST(HealthEvent, RetentionByKind) {
  // Failures and crash recovery are critical, which puts them behind normal records when the
  // outbox has to delete something.
  const std::pair<EventKind, Retention> cases[] = {
      {EventKind::startup, Retention::normal},           {EventKind::helping, Retention::normal},
      {EventKind::arming_failure, Retention::critical},  {EventKind::post_arm_loss, Retention::critical},
      {EventKind::session_end, Retention::normal},       {EventKind::crash_recovery, Retention::critical},
  };
  for (auto [kind, retention] : cases) EXPECT_EQ(retention_for(kind), retention) << event_kind_name(kind);
}

TEST(HealthEvent, ReadRules) {
  const auto zero = build_health_metrics(HealthCounters{}, TimingBlock{});
  // Starts with both optional texts filled in, so the edits that null or erase them have something
  // to take away.
  auto event = build_health_event(sample_context(), EventKind::crash_recovery, id(kEventId), 5, zero,
                                  std::string("unclean_shutdown"));
  const auto text = health_event_json(event);
  auto back = read_health_event(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, event);

  // Applies one change to a fresh parse of the good text, which keeps the cases independent of
  // each other.
  auto edited = [&](auto&& change) {
    auto node = *json::parse_value(text);
    change(node);
    return json::dump(node);
  };
  // null optional texts are absent, and writing again leaves them out.
  auto nulls = read_health_event(edited([](auto& n) {
    n["endedAt"] = nullptr;
    n["failureClass"] = nullptr;
  }));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->ended_at);
  EXPECT_EQ(health_event_json(*nulls).find("endedAt"), std::string::npos);
  // Leaving the two keys out is as acceptable as setting them to null.
  EXPECT_TRUE(read_health_event(edited([](auto& n) {
    n.erase("endedAt");
    n.erase("failureClass");
  })));
  // A version other than 1 is read and kept as it stands; the reader does not turn it down.
  // Numbers outside 0 to 255 are refused, as the failures below show with 256 and -1.
  auto v2 = read_health_event(edited([](auto& n) { n["schemaVersion"] = 2; }));
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->schema_version, 2);
  EXPECT_TRUE(read_health_event(edited([](auto& n) { n["zzz"] = nlohmann::json::array({1, 2}); })));

  struct Case {
    std::string input;
    std::string error;
  };
  // Kind names are case-sensitive, so "Startup" is unknown, and trace_capture is not a kind this
  // reader takes. The repeated osBuild is reported even though the other fields are missing.
  const Case failures[] = {
      {edited([](auto& n) { n.erase("metrics"); }), "missing field `metrics`"},
      {edited([](auto& n) { n["eventKind"] = "Startup"; }), "unknown variant `Startup`"},
      {edited([](auto& n) { n["eventKind"] = "trace_capture"; }), "unknown variant `trace_capture`"},
      {edited([](auto& n) { n["schemaVersion"] = 256; }), "invalid value"},
      {edited([](auto& n) { n["schemaVersion"] = -1; }), "invalid value"},
      {edited([](auto& n) { n["clientEventId"] = "xyz"; }), "UUID parsing failed: "},
      {R"({"osBuild":"a","osBuild":"a"})", "duplicate field `osBuild`"},
      {"true", "expected struct HealthEventV1"},
  };
  for (const auto& c : failures) {
    auto r = read_health_event(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.input;
  }
}

TEST(HealthMetrics, MeansRoundAndClamp) {
  HealthCounters c;
  c.steadiness_count = 2;
  // 174.5 / 2 is 87.25, kept to one decimal. It is exact in binary, so this is a true tie:
  // rounding half to even would give 87.2, not 87.3.
  c.steadiness_sum = 174.5;  // 87.25 rounds half away from zero
  c.intent_gain_count = 2;
  // 0.125 / 2 is 0.0625, another exact tie, this time kept to three decimals and rounded up to
  // 0.063.
  c.intent_gain_sum = 0.125;
  auto m = build_health_metrics(c, TimingBlock{});
  EXPECT_EQ(m.mean_steadiness_pct, 87.3);
  EXPECT_EQ(m.mean_intent_gain, 0.063);
  EXPECT_EQ(m.proven_samples, 2u);

  c.steadiness_count = 1;
  c.steadiness_sum = 100.0;
  c.intent_gain_count = 1;
  // One sample of 9.0 has a mean of 9.0, which is cut to the upper bound of 4.0.
  c.intent_gain_sum = 9.0;
  m = build_health_metrics(c, TimingBlock{});
  EXPECT_EQ(m.mean_intent_gain, 4.0);
  std::string out;
  {
    json::ObjectWriter w(out);
    ASSERT_TRUE(write_health_metrics(w, m));
  }
  // Whole-number means keep their decimal point, 100.0 and 4.0, while the sample count is written
  // as a plain integer. Reading is more lenient and takes 1 as a gain.
  EXPECT_THAT(out, HasSubstr(R"("provenSamples":1,"meanSteadinessPct":100.0,"meanIntentGain":4.0})"));
}

TEST(HealthMetrics, LiveValuesGolden) {
  // Apart from two counters set to 1, the scalar values here and in the timing block all differ,
  // so a value written under the wrong key shows up in the golden text.
  HealthCounters c;
  c.time_to_helping_ms = 1500;
  c.time_to_first_pause_ms = 99;
  c.enabled_ms = 10;
  c.helping_ms = 9;
  c.verdict_transitions = 3;
  c.degrade_events = 1;
  c.injects_issued = 7;
  c.echoes_seen = 6;
  c.echo_mismatches = 2;
  c.echo_starvations = 1;
  c.suspensions = 4;
  c.send_input_failures = 5;
  c.send_input_suspensions = 8;
  c.user_pause_count = 11;
  c.precision_hold_count = 12;
  c.precision_hold_ms = 13;
  c.preset_switch_count = 14;
  c.send_input_last_error = 1450;
  TimingBlock t;
  // Rising counts reveal a reversed or shifted copy. The other two histograms stay at zero, so a
  // mix-up between the three shows as well.
  t.input_interval_us.counts = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  t.frames_over_5ms = 21;
  t.dropped_observations = 22;
  t.inject_queue_drops = 23;
  t.queue_high_water = 24;
  t.inject_queue_high_water = 25;
  std::string out;
  {
    json::ObjectWriter w(out);
    ASSERT_TRUE(write_health_metrics(w, build_health_metrics(c, t)));
  }
  // The keys interleave values from both inputs, for example framesOver5ms from the timing block
  // between counters. Both means are null because no samples were added, although other counters
  // are set.
  EXPECT_EQ(out, R"({"metrics":{"enabledMs":10,"helpingMs":9,"timeToHelpingMs":1500,"framesOver5ms":21,)"
                 R"("inputIntervalUs":{"bounds":[125,250,500,1000,2000,5000,10000,20000],"counts":[1,2,3,4,5,6,7,8,9]},)"
                 R"("processingUs":)" + kZeroHistogram + R"(,"echoUs":)" + kZeroHistogram +
                     R"(,"verdictTransitions":3,"degradeEvents":1,"crash":false,"injectsIssued":7,"echoesSeen":6,)"
                     R"("echoMismatches":2,"echoStarvations":1,"suspensions":4,"sendInputFailures":5,)"
                     R"("queueHighWater":24,"droppedObservations":22,"injectQueueHighWater":25,"injectQueueDrops":23,)"
                     R"("sendInputSuspensions":8,"sendInputLastError":1450,"userPauseCount":11,"timeToFirstPauseMs":99,)"
                     R"("precisionHoldCount":12,"precisionHoldMs":13,"presetSwitchCount":14,"provenSamples":0,)"
                     R"("meanSteadinessPct":null,"meanIntentGain":null}})");
}

TEST(HealthMetrics, TimingBlockOfAHostStatus) {
  host::HostSnapshot s;
  // Falling counts, unlike the rising ones above, with small distinct scalars below, so each field
  // can be followed through timing_block_of into the metrics.
  s.echo_us.counts = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  s.frames_over_5ms = 3;
  s.queue_high_water = 4;
  s.inject_queue_high_water = 5;
  s.dropped_observations = 6;
  s.inject_queue_drops = 7;
  const auto m = build_health_metrics(HealthCounters{}, timing_block_of(s));
  EXPECT_EQ(m.echo_us.counts, (std::vector<std::uint64_t>{9, 8, 7, 6, 5, 4, 3, 2, 1}));
  // The test sets counts alone; the bounds must still arrive, as the snapshot's histogram brings
  // its own.
  EXPECT_EQ(m.echo_us.bounds, (std::vector<std::uint64_t>{125, 250, 500, 1000, 2000, 5000, 10000, 20000}));
  EXPECT_EQ(m.frames_over_5ms, 3u);
  EXPECT_EQ(m.queue_high_water, 4u);
  EXPECT_EQ(m.inject_queue_high_water, 5u);
  EXPECT_EQ(m.dropped_observations, 6u);
  EXPECT_EQ(m.inject_queue_drops, 7u);
}

TEST(HealthMetrics, ReadRules) {
  const std::string full = zero_metrics_json(false);
  auto edited = [&](auto&& change) {
    auto node = *json::parse_value(full);
    change(node);
    return json::dump(node);
  };
  // Joins parsing and field checks into one result, so a case may fail in either step and still be
  // checked through the same error text.
  auto read = [](const std::string& text) -> Result<HealthMetricsV1> {
    auto node = json::parse_strict(text);
    if (!node) return fail(node.error());
    return read_health_metrics(*node);
  };
  ASSERT_TRUE(read(full));
  auto no_time = read(edited([](auto& n) { n.erase("timeToHelpingMs"); }));
  ASSERT_TRUE(no_time);
  EXPECT_FALSE(no_time->time_to_helping_ms);
  // These ten fields may be missing: counters then read as 0 and optional values as absent. Others
  // are required, as the missing crash field in the failures below shows.
  auto trimmed = read(edited([](auto& n) {
    for (const char* key : {"sendInputSuspensions", "sendInputLastError", "userPauseCount", "timeToFirstPauseMs",
                            "precisionHoldCount", "precisionHoldMs", "presetSwitchCount", "provenSamples",
                            "meanSteadinessPct", "meanIntentGain"})
      n.erase(key);
  }));
  ASSERT_TRUE(trimmed) << trimmed.error().text();
  EXPECT_EQ(trimmed->user_pause_count, 0u);
  EXPECT_FALSE(trimmed->mean_intent_gain);
  // An integer is accepted where a fraction is usual, and becomes 1.0.
  auto gain = read(edited([](auto& n) { n["meanIntentGain"] = 1; }));
  ASSERT_TRUE(gain);
  EXPECT_EQ(gain->mean_intent_gain, 1.0);

  // Histogram lengths are not checked and survive a round trip unchanged.
  auto odd = read(edited([](auto& n) { n["echoUs"] = {{"bounds", {1, 2, 3}}, {"counts", {4, 5, 6, 7}}}; }));
  ASSERT_TRUE(odd);
  std::string out;
  {
    json::ObjectWriter w(out);
    ASSERT_TRUE(write_histogram_field(w, "echoUs", odd->echo_us));
  }
  EXPECT_EQ(out, R"({"echoUs":{"bounds":[1,2,3],"counts":[4,5,6,7]}})");

  struct Case {
    std::string input;
    std::string error;
  };
  // 4294967296 is 2^32, one too many for queueHighWater, and a negative time is refused too. An
  // error inside a histogram names the inner field, counts, while a value that is no object at all
  // names the expected struct.
  const Case failures[] = {
      {edited([](auto& n) { n.erase("crash"); }), "missing field `crash`"},
      {edited([](auto& n) { n["queueHighWater"] = 4294967296ULL; }), "invalid value"},
      {edited([](auto& n) { n["enabledMs"] = -1; }), "invalid value"},
      {edited([](auto& n) { n["echoUs"] = nlohmann::json::object({{"bounds", nlohmann::json::array()}}); }),
       "missing field `counts`"},
      {edited([](auto& n) { n["echoUs"] = 3; }), "expected struct HistogramV1"},
      {R"({"crash":true,"crash":true})", "duplicate field `crash`"},
  };
  for (const auto& c : failures) {
    auto r = read(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.input;
  }
}

TEST(OutboxRecordJson, GoldenAndStrictRead) {
  const auto zero = build_health_metrics(HealthCounters{}, TimingBlock{});
  // The numbers are creation time, attempt count and next attempt, in that order. Critical is set
  // by hand here, although a startup event would get normal from retention_for: a record stores
  // its own retention.
  OutboxRecord record{build_health_event(sample_context(), EventKind::startup, id(kEventId), std::nullopt, zero,
                                         std::nullopt),
                      1000, 0, 1000, Retention::critical};
  const auto text = outbox_record_json(record);
  // The event sits inside the record exactly as health_event_json writes it. The record's own keys
  // use underscores, unlike the event's.
  EXPECT_EQ(text, R"({"event":)" + health_event_json(record.event) +
                      R"(,"created_at_ms":1000,"attempt_count":0,"next_attempt_ms":1000,"retention":"critical"})");
  auto back = parse_outbox_record(" \t\r\n" + text + "\n ");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, record);
  // Only JSON white space around the value: a byte-order mark is not.
  EXPECT_FALSE(parse_outbox_record("\xEF\xBB\xBF" + text));
  // Anything but white space after the closing brace is refused, so a valid record with leftover
  // bytes behind it does not pass.
  EXPECT_FALSE(parse_outbox_record(text + "x"));
}

TEST(RetentionField, WritesInsideAnOpenObjectOnly) {
  std::string out;
  json::ObjectWriter first(out);
  ASSERT_TRUE(write_retention_field(first, Retention::critical));
  // The writer does not look for repeated keys; refusing them is the reader's job.
  ASSERT_TRUE(write_retention_field(first, Retention::normal));
  first.close();
  EXPECT_EQ(out, R"({"retention":"critical","retention":"normal"})");
  // After close the object has its final brace. A further field would land behind it and spoil the
  // text, so the call must fail and leave the output untouched.
  EXPECT_FALSE(write_retention_field(first, Retention::normal));
  EXPECT_EQ(out, R"({"retention":"critical","retention":"normal"})");

  Retention r = Retention::normal;
  // The value comes back through the second argument, and the returned result says just whether it
  // worked. Starting from normal proves that the read changed it.
  EXPECT_TRUE(read_retention(*json::parse_strict(R"("critical")"), r));
  EXPECT_EQ(r, Retention::critical);
  // Names are matched by case, and the error lists the accepted ones. A number is refused as well.
  auto bad = read_retention(*json::parse_strict(R"("Critical")"), r);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("unknown variant `Critical`, expected one of `normal`, `critical`"));
  EXPECT_FALSE(read_retention(*json::parse_strict("1"), r));
}

TEST(CrashMarkerJson, Golden) {
  ActiveSessionMarker marker{sample_context(), id(kEventId), 1'700'000'000'005ULL};
  // The context carries no endedAt, because the marker is written for a session still under way.
  // The same start instant appears twice, as text inside the context and as plain milliseconds
  // after it. recovery_event_id is the id that crash_recovery_event later gives its event.
  EXPECT_EQ(crash_marker_json(marker), R"({"context":{"clientSessionId":")" + std::string(kSessionId) + R"(",)" +
                                           context_values_json("") + R"(},"recovery_event_id":")" + kEventId +
                                           R"(","started_at_ms":1700000000005})");
}

}  // namespace
}  // namespace calmhand::desktop
