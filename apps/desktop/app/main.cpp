// calmhand: the desktop program. On Linux it runs on the WebKitGTK window
// with the simulated Windows services, and its input host is the real host
// on the simulated Windows desktop, moved by the synthetic hand.

#include <string>
#include <vector>

#include "linux_program.hpp"

int main(int argc, char** argv) {
  calmhand::desktop::linux_program::run_program(std::vector<std::string>(argv, argv + argc));
}
