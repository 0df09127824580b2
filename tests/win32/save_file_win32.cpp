// A run of the save in a process of its own, for the file tests that end a
// run from outside: loads PATH and saves TEXT over it.
//
// Usage: save_file_win32 PATH TEXT
// Exit status 0 when saved; 1 with the error's kind name on standard output
// when the save raised one.
#include <cstdio>
#include <string>

#include "ini/errors.h"
#include "ini/file_io.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string path = argv[1], text = argv[2];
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
