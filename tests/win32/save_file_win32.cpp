// A run of the save in a process of its own, for the file tests that end a
// run from outside or in the middle of its write: loads PATH and saves TEXT
// over it.
//
// Usage: save_file_win32 PATH TEXT [end-in-overwrite | end-at-give | end-at-rename]
//   TEXT: the text, or "@FILE": the bytes of FILE.
//   end-in-overwrite: the process ends itself (as a power cut or End task
//   would end it) once half of its first write of new bytes into the
//   document itself has landed; end-at-give: as the document's attributes are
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
  const std::string path = argv[1];
  std::string text = argv[2];
  if (text.starts_with("@")) {
    std::FILE* in = std::fopen(text.c_str() + 1, "rb");
    if (in == nullptr) return 2;
    text.clear();
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
    std::fclose(in);
  }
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
      // Half a write where it goes, then the end.
      DWORD n = 0;
      ::WriteFile(call.file, call.bytes.data(), static_cast<DWORD>(call.bytes.size() / 2), &n, nullptr);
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
