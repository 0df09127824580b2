// The program's entry on Linux: the first argument is argv[1]; messages are
// shown in a GTK box where a display can be opened and go to the terminal
// otherwise; every error that leaves ProgramMain is reported, in a box or on
// standard error, and ends the process with status 1.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/application_title.h"
#include "app/failure_report.h"
#include "app/platform/posix/box_gtk.h"
#include "app/platform/posix/terminal_posix.h"
#include "app/program_main.h"

namespace linkfix {
namespace {

// The executable's file name and load address, learned at start-up so that
// a report needs nothing at the time of failure.
char g_module_name[256] = "linkfix";
std::uintptr_t g_module_base = 0;
const EOutOfMemory* g_out_of_memory = nullptr;

// The caption of the notice box. File names on Linux are UTF-8, so the title
// steps through the name as UTF-8 (only ASCII letters change case), and the
// result is already what GTK takes.
std::string g_title = "linkfix";

void LearnModule() {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    g_title = ApplicationTitle(std::string_view(exe, static_cast<std::size_t>(n)), TCodePage::ForId(65001), '/');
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
    if (OpenGtkDisplay()) {
      std::string text(message.size() * 3 + 1, '\0');
      ShiftJisToUtf8(message, text.data(), text.size());
      RunGtkBox(g_title.c_str(), text.c_str(), TBoxIcon::kNone);
      return;
    }
    WriteTerminalText(STDOUT_FILENO, message);
    WriteTerminalText(STDOUT_FILENO, "\n");
  }

 private:
  int argc_;
  char** argv_;
  TCodePage code_page_ = TCodePage::FromLocaleName(LocaleName());
};

// Shows the report in a GTK box in a child process and tells whether the
// user saw and dismissed it. A child keeps the status and the terminal copy
// in this process's hands whatever the toolkit does: no display, a lost
// connection, or an abort when memory has run out.
bool ShowReportBox(const TFailureReport& report) {
  static char title[256];
  static char text[TFailureReport::kMaxText * 3 + 1];
  ShiftJisToUtf8(kFailureTitle, title, sizeof title);
  ShiftJisToUtf8(report.view(), text, sizeof text, report.verbatim_pos, report.verbatim_len);
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (!OpenGtkDisplay()) std::_Exit(2);
    RunGtkBox(title, text, TBoxIcon::kStop);
    std::_Exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

[[noreturn]] void ReportFailure(const Exception& error) {
  static TFailureReport report;
  FormatFailureReport(report, error, g_module_name, g_module_base);
  if (!ShowReportBox(report)) {
    WriteTerminalText(STDERR_FILENO, kFailureTitle);
    WriteTerminalText(STDERR_FILENO, "\n");
    WriteTerminalText(STDERR_FILENO, report.view(), report.verbatim_pos, report.verbatim_len);
  }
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
