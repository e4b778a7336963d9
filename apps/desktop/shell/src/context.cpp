/*
 * Assembles the application context from the built-in config, the asset table and the values to
 * check, and reports the first failure. build_app_context() does the work in order and stops at
 * the first error. build_context_on_thread() runs it on a thread with a chosen stack size, then
 * hands back either the context or an exit code, with one line written to err.
 */
#include "calmhand/shell/context.hpp"

#include <string>

namespace calmhand::shell {

namespace {

constexpr std::string_view kAuthors = "CalmHand dev";
constexpr std::string_view kDescription = "CalmHand \xE2\x80\x94 steadier cursor for tremor (desktop shell)";
constexpr std::string_view kPackageName = "desktop";

}  // namespace

Result<ApplicationContext> build_app_context(const AssetTable& assets, const ContextChecks& checks) {
  ApplicationContext context;
  context.config = shell_config();
  // Parsed only as a check; the parsed URL is dropped, and a bad address stops the build.
  if (auto url = parse_url(checks.dev_server_url); !url)
    return fail(Error::other("development server address `" + std::string(checks.dev_server_url) +
                             "`: " + url.error().message));
  // Only the address is kept, so the table must outlive the context and the Core that later serves
  // from it.
  context.assets = &assets;
  context.package.name = std::string(kProductName);
  auto version = parse_semver(checks.version);
  if (!version) return fail(Error::other("version `" + std::string(checks.version) + "`: " + version.error().message));
  context.package.version = *version;
  context.package.authors = kAuthors;
  context.package.description = kDescription;
  context.package.package_name = kPackageName;
  // As with the URL, compiling is the check and the compiled pattern is not kept.
  if (auto pattern = GlobPattern::compile(checks.window_pattern); !pattern)
    return fail(Error::other("window pattern `" + std::string(checks.window_pattern) + "`: " + pattern.error().message));
  auto authority = CommandAuthority::for_main_window();
  if (!authority) return fail(authority.error());
  context.authority = std::make_shared<CommandAuthority>(std::move(*authority));
  return context;
}

ContextOutcome build_context_on_thread(const AssetTable& assets, std::FILE* err, const ContextChecks& checks) {
  ContextOutcome outcome;
  // The lambda writes this by reference. It has two layers: an empty optional means nothing was
  // delivered, a filled one may still hold an error.
  std::optional<Result<ApplicationContext>> built;
  auto started = run_on_thread_with_stack(checks.stack_size, "app-context", [&] {
    built.emplace(build_app_context(assets, checks));
  });
  if (!started) {
    // The explicit length is needed because a string view need not end in a null byte.
    std::fprintf(err, "%.*s\n", static_cast<int>(kThreadStartFailed.size()), kThreadStartFailed.data());
    outcome.exit_code = kContextFailedExitCode;
    return outcome;
  }
  if (!built || !*built) {
    // One line: what failed, and the conversion's own error.
    const std::string reason = built ? built->error().message : std::string("no context delivered");
    std::fprintf(err, "%.*s: %s\n", static_cast<int>(kContextFailed.size()), kContextFailed.data(), reason.c_str());
    outcome.exit_code = kContextFailedExitCode;
    return outcome;
  }
  outcome.context = std::move(**built);
  return outcome;
}

}  // namespace calmhand::shell
