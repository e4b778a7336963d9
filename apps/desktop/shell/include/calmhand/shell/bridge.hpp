#pragma once
// The bridge between the page and the shell, as portable rules: the script
// that defines the page's global bridge object, the message envelope, the
// reply envelope and the script that delivers an event. JSON travels as
// text both ways (objects passed through an engine lose their key order).
//
// The page sees window.__CALMHAND_SHELL__ with:
//   invoke(command, args) -> Promise   resolves with the value, rejects
//                                      with the error value unchanged
//   transformCallback(fn, once) -> n   a callback number
//   unregisterListener(event, eventId) local removal, before the unlisten
//                                      command answers
// The invoke key lives only inside the script's closure, and everything the
// script calls with it is taken when the document starts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calmhand/support/result.hpp"

namespace calmhand::shell {

inline constexpr std::string_view kBridgeGlobal = "__CALMHAND_SHELL__";

// 32 bytes from the OS CSPRNG, hex; never logged.
std::string make_invoke_key();

std::string bridge_script(std::string_view invoke_key, std::string_view transport);

// For an engine that can keep the message handler in a script world of its
// own, out of reach of the page's scripts and of every other frame: the
// relay runs in that world of the top document only, holds the key, and
// posts what the page's bridge hands it over the document (with `transport`
// of that world). The page's bridge then carries no key at all and uses
// relay_transport(); nothing the page's scripts can see or replace leads to
// the key.
inline constexpr std::string_view kRelayCallEvent = "calmhand-bridge-call";
inline constexpr std::string_view kRelayReplyEvent = "calmhand-bridge-reply";
std::string bridge_relay_script(std::string_view invoke_key, std::string_view transport);
std::string relay_transport();

struct PageMessage {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string key;  // empty when the message carries none
};
// {"cmd": text, "args": object (optional), "key": text (optional)}, strict.
Result<PageMessage> parse_page_message(std::string_view text);

// {"ok":true,"value":...} or {"ok":false,"error":...} as JSON text.
std::string reply_envelope(bool ok, const nlohmann::json& value);
// The same around a value already written as JSON text, kept as it stands.
std::string reply_envelope_text(bool ok, std::string_view value_json);

// One delivery of an event to the listed callbacks of a page.
struct EventDelivery {
  std::string event;
  nlohmann::json payload;
  struct Target {
    std::uint64_t event_id = 0;
    std::uint64_t handler = 0;
  };
  std::vector<Target> targets;
};
std::string event_script(const EventDelivery& delivery);
// The delivery inside a script made by event_script; for the headless page.
Result<EventDelivery> parse_event_script(std::string_view script);

// Letters, digits, "-", "/", ":" and "_"; not empty.
bool is_valid_event_name(std::string_view name);

}  // namespace calmhand::shell
