// The program's entry on Linux: the first argument is argv[1], messages go
// to the terminal, and every error that leaves ProgramMain is reported on
// standard error with exit status 1.
#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/failure_report.h"
#include "app/platform/posix/terminal_posix.h"
#include "app/program_main.h"

namespace linkfix {
namespace {

// The executable's file name and load address, learned at start-up so that
// a report needs nothing at the time of failure.
char g_module_name[256] = "linkfix";
std::uintptr_t g_module_base = 0;
const EOutOfMemory* g_out_of_memory = nullptr;

void LearnModule() {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    const char* slash = std::strrchr(exe, '/');
    const char* base = slash ? slash + 1 : exe;
    std::size_t len = std::strlen(base);
    if (len >= sizeof g_module_name) len = sizeof g_module_name - 1;
    std::memcpy(g_module_name, base, len);
    g_module_name[len] = '\0';
  }
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&LearnModule), &info) != 0)
    g_module_base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

class TPosixHost : public TProgramHost {
 public:
  TPosixHost(int argc, char** argv) : argc_(argc), argv_(argv) {}
  std::string FirstArgument() override { return argc_ > 1 ? argv_[1] : ""; }
  const TCodePage& CodePage() const override { return code_page_; }
  void ShowNotice(std::string_view message) override {
    WriteTerminalText(STDOUT_FILENO, message);
    WriteTerminalText(STDOUT_FILENO, "\n");
  }

 private:
  int argc_;
  char** argv_;
  TCodePage code_page_ = TCodePage::FromLocaleName(LocaleName());
};

[[noreturn]] void ReportFailure(const Exception& error) {
  static TFailureReport report;
  FormatFailureReport(report, error, g_module_name, g_module_base);
  WriteTerminalText(STDERR_FILENO, kFailureTitle);
  WriteTerminalText(STDERR_FILENO, "\n");
  WriteTerminalText(STDERR_FILENO, report.view(), report.verbatim_pos, report.verbatim_len);
  std::_Exit(1);
}

// An error of a kind the program does not know, reported under the base kind.
class TUnknownError : public Exception {
 public:
  TUnknownError() : Exception("Exception", "") {}
};

}  // namespace
}  // namespace linkfix

int main(int argc, char** argv) {
  using namespace linkfix;
  // A file-size limit must fail the write, not kill the process.
  std::signal(SIGXFSZ, SIG_IGN);
  LearnModule();
  InitTerminalText();
  static const EOutOfMemory out_of_memory;
  g_out_of_memory = &out_of_memory;
  try {
    TPosixHost host(argc, argv);
    return ProgramMain(host);
  } catch (const Exception& error) {
    ReportFailure(error);
  } catch (const std::bad_alloc&) {
    ReportFailure(*g_out_of_memory);
  } catch (...) {
    ReportFailure(TUnknownError());
  }
}
