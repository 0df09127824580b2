// A run of the save in a process of its own, for the file tests that end a
// run from outside or in the middle of its write: loads PATH and saves TEXT
// over it.
//
// Usage: save_file_win32 PATH TEXT [end-in-overwrite | end-at-give | end-at-rename]
//   end-in-overwrite: the process ends itself (as a power cut or End task
//   would end it) right after its first write into the document itself has
//   overwritten old bytes; end-at-give: as the document's attributes are
//   about to be given to the new file; end-at-rename: as the new file, its
//   removal mark taken away, is about to take the document's name.
// Exit status 0 when saved; 1 with the error's kind name on standard output
// when the save raised one; 9 when it ended itself.
#include <cstdio>
#include <cstring>
#include <string>

#include "ini/errors.h"
#include "ini/file_io.h"
#include "ini/platform/win32/file_calls_win32.h"

int main(int argc, char** argv) {
  const std::string how = argc == 4 ? argv[3] : "";
  if (argc != 3 && !(argc == 4 && (how == "end-in-overwrite" || how == "end-at-give" || how == "end-at-rename")))
    return 2;
  const std::string path = argv[1], text = argv[2];
  if (how == "end-at-give" || how == "end-at-rename") {
    static const linkfix::win32::TFileCall at =
        how == "end-at-give" ? linkfix::win32::TFileCall::kGiveAttributes : linkfix::win32::TFileCall::kRenameOver;
    linkfix::win32::SetFileCallHook([](const linkfix::win32::TFileCallArgs& call) -> DWORD {
      if (call.call == at) ::TerminateProcess(::GetCurrentProcess(), 9);
      return 0;
    });
  } else if (argc == 4) {
    linkfix::win32::SetFileCallHook([](const linkfix::win32::TFileCallArgs& call) -> DWORD {
      if (call.call != linkfix::win32::TFileCall::kWriteDocument) return 0;
      // Half a write: the first old bytes overwritten, then the end.
      DWORD n = 0;
      ::SetFilePointer(call.file, 0, nullptr, FILE_BEGIN);
      ::WriteFile(call.file, "#####", 5, &n, nullptr);
      ::TerminateProcess(::GetCurrentProcess(), 9);
      return ERROR_IO_DEVICE;
    });
  }
  try {
    std::unique_ptr<linkfix::TDocumentFile> file = linkfix::OpenDocumentFile(path);
    linkfix::WriteDocumentFile(path, file.get(),
                               [&](linkfix::TByteSink& sink) { sink.Write(text.data(), text.size()); });
  } catch (const linkfix::Exception& e) {
    std::printf("%s\n", e.KindName());
    return 1;
  }
  return 0;
}
