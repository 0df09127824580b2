// The program's entry on Linux: the first argument is argv[1], after the
// options a Linux user expects (--help, --version, --); messages are shown
// in a box where a display can be opened and go to the terminal otherwise;
// every error that leaves ProgramMain is reported, in a box or on standard
// error, and ends the process with status 1.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "app/application_title.h"
#include "app/failure_report.h"
#include "app/platform/posix/box_posix.h"
#include "app/platform/posix/terminal_posix.h"
#include "app/program_main.h"
#include "linkfix_version.h"

namespace linkfix {
namespace {

// File names on Linux are UTF-8: the title and the module name step
// through them as UTF-8 (only ASCII letters change case).
const TCodePage& FileNameCodePage() {
  static const TCodePage utf8 = TCodePage::ForId(65001);
  return utf8;
}

// The executable's file name and load address, learned at start-up so that
// a report needs nothing at the time of failure.
char g_module_name[256] = "linkfix";
std::uintptr_t g_module_base = 0;
// The caption of the notice box.
std::string g_title = "linkfix";

void LearnModule() {
  static char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    std::string_view path(exe, static_cast<std::size_t>(n));
    g_title = ApplicationTitle(path, FileNameCodePage(), '/');
    std::string_view name = FileNamePart(path, FileNameCodePage(), '/');
    name = name.substr(0, sizeof g_module_name - 1);
    std::memcpy(g_module_name, name.data(), name.size());
    g_module_name[name.size()] = '\0';
    LearnBoxModule(exe);
  }
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&LearnModule), &info) != 0)
    g_module_base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

class TPosixHost : public TProgramHost {
 public:
  explicit TPosixHost(std::string first) : first_(std::move(first)) {}
  std::string FirstArgument() override { return first_; }
  const TCodePage& CodePage() const override { return code_page_; }

  void ShowNotice(std::string_view message) override {
    std::string text(message.size() * 3 + 1, '\0');
    ShiftJisToUtf8(message, text.data(), text.size());
    if (ShowBox(g_title.c_str(), text.c_str(), TBoxIcon::kNone)) return;
    // Not seen to its end: the terminal has the text instead.
    if (TerminalCharset() == TTerminalCharset::kAscii) message = AsciiForm(message);
    WriteTerminalText(STDOUT_FILENO, message);
    WriteTerminalText(STDOUT_FILENO, "\n");
  }

  void ReportFailure(const Exception& error) noexcept override {
    static TFailureReport report;
    FormatFailureReport(report, error, g_module_name, g_module_base);
    static char title[256];
    static char text[TFailureReport::kMaxText * 3 + 1];
    ShiftJisToUtf8(kFailureTitle, title, sizeof title);
    ShiftJisToUtf8(report.view(), text, sizeof text, report.verbatim_pos, report.verbatim_len);
    if (ShowBox(title, text, TBoxIcon::kStop)) return;
    std::string_view heading = kFailureTitle;
    if (TerminalCharset() == TTerminalCharset::kAscii) {
      heading = AsciiForm(heading);
      FormatFailureReport(report, error, g_module_name, g_module_base, TReportScript::kAscii);
    }
    WriteTerminalText(STDERR_FILENO, heading);
    WriteTerminalText(STDERR_FILENO, "\n");
    WriteTerminalText(STDERR_FILENO, report.view(), report.verbatim_pos, report.verbatim_len);
  }

 private:
  std::string first_;
  TCodePage code_page_ = TCodePage::FromLocaleName(LocaleName());
};

// What the command line asks for. Options are Linux conventions: a file
// manager never passes a name that begins with "-", and one that names an
// existing file is still taken as the document.
enum class TRequest { kRun, kHelp, kVersion, kRefused };

TRequest ReadCommandLine(int argc, char** argv, std::string& first) {
  std::string_view arg = argc > 1 ? argv[1] : "";
  if (arg == "--") {
    first = argc > 2 ? argv[2] : "";
    return TRequest::kRun;
  }
  if (arg == "-h" || arg == "--help") return TRequest::kHelp;
  if (arg == "--version") return TRequest::kVersion;
  struct stat st;
  if (arg.size() > 0 && arg[0] == '-' && ::lstat(argv[1], &st) != 0) return TRequest::kRefused;
  first = arg;
  return TRequest::kRun;
}

void WriteUsage(int fd) {
  std::string_view usage = messages::kUsage;
  WriteTerminalText(fd, TerminalCharset() == TTerminalCharset::kAscii ? AsciiForm(usage) : usage);
}

}  // namespace
}  // namespace linkfix

int main(int argc, char** argv) {
  using namespace linkfix;
  // A file-size limit must fail the write, not kill the process; a message
  // that cannot be written (a pipe whose reader has gone) changes nothing.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  InitTerminalText();
  std::string first;
  switch (ReadCommandLine(argc, argv, first)) {
    case TRequest::kHelp:
      WriteUsage(STDOUT_FILENO);
      return 0;
    case TRequest::kVersion:
      WriteTerminalText(STDOUT_FILENO, "linkfix " LINKFIX_VERSION "\n");
      return 0;
    case TRequest::kRefused:
      WriteUsage(STDERR_FILENO);
      return 2;
    case TRequest::kRun:
      break;
  }
  LearnModule();
  TPosixHost host(std::move(first));
  return RunGuarded(host);
}
