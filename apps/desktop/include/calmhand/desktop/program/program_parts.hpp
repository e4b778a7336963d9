#pragma once
// The areas of the program joined into its start-up and its shell: the
// status pump with the trace store's duties, the trace storage, the trace
// and feedback deliveries, the page's commands, the window rules and the
// second launch, and the trace's step at exit.

#include "calmhand/desktop/commands/commands.hpp"
#include "calmhand/desktop/program/program.hpp"
#include "calmhand/desktop/feedback/feedback_submit.hpp"
#include "calmhand/desktop/traces/trace_commands.hpp"

namespace calmhand::desktop {

// The trace commands' view of the application state.
TraceCommandContext trace_context_of(const DesktopHost& host);

// The feedback command's view of the application state.
FeedbackSubmitContext feedback_context_of(const DesktopHost& host);

// Fills the start-up's pump and trace storage and the
// shell's handlers of `deps`; `commands` carries the facilities the
// commands use before the state exists (services, host control, ...).
void join_program_parts(ProgramDeps& deps, CommandDeps commands);

// The whole program's dependencies on one platform: its arguments and
// working folder, the Windows services and the host control it runs with
// (both outlive the program), and its log; every part joined. The caller
// adds how the input host's thread starts.
ProgramDeps program_deps(std::vector<std::string> argv, std::string cwd, WindowsServices& services,
                         host::HostControl& control, ProgramLog log);

}  // namespace calmhand::desktop
