#pragma once

// SIGTERM and SIGHUP (a `kill`, a closed terminal) end the program by that
// signal, as they always did, so that whoever waits for it sees which one.
// What the program started goes first: the shell tool's commands and the
// extensions' servers lead process groups of their own, which neither
// signal reaches, and a program ended by a signal runs no exit hooks.
//
// The handler only notes the signal and writes its number to a pipe; a
// thread of its own reads it, ends the children (`base::end_all_children`:
// SIGTERM, SIGKILL for what is left after 2 s) and raises the signal again.
// That passes through the handlers installed since, which put back the
// terminal and the standard streams and hand the signal on, down to this
// handler, which then gives it its default action.
//
// A signal ignored when the program started (nohup) stays ignored.

namespace nuvex::cli {

// Installs the handlers and starts the thread; once per process, before any
// other handler of these signals. Without a pipe or a thread the signals keep
// their default action.
void end_children_on_termination_signals();

// Called where the program would exit with a status of its own: once one of
// the signals has come it never returns, so the program ends by the signal
// when its children are gone rather than with that status.
void await_termination_signal();

}  // namespace nuvex::cli
