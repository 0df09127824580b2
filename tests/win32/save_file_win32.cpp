// A run of the save in a process of its own, for the file tests that end a
// run from outside or in the middle of its write: loads PATH and saves TEXT
// over it.
//
// Usage: save_file_win32 PATH TEXT [end-in-overwrite]
//   end-in-overwrite: the process ends itself (as a power cut or End task
//   would end it) right after its first write into the document itself has
//   overwritten old bytes.
// Exit status 0 when saved; 1 with the error's kind name on standard output
// when the save raised one; 9 when it ended itself.
#include <cstdio>
#include <cstring>
#include <string>

#include "ini/errors.h"
#include "ini/file_io.h"
#include "ini/platform/win32/file_calls_win32.h"

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "end-in-overwrite") == 0)) return 2;
  const std::string path = argv[1], text = argv[2];
  if (argc == 4) {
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
