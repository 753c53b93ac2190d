#pragma once

// SIGINT, SIGTERM and SIGHUP (Ctrl-C, a `kill`, a closed terminal) end the
// program by that signal, as they always did, so that whoever waits for it
// sees which one. What the program started goes first: the shell tool's
// commands, the extensions' servers and git lead process groups of their
// own, which none of these signals reaches, and a program ended by a signal
// runs no exit hooks. What it was staging goes too. (Where Ctrl-C means
// something else, such as stopping a reply, a handler of that code's own
// stands in for this one meanwhile.)
//
// The handler only notes the signal and writes its number to a pipe; a
// thread of its own reads it, ends the children (`base::end_all_children`:
// SIGTERM, SIGKILL for what is left after 2 s), removes the staged folders
// (`base::remove_staged_folders`) and raises the signal again.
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
