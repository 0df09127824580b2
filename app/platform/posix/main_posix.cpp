// The program's entry on Linux: every argument that is not an option is a
// document, after the options a Linux user expects (--help, --version,
// --check, --list, --); messages go to the terminal, or, where the run asks
// for them (--gui, as the launcher does), to a box where a display can be
// opened; every error that ends a repair is reported, in a box or on
// standard error, and makes the status 1. The check writes its lines to the
// terminal only.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "app/application_title.h"
#include "app/command_line.h"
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

// The executable's path, read once: at start-up where the run shows boxes
// (the title and the box module come from it), else at the first report,
// since reading it costs a small repair a fiftieth of its time. It takes no
// memory of the heap either way.
void LearnModuleName(bool boxes) {
  static bool learned = false;
  if (learned) return;
  learned = true;
  static char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    std::string_view path(exe, static_cast<std::size_t>(n));
    if (boxes) g_title = ApplicationTitle(path, FileNameCodePage(), '/');
    std::string_view name = FileNamePart(path, FileNameCodePage(), '/');
    name = name.substr(0, sizeof g_module_name - 1);
    std::memcpy(g_module_name, name.data(), name.size());
    g_module_name[name.size()] = '\0';
    if (boxes) LearnBoxModule(exe);
  }
}

// boxes: the run shows its texts in boxes (--gui); a run that does not
// never learns where the box module is, so it shows none.
void LearnModule(bool boxes) {
  FileNameCodePage();
  if (boxes) LearnModuleName(true);
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&LearnModule), &info) != 0)
    g_module_base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

const TCodePage& LocaleCodePage() {
  static const TCodePage code_page = TCodePage::FromLocaleName(LocaleName());
  return code_page;
}

class TPosixHost : public TProgramHost {
 public:
  explicit TPosixHost(std::vector<std::string> documents) : documents_(std::move(documents)) {}
  std::vector<std::string> Documents() override { return documents_; }
  const TCodePage& CodePage() const override { return LocaleCodePage(); }

  void ShowNotice(std::string_view message) override { Show(message, AsciiForm(message)); }

  // Several documents: the closing notice says how many failed.
  void ShowClosing(std::size_t repaired, std::size_t failed) override {
    Show(ClosingNotice(repaired, failed, TReportScript::kShiftJis),
         ClosingNotice(repaired, failed, TReportScript::kAscii));
  }

  void ReportFailure(const Exception& error) noexcept override {
    LearnModuleName(false);
    static TFailureReport report;
    // A path too long for the report is shortened in its middle, so that
    // what is said of the file still comes after it.
    FormatWholeFailureReport(report, error, g_module_name, g_module_base, TerminalPathCodePage(),
                             TReportScript::kShiftJis, '/');
    static char title[256];
    // The report, then the system's reason in one line as Linux tools give it.
    static char text[TFailureReport::kMaxText * 3 + 1 + 4 * TFailureReport::kMaxText];
    ShiftJisToUtf8(kFailureTitle, title, sizeof title);
    ShiftJisToUtf8(report.view(), text, sizeof text, report.verbatim_pos, report.verbatim_len);
    if (error.SystemError() != 0)
      AppendReasonLineUtf8(error.SystemErrorPath(), error.SystemError(), TerminalPathCodePage(), text, sizeof text);
    for (const Exception::TCause& cause : error.Causes())
      AppendReasonLineUtf8(cause.path, cause.number, TerminalPathCodePage(), text, sizeof text);
    if (ShowBox(title, text, TBoxIcon::kStop)) return;
    std::string_view heading = kFailureTitle;
    if (TerminalCharset() == TTerminalCharset::kAscii) {
      heading = AsciiForm(heading);
      FormatWholeFailureReport(report, error, g_module_name, g_module_base, TerminalPathCodePage(),
                               TReportScript::kAscii, '/');
    }
    WriteTerminalText(STDERR_FILENO, heading);
    WriteTerminalText(STDERR_FILENO, "\n");
    WriteTerminalText(STDERR_FILENO, report.view(), report.verbatim_pos, report.verbatim_len);
    if (error.SystemError() != 0) WriteReasonLine(STDERR_FILENO, error.SystemErrorPath(), error.SystemError());
    for (const Exception::TCause& cause : error.Causes()) WriteReasonLine(STDERR_FILENO, cause.path, cause.number);
  }

 private:
  // A notice in the box, or where none was seen to its end, on the terminal.
  static void Show(std::string_view message, std::string_view ascii) {
    std::string text(message.size() * 3 + 1, '\0');
    ShiftJisToUtf8(message, text.data(), text.size());
    if (ShowBox(g_title.c_str(), text.c_str(), TBoxIcon::kNone)) return;
    if (TerminalCharset() == TTerminalCharset::kAscii) message = ascii;
    WriteTerminalText(STDOUT_FILENO, message);
    WriteTerminalText(STDOUT_FILENO, "\n");
  }

  std::vector<std::string> documents_;
};

// The check's lines go to the terminal, never to a box.
class TPosixCheckHost : public TCheckHost {
 public:
  const TCodePage& CodePage() const override { return LocaleCodePage(); }
  TReportScript Script() const override {
    return TerminalCharset() == TTerminalCharset::kAscii ? TReportScript::kAscii : TReportScript::kShiftJis;
  }
  void WriteLine(const TLine& line) noexcept override {
    const int fd = line.trouble ? STDERR_FILENO : STDOUT_FILENO;
    if (!line.null_after_path) {
      WriteTerminalParts(fd, line.before, line.path, line.after);
      return;
    }
    // For a script: the name as the file system has it, then a NUL.
    WriteTerminalParts(fd, line.before, line.path, {}, true);
    WriteTerminalParts(fd, {}, std::string_view("\0", 1), line.after, true);
  }
  void WriteReason(std::string_view path, int system_error) noexcept override {
    WriteReasonLine(STDERR_FILENO, path, system_error);
  }
};

// A name that begins with "-" is still a document where a file of that
// name exists: a file manager passes such names.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void WriteUsage(int fd) {
  std::string_view usage = messages::kUsage;
  WriteTerminalText(fd, TerminalCharset() == TTerminalCharset::kAscii ? AsciiForm(usage) : usage);
}

// As GNU tools say it: what was wrong, and where to read more. The user's
// bytes in it are escaped as a path's are.
void WriteRefusal(std::string_view refusal) {
  WriteTerminalParts(STDERR_FILENO, "linkfix: ", refusal, "\nTry 'linkfix --help' for more information.\n");
}

constexpr char kVersion[] =
    "linkfix " LINKFIX_VERSION "\n"
    "Copyright (c) 2026 linkfix developers\n"
    "License: MIT (Expat) <https://opensource.org/license/mit>\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

}  // namespace
}  // namespace linkfix

int main(int argc, char** argv) {
  using namespace linkfix;
  // A file-size limit must fail the write, not kill the process; a message
  // that cannot be written (a pipe whose reader has gone) changes nothing.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  InitTerminalText();
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  TArguments arguments = ReadArguments(args, Exists);
  switch (arguments.request) {
    case TRequest::kHelp:
      WriteUsage(STDOUT_FILENO);
      return 0;
    case TRequest::kVersion:
      WriteTerminalText(STDOUT_FILENO, kVersion);
      return 0;
    case TRequest::kRefused:
      WriteRefusal(arguments.refusal);
      return 2;
    case TRequest::kCheck:
    case TRequest::kList:
      if (arguments.documents.empty()) {
        WriteUsage(STDERR_FILENO);
        return 2;
      }
      {
        TPosixCheckHost host;
        return CheckMain(arguments.documents, host, arguments.null_after_name,
                         arguments.request == TRequest::kList);
      }
    case TRequest::kRepair:
      break;
  }
  LearnModule(arguments.gui);
  TPosixHost host(std::move(arguments.documents));
  return RunGuarded(host);
}
