// The command-line splitter on arbitrary bytes: no crash, no quote or NUL
// byte where none can come out, and any text put between quotes after the
// program's name comes back whole.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/command_line.h"
#include "fuzz/fuzz_util.h"

using namespace linkfix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  const TCodePage sjis = TCodePage::ForId(932), latin = TCodePage::ForId(1252);

  for (const TCodePage* cp : {&sjis, &latin}) {
    std::string arg = FirstArgument(line, *cp);
    FUZZ_CHECK(arg.size() <= size);
    FUZZ_CHECK(arg.find('\0') == std::string::npos);
    // Only a lead byte can carry a quote byte into an argument.
    if (!cp->IsDoubleByte()) FUZZ_CHECK(arg.find('"') == std::string::npos);
  }

  // The input without quote and NUL bytes, quoted as the path.
  std::string path;
  for (char c : line)
    if (c != '"' && c != '\0') path += c;
  std::string quoted = "\"C:\\Program Files\\linkfix.exe\" \"" + path + "\" next";
  // An empty pair of quotes in front of an argument is skipped.
  const std::string want = path.empty() ? "next" : path;
  FUZZ_CHECK(FirstArgument(quoted, latin) == want);
  // In Shift-JIS a lone lead byte at the end of the path takes the closing
  // quote as its second byte; the quoted run then goes on to the end.
  std::size_t pos = 0, last = 0;
  while (pos < path.size()) {
    last = pos;
    pos = sjis.CharNext(path, pos);
  }
  bool lone_lead = !path.empty() && last == path.size() - 1 && sjis.IsLeadByte(static_cast<unsigned char>(path.back()));
  FUZZ_CHECK(FirstArgument(quoted, sjis) == (lone_lead ? path + "\" next" : want));
  return 0;
}
