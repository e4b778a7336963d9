// calmhand.exe: see win32_program.cpp.

#include "win32_program.hpp"

int main() { calmhand::desktop::win32_program::run_program(calmhand::desktop::win32_program::utf8_arguments()); }
