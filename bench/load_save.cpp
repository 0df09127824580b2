// Loads a document and saves it back over itself: the whole file path of a
// repair without the repair, for timing against cat.
#include <cstdio>

#include "ini/ini_document.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: load_save FILE\n");
    return 2;
  }
  auto doc = linkfix::LoadDocument(argv[1], linkfix::TCodePage::ForId(932));
  linkfix::SaveDocument(*doc);
  return 0;
}
