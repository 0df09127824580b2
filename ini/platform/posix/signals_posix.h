// Signals around the save: a run ended by a signal while the new file is
// written, and the moments (the write into the document, the rename) that a
// signal must not cut in two.
#pragma once

#include <signal.h>

namespace linkfix::posix {

// While it is armed, every signal whose default action ends the process
// and that can be caught (Ctrl+C, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM,
// the real-time signals...) removes the named new file (relative to the
// folder descriptor) before it ends the process as it would have. Signals
// that were ignored or handled when the first guard of the run was made
// stay so. The handler is set once a run, by that first guard, and stays:
// disarmed it only ends the process as the default action does, so a run
// over many documents does not set and restore some sixty signals for each.
class TTempFileGuard {
 public:
  TTempFileGuard();
  ~TTempFileGuard();
  TTempFileGuard(const TTempFileGuard&) = delete;
  TTempFileGuard& operator=(const TTempFileGuard&) = delete;
  // The file to remove; the name must fit in 256 bytes with its NUL.
  void Arm(int folder, const char* name);
  void Disarm();
};

// Holds off every signal that can be held off while it lives (all but
// SIGKILL and SIGSTOP); one that arrives meanwhile takes effect when it
// ends.
class THoldSignals {
 public:
  THoldSignals();
  ~THoldSignals();
  THoldSignals(const THoldSignals&) = delete;
  THoldSignals& operator=(const THoldSignals&) = delete;
  // Whether a signal now waiting will end the process once it is let
  // through: the step about to begin would then be cut short by it.
  bool EndingSignalWaits() const;

 private:
  sigset_t old_;
};

}  // namespace linkfix::posix
