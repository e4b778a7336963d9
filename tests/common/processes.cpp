/*
 * Scans /proc once and keeps the pids whose stat line shows the wanted parent and name and a state
 * other than zombie.
 */
#include "calmhand/test/processes.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace calmhand::test {

std::vector<pid_t> child_processes(pid_t parent, std::string_view name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // pid (comm) state ppid ...: the name may hold spaces, the last ')' ends it.
    const auto open = text.find('('), close = text.rfind(')');
    // Entries with no usable stat line, such as /proc/meminfo or a process that ended during the
    // scan, drop out here.
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == "Z" || std::string_view(text).substr(open + 1, close - open - 1) != name) continue;
    // stol stops at the space, so "123 (sh) S 1" gives 123.
    found.push_back(static_cast<pid_t>(std::stol(text)));
  }
  return found;
}

}  // namespace calmhand::test
