/*
 * Turns a file of JSON lines into one text per line, in order, with an empty text keeping the
 * place of a line without a string event.
 */
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "calmhand/platform-windows/diag.hpp"
#include "calmhand/platform-windows/sim/diag_reader.hpp"

namespace calmhand::host::sim {

std::vector<std::string> diag_event_texts(const std::filesystem::path& diag_file) {
  std::ifstream in(diag_file, std::ios::binary);
  if (!in) return {};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  std::vector<std::string> out;
  for (const auto line : split_diag_lines(text)) {
    // Exceptions are off, so malformed JSON gives a discarded value that fails is_object.
    const auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_object() && value.contains("event") && value["event"].is_string()) {
      out.push_back(value["event"].get<std::string>());
    } else {
      out.emplace_back();
    }
  }
  return out;
}

}  // namespace calmhand::host::sim
