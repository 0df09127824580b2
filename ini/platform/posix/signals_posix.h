// Signals around the document file: a mapped document that another program
// cuts short, and a run ended by the user while the new file is written.
#pragma once

#include <signal.h>

#include <cstddef>

namespace linkfix::posix {

// Watches a read-only mapping of a file for reads past the file's end
// (SIGBUS). Such a read gets zero bytes instead, and the mapping is marked
// cut. A fault anywhere else keeps its ordinary effect.
class TMappingWatch {
 public:
  TMappingWatch() = default;
  // Watches [base, base + length). Returns false when too many mappings are
  // watched already; then nothing is watched.
  bool Start(const void* base, std::size_t length);
  ~TMappingWatch() { Stop(); }
  // Ends the watch; before the mapping goes.
  void Stop();
  TMappingWatch(const TMappingWatch&) = delete;
  TMappingWatch& operator=(const TMappingWatch&) = delete;
  // Whether a read met the end of the file.
  bool Cut() const;

 private:
  int slot_ = -1;
};

// While it lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT remove the named new
// file (relative to the folder descriptor) before they end the process as
// they would have. Signals that were ignored or handled stay so.
class TTempFileGuard {
 public:
  TTempFileGuard();
  ~TTempFileGuard();
  TTempFileGuard(const TTempFileGuard&) = delete;
  TTempFileGuard& operator=(const TTempFileGuard&) = delete;
  // The file to remove; the name must fit in 256 bytes with its NUL.
  void Arm(int folder, const char* name);
  void Disarm();

 private:
  struct sigaction old_[4];
  bool installed_[4] = {};
};

// Holds SIGINT, SIGTERM, SIGHUP and SIGQUIT off while it lives; one that
// arrives meanwhile takes effect when it ends.
class THoldTermination {
 public:
  THoldTermination();
  ~THoldTermination();
  THoldTermination(const THoldTermination&) = delete;
  THoldTermination& operator=(const THoldTermination&) = delete;

 private:
  sigset_t old_;
};

}  // namespace linkfix::posix
