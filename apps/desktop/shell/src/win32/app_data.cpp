// The per-application data folder on Windows: the user's roaming known
// folder, asked of the shell rather than read from the environment.
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <string>

#include "calmhand/shell/app_data.hpp"

namespace calmhand::shell {

Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier) {
  // The roaming known folder itself, not the environment: APPDATA can be
  // changed by whoever starts the program. The wide path keeps user names
  // outside the ANSI code page intact.
  PWSTR folder = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(hr) || !folder) {
    ::CoTaskMemFree(folder);
    return fail(Error::not_found("the roaming application data folder is unknown (error " +
                                 std::to_string(static_cast<unsigned long>(hr)) + ")"));
  }
  std::filesystem::path path(folder);
  ::CoTaskMemFree(folder);
  if (path.empty()) return fail(Error::not_found("the roaming application data folder is unknown"));
  return path / std::string(identifier);
}

}  // namespace calmhand::shell
