#include "linux_program.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "calmhand/desktop/program/program.hpp"
#include "calmhand/desktop/program/program_parts.hpp"
#include "calmhand/desktop/program/windows_services.hpp"
#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/data_dir.hpp"
#include "calmhand/platform-windows/settings.hpp"
#include "calmhand/shell/gtk.hpp"
#include "calmhand_page_assets.hpp"
#include "sim_host.hpp"

namespace calmhand::desktop::linux_program {

namespace {

namespace host = calmhand::host;

// CALMHAND_SIM_PRESET names the preset the host starts with.
void apply_preset_choice(const std::filesystem::path& data_dir) {
  const char* name = std::getenv("CALMHAND_SIM_PRESET");
  if (name == nullptr || *name == '\0') return;
  for (std::uint8_t i = 0; i < 7; ++i) {
    if (calmhand::engine::preset_name(i) != name) continue;
    host::HostConfig config = host::load_host_config(data_dir / "settings.json");
    config.preset = i;
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    (void)host::save_host_config(data_dir / "settings.json", config);
    return;
  }
  std::fprintf(stderr, "calmhand: unknown preset \"%s\", keeping the settings' preset\n", name);
}

}  // namespace

void run_program(std::vector<std::string> args, ProgramHooks hooks) {
  (void)seconds_since_start();
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();

  // Process-wide objects are made once and never destroyed: detached
  // threads use them until quick_exit ends the process.
  auto* services = new SimWindowsServices();
  host::HostControl& control = host::process_host_control();

  ProgramDeps deps = program_deps(std::move(args), cwd, *services, control,
                                  [](const std::string& line) { print_line(line); });
  // The preset choice is written before the state is built: the run's
  // identity and configuration hash are formed from the same settings the
  // host starts with. A second launch never gets this far.
  deps.startup.prepare_settings = [](const std::filesystem::path& data_dir) { apply_preset_choice(data_dir); };
  deps.startup.start_host_thread = [&control]() {
    return start_sim_host_thread(control, sim_host_options_from_env(host::data_dir()));
  };

  shell::GtkOptions gtk;
  if (const char* shot = std::getenv("CALMHAND_SCREENSHOT"); shot != nullptr && *shot != '\0') gtk.screenshot = shot;
  auto backend = shell::make_gtk_backend(gtk);
  if (!backend) {
    std::fprintf(stderr, "calmhand: no window: %s\n", backend.error().text().c_str());
    std::quick_exit(1);
  }
  std::unique_ptr<shell::Backend> window = std::move(*backend);
  if (hooks.wrap_backend) window = hooks.wrap_backend(std::move(window));
  const int code = run_app(calmhand_page_assets(), std::move(window), std::move(deps));
  std::quick_exit(code);
}

}  // namespace calmhand::desktop::linux_program
