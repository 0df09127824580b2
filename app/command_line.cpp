#include "app/command_line.h"

namespace linkfix {
namespace {

unsigned char At(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Takes one argument starting at pos; pos ends where the argument ended.
std::string TakeArgument(std::string_view text, std::size_t& pos, const TCodePage& cp) {
  for (;;) {
    while (pos < text.size() && At(text, pos) >= 0x01 && At(text, pos) <= 0x20) ++pos;
    if (pos + 1 < text.size() && text[pos] == '"' && text[pos + 1] == '"') pos += 2;
    else break;
  }
  std::string arg;
  while (pos < text.size() && At(text, pos) > 0x20) {
    if (text[pos] == '"') {
      ++pos;
      while (pos < text.size() && text[pos] != '"') {
        std::size_t next = cp.CharNext(text, pos);
        arg.append(text.substr(pos, next - pos));
        pos = next;
      }
      if (pos < text.size()) ++pos;
    } else {
      std::size_t next = cp.CharNext(text, pos);
      arg.append(text.substr(pos, next - pos));
      pos = next;
    }
  }
  return arg;
}

}  // namespace

std::string FirstArgument(std::string_view command_line, const TCodePage& code_page) {
  // The command line is a C string: it ends at its first NUL.
  command_line = command_line.substr(0, command_line.find('\0'));
  std::size_t pos = 0;
  if (TakeArgument(command_line, pos, code_page).empty()) return std::string();
  return TakeArgument(command_line, pos, code_page);
}

}  // namespace linkfix
