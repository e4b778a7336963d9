// The message a second launch sends to the running instance, the same on
// every platform: {"argv": [...], "cwd": "..."}, invalid UTF-8 replaced so
// that a broken argument can never match a switch.
#include "calmhand/shell/single_instance.hpp"
#include "calmhand/support/json.hpp"
#include "text.hpp"

namespace calmhand::shell {

std::string encode_launch(const SecondLaunch& launch) {
  std::string out;
  json::ObjectWriter w(out);
  w.array_field("argv", [&](json::ArrayWriter& a) {
    for (const auto& arg : launch.argv) a.value(detail::utf8_lossy(arg));
  });
  w.field("cwd", detail::utf8_lossy(launch.cwd));
  w.close();
  return out;
}

Result<SecondLaunch> decode_launch(std::string_view text) {
  SecondLaunch launch;
  auto ok = json::parse_object(text, "struct SecondLaunch",
                               {json::required("argv", launch.argv), json::required("cwd", launch.cwd)});
  if (!ok) return fail(ok.error());
  return launch;
}

}  // namespace calmhand::shell
