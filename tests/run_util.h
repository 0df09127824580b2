// The one way the tests start the linkfix executable: a child process under
// chosen conditions (an ordinary user, resource limits, extra environment,
// output whose reader has gone), with no display unless the test names one,
// and with a deadline on every wait.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/test_util.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace linkfix::test {

struct TRunOptions {
  std::string cwd = "/";
  bool as_nobody = false;
  uid_t as_uid = 0;  // under root: runs as this user (and as_gid), where not 0
  gid_t as_gid = 0;
  rlim_t address_space = RLIM_INFINITY;  // RLIMIT_AS, bytes
  rlim_t file_size = RLIM_INFINITY;      // RLIMIT_FSIZE, bytes
  std::vector<std::string> env;          // added to LANG and PATH (LC_ALL overrides LANG)
  int deadline_seconds = 120;
  bool stdout_gone = false;  // standard output is a pipe whose reader has gone
  bool stderr_gone = false;  // the same for standard error
  std::string exe = LINKFIX_EXE;  // the program started: a copy of it elsewhere
};

struct TRun {
  int status = -1;  // exit status, 128 + signal, or -1 when the deadline passed
  std::string out, err;
};

// Starts linkfix; its output goes to out_fd and err_fd (or nowhere when -1).
inline pid_t StartLinkfix(const std::vector<std::string>& args, const TRunOptions& opt, int out_fd = -1,
                          int err_fd = -1) {
  std::vector<std::string> env{"LANG=ja_JP.UTF-8", "PATH=/usr/bin:/bin"};
  env.insert(env.end(), opt.env.begin(), opt.env.end());
  // HOME, XDG_STATE_HOME and TMPDIR the test's own (OwnStateHome, OwnTmp),
  // where the test names none.
  for (const char* name : {"HOME", "XDG_STATE_HOME", "TMPDIR"}) {
    bool named = false;
    for (const std::string& e : opt.env) named = named || e.rfind(std::string(name) + "=", 0) == 0;
    if (!named && kOwnStateSet) env.push_back(std::string(name) + "=" + ::getenv(name));
  }
  // The reader goes before the child starts, so its first write meets none.
  int gone[2] = {-1, -1};
  if ((opt.stdout_gone || opt.stderr_gone) && ::pipe(gone) != 0) std::abort();
  if (gone[0] >= 0) ::close(gone[0]);
  pid_t pid = ::fork();
  if (pid != 0) {
    if (gone[1] >= 0) ::close(gone[1]);
    return pid;
  }
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(opt.stdout_gone ? gone[1] : out_fd >= 0 ? out_fd : null, 1);
  ::dup2(opt.stderr_gone ? gone[1] : err_fd >= 0 ? err_fd : null, 2);
  ::dup2(null, 0);
  if (::chdir(opt.cwd.c_str()) != 0) std::_Exit(97);
  if (opt.as_nobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(98);
  if (opt.as_uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(opt.as_gid) != 0 || ::setuid(opt.as_uid) != 0))
    std::_Exit(98);
  rlimit as{opt.address_space, opt.address_space}, fsize{opt.file_size, opt.file_size};
  if (::setrlimit(RLIMIT_AS, &as) != 0 || ::setrlimit(RLIMIT_FSIZE, &fsize) != 0) std::_Exit(95);
  std::vector<char*> argv{const_cast<char*>(opt.exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(opt.exe.c_str(), argv.data(), envp.data());
  std::_Exit(96);
}

// Waits for the child until the deadline, then kills it; -1 for a timeout.
inline int WaitFor(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline TRun RunLinkfix(const std::vector<std::string>& args, const TRunOptions& opt = {}) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.deadline_seconds);
  pid_t pid = StartLinkfix(args, opt, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  TRun r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  r.status = WaitFor(pid, deadline);
  return r;
}

// A run that ended in the failure report on the terminal: the report names
// the kind first and the message on its second line.
inline void ExpectReport(const TRun& r, const std::string& kind, const std::string& message) {
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("\n" + kind + " がモジュール linkfix の "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("で発生しました。\n" + message + "\n"), std::string::npos) << r.err;
}

}  // namespace linkfix::test
