// The last word of a daemon that plugin code brings down. Every call the node makes into a plugin
// runs inside a PluginCallScope (GuardPluginCall opens one), which records on the calling thread
// which service and which call are running, in fixed buffers that a signal handler can read.
//
// InstallLastWord arms, once per process, handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT
// that write one line to standard error and to the runtime log file, naming the service and the
// call the crashing thread was in (or saying that it was in none), then give the signal back its
// default action and raise it again, so the process dies of the same signal and the service manager
// sees what it would have seen. The handlers run on an alternate signal stack, so a plugin that
// overflows its stack is caught too: the daemon's thread that installs gets one, and every thread
// gets one when it first enters a plugin call. An exit() called while the process is armed writes
// the same kind of line (with the status) and ends the process at once with that status, without
// running the rest of the process's exit handlers under threads that are still running. A child
// that plugin code forks inherits the handlers but says nothing: it is not the process that ends.
//
// The handlers do nothing but format into fixed buffers, open(2), write(2) and close(2): the time
// is the wall clock with the zone offset read at installation (a change of daylight saving time
// afterwards is not followed), the file is written whatever its level and never rotated here.
//
// Thread-safety: a scope reads and writes only its own thread's record. InstallLastWord is called
// once, before plugin code runs, from the daemon's start-up thread.
#pragma once

#include <string>
#include <string_view>

namespace tev::node {

// What one thread is calling in a plugin. Names longer than the buffers are cut.
struct PluginCallRecord {
  char service[256];
  char call[64];
};

// Marks the calling thread as being in `call` of `service` for its lifetime; scopes nest (a plugin
// whose call reaches another service's plugin through the node), the inner one wins.
class PluginCallScope {
 public:
  PluginCallScope(std::string_view service, std::string_view call) noexcept;
  ~PluginCallScope();
  PluginCallScope(const PluginCallScope&) = delete;
  PluginCallScope& operator=(const PluginCallScope&) = delete;

 private:
  PluginCallRecord record_;
  const PluginCallRecord* outer_;
};

// The innermost plugin call of the calling thread, or null. Safe in a signal handler.
const PluginCallRecord* CurrentPluginCall() noexcept;

// Gives the calling thread its alternate signal stack now, if it has none (one page-guarded
// mapping, freed when the thread ends). A scope does so on a thread's first plugin call once the
// process is armed; a pool may call it as a thread starts.
void PrepareSignalStack() noexcept;

// Where and how the last word is written: the runtime log file (empty: standard error only), the
// prefix of its lines, and the console's form of the same line (prefix, coloured level, and the
// journal's priority marker when standard error is the journal's stream).
struct LastWordTarget {
  std::string runtimeLog;
  std::string filePrefix;
  std::string consolePrefix;
  bool consoleColor = false;
  bool journal = false;
};

// Arms the handlers and the exit hook (see the top). Only the first call of a process counts;
// later ones do nothing. Returns false when a handler could not be installed.
bool InstallLastWord(const LastWordTarget& target);

}  // namespace tev::node
