#pragma once
// The processes a program under test started, found by name: the page's web
// process of a WebKitGTK window, for one.

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace calmhand::test {

// The running children of `parent` whose name, as the kernel keeps it (at
// most 15 characters: "WebKitWebProces"), is `name`. Children that ended
// and wait to be reaped are not among them.
std::vector<pid_t> child_processes(pid_t parent, std::string_view name);

}  // namespace calmhand::test
