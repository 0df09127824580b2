// The program's entry on Windows: the documents come from the process
// command line through our own splitter (Explorer passes every document
// dropped on the icon), the code page is the system's ANSI
// code page, the notice box is a modal window owned by the hidden
// application window, and every error that leaves ProgramMain is shown in
// the failure report and ends the process with status 1.
#include "ini/platform/win32/windows_api.h"

#include "app/application_title.h"
#include "app/command_line.h"
#include "app/platform/win32/failure_report_win32.h"
#include "app/platform/win32/notice_box_win32.h"
#include "app/program_main.h"

namespace linkfix {
namespace {

class TWin32Host : public TProgramHost {
 public:
  TWin32Host(TApplicationWindow& application, const TCodePage& code_page)
      : application_(application), code_page_(code_page) {}
  std::vector<std::string> Documents() override { return DocumentArguments(::GetCommandLineA(), code_page_); }
  const TCodePage& CodePage() const override { return code_page_; }
  void ShowNotice(std::string_view message) override { application_.ShowNotice(message); }
  void ReportFailure(const Exception& error) noexcept override { ShowFailureReport(error); }

 private:
  TApplicationWindow& application_;
  const TCodePage& code_page_;
};

}  // namespace
}  // namespace linkfix

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  using namespace linkfix;
  static const TCodePage code_page = TCodePage::ForId(::GetACP());
  LearnModule(code_page);
  TApplicationWindow application(instance, ApplicationTitle(ModulePath(), code_page));
  TWin32Host host(application, code_page);
  int status = RunGuarded(host);
  // The usual shutdown, after the notice box or the report alike.
  application.Destroy();
  ::ExitProcess(static_cast<UINT>(status));
}
