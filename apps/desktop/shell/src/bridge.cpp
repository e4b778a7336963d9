#include "calmhand/shell/bridge.hpp"

#include <array>
#include <cstddef>

#include "calmhand/support/json.hpp"
#include "calmhand/support/uuid.hpp"

namespace calmhand::shell {

std::string make_invoke_key() {
  std::array<std::byte, 32> bytes{};
  random_bytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(64);
  for (std::byte b : bytes) {
    const auto v = std::to_integer<unsigned>(b);
    key.push_back(kHex[v >> 4]);
    key.push_back(kHex[v & 15]);
  }
  return key;
}

std::string bridge_script(std::string_view invoke_key, std::string_view transport) {
  std::string key_literal;
  json::append_string(key_literal, invoke_key);
  std::string script;
  script.append("(function () {\n");
  script.append("  'use strict';\n");
  script.append("  if (Object.prototype.hasOwnProperty.call(window, '").append(kBridgeGlobal).append("')) return;\n");
  script.append("  const key = ").append(key_literal).append(";\n");
  script.append("  const send = ").append(transport).append(";\n");
  // Taken now, before any script of the page runs: a page that replaces
  // JSON's functions later never sees a message with the key in it. The
  // message has no prototype, so no toJSON a page adds is ever asked.
  script.append(R"JS(  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const bare = Object.create;
  const callbacks = new Map();
  const listeners = new Map();
  let nextCallback = 1;
  function transformCallback(fn, once) {
    const id = nextCallback++;
    callbacks.set(id, function (value) {
      if (once) callbacks.delete(id);
      return fn(value);
    });
    return id;
  }
  function invoke(cmd, args) {
    const named = args === undefined || args === null ? {} : args;
    const message = bare(null);
    message.cmd = String(cmd);
    message.args = named;
    message.key = key;
    const text = stringify(message);
    return Promise.resolve(send(text)).then(function (replyText) {
      const reply = parse(replyText);
      if (!reply.ok) throw reply.error;
      if (cmd === 'plugin:event|listen') {
        let byId = listeners.get(named.event);
        if (!byId) { byId = new Map(); listeners.set(named.event, byId); }
        byId.set(reply.value, named.handler);
      }
      return reply.value;
    });
  }
  function unregisterListener(event, eventId) {
    const byId = listeners.get(event);
    if (!byId) return;
    const handler = byId.get(eventId);
    byId.delete(eventId);
    if (handler !== undefined) callbacks.delete(handler);
  }
  function deliver(text) {
    const d = parse(text);
    for (const t of d.targets) {
      const cb = callbacks.get(t.handler);
      if (!cb) continue;
      try { cb({ event: d.event, id: t.eventId, payload: d.payload }); } catch (e) { console.error(e); }
    }
  }
)JS");
  script.append("  Object.defineProperty(window, '").append(kBridgeGlobal).append("', {\n");
  script.append(R"JS(    value: Object.freeze({ invoke: invoke, transformCallback: transformCallback,
                           unregisterListener: unregisterListener, __deliver: deliver }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS");
  return script;
}

std::string bridge_relay_script(std::string_view invoke_key, std::string_view transport) {
  std::string key_literal;
  json::append_string(key_literal, invoke_key);
  std::string script;
  script.append("(function () {\n");
  script.append("  'use strict';\n");
  script.append("  const key = ").append(key_literal).append(";\n");
  script.append("  const send = ").append(transport).append(";\n");
  script.append("  const callEvent = '").append(kRelayCallEvent).append("';\n");
  script.append("  const replyEvent = '").append(kRelayReplyEvent).append("';\n");
  script.append(R"JS(  function answer(id, replyText) {
    document.dispatchEvent(new CustomEvent(replyEvent, { detail: JSON.stringify({ id: id, reply: replyText }) }));
  }
  document.addEventListener(callEvent, function (event) {
    let request;
    let message;
    try {
      request = JSON.parse(event.detail);
      message = JSON.parse(request.message);
    } catch (e) {
      return;
    }
    if (!request || typeof request.id !== 'number' || !message || typeof message !== 'object') return;
    message.key = key;
    Promise.resolve(send(JSON.stringify(message))).then(function (replyText) {
      answer(request.id, String(replyText));
    }, function (error) {
      answer(request.id, JSON.stringify({ ok: false, error: String(error) }));
    });
  });
})();
)JS");
  return script;
}

std::string relay_transport() {
  std::string script;
  script.append("(function () {\n");
  script.append("  const callEvent = '").append(kRelayCallEvent).append("';\n");
  script.append("  const replyEvent = '").append(kRelayReplyEvent).append("';\n");
  script.append(R"JS(  const doc = document;
  const call = Function.prototype.call;
  const listen = call.bind(EventTarget.prototype.addEventListener);
  const dispatch = call.bind(EventTarget.prototype.dispatchEvent);
  const detailOf = call.bind(Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get);
  const Custom = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const pending = new Map();
  const take = call.bind(Map.prototype.get);
  const drop = call.bind(Map.prototype.delete);
  const keep = call.bind(Map.prototype.set);
  let next = 1;
  listen(doc, replyEvent, function (event) {
    let answer;
    try { answer = parse(detailOf(event)); } catch (e) { return; }
    if (!answer || typeof answer.reply !== 'string') return;
    const resolve = take(pending, answer.id);
    if (!resolve) return;
    drop(pending, answer.id);
    resolve(answer.reply);
  });
  return function (text) {
    const id = next++;
    return new Promise(function (resolve) {
      keep(pending, id, resolve);
      dispatch(doc, new Custom(callEvent, { detail: stringify({ id: id, message: text }) }));
    });
  };
})())JS");
  return script;
}

Result<PageMessage> parse_page_message(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail(Error::invalid_input("the message is not an object"));
  PageMessage message;
  auto cmd = value->find("cmd");
  if (cmd == value->end() || !cmd->is_string()) return fail(Error::invalid_input("the message has no command"));
  message.command = cmd->get<std::string>();
  if (auto args = value->find("args"); args != value->end() && !args->is_null()) {
    if (!args->is_object()) return fail(Error::invalid_input("the arguments are not an object"));
    message.args = *args;
  }
  if (auto key = value->find("key"); key != value->end()) {
    if (!key->is_string()) return fail(Error::invalid_input("the invoke key is not a string"));
    message.key = key->get<std::string>();
  }
  return message;
}

std::string reply_envelope(bool ok, const nlohmann::json& value) { return reply_envelope_text(ok, json::dump(value)); }

std::string reply_envelope_text(bool ok, std::string_view value_json) {
  std::string out;
  json::ObjectWriter w(out);
  w.field("ok", ok);
  w.raw_field(ok ? "value" : "error", value_json);
  w.close();
  return out;
}

namespace {
constexpr std::string_view kDeliverPrefix = "window.__CALMHAND_SHELL__ && window.__CALMHAND_SHELL__.__deliver(";
constexpr std::string_view kDeliverSuffix = ");";
}  // namespace

std::string event_script(const EventDelivery& delivery) {
  std::string text;
  {
    json::ObjectWriter w(text);
    w.field("event", delivery.event);
    w.field("payload", delivery.payload);
    w.array_field("targets", [&](json::ArrayWriter& a) {
      for (const auto& t : delivery.targets)
        a.object([&](json::ObjectWriter& o) { o.field("eventId", t.event_id).field("handler", t.handler); });
    });
  }
  std::string script(kDeliverPrefix);
  json::append_string(script, text);
  script.append(kDeliverSuffix);
  return script;
}

Result<EventDelivery> parse_event_script(std::string_view script) {
  if (script.substr(0, kDeliverPrefix.size()) != kDeliverPrefix || script.size() < kDeliverPrefix.size() + kDeliverSuffix.size() ||
      script.substr(script.size() - kDeliverSuffix.size()) != kDeliverSuffix)
    return fail(Error::invalid_input("not an event delivery"));
  auto literal = json::parse_value(
      script.substr(kDeliverPrefix.size(), script.size() - kDeliverPrefix.size() - kDeliverSuffix.size()));
  if (!literal || !literal->is_string()) return fail(Error::invalid_input("not an event delivery"));
  auto inner = json::parse_value(literal->get<std::string>());
  if (!inner) return fail(inner.error());
  EventDelivery d;
  d.event = inner->at("event").get<std::string>();
  d.payload = inner->at("payload");
  for (const auto& t : inner->at("targets"))
    d.targets.push_back({t.at("eventId").get<std::uint64_t>(), t.at("handler").get<std::uint64_t>()});
  return d;
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace calmhand::shell
