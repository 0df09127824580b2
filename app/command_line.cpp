#include "app/command_line.h"

#include <utility>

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

std::vector<std::string> DocumentArguments(std::string_view command_line, const TCodePage& code_page) {
  command_line = command_line.substr(0, command_line.find('\0'));
  std::size_t pos = 0;
  std::vector<std::string> arguments;
  if (TakeArgument(command_line, pos, code_page).empty()) return arguments;
  for (std::string arg; !(arg = TakeArgument(command_line, pos, code_page)).empty();)
    arguments.push_back(std::move(arg));
  return arguments;
}

}  // namespace linkfix

namespace linkfix {

TArguments ReadArguments(const std::vector<std::string_view>& args, bool (*exists)(const std::string& path)) {
  TArguments out;
  bool options = true;
  bool decided = false;  // help, version or a refusal came first
  for (std::string_view arg : args) {
    if (options && arg.starts_with("-")) {
      if (arg == "--") {
        options = false;
        continue;
      }
      if (arg == "--check" || arg == "-n") {
        if (!decided) out.request = TRequest::kCheck;
        continue;
      }
      if (arg == "--null" || arg == "-z") {
        out.null_after_name = true;
        continue;
      }
      if (decided) continue;
      if (arg == "-h" || arg == "--help") out.request = TRequest::kHelp, decided = true;
      else if (arg == "--version") out.request = TRequest::kVersion, decided = true;
      else if (!exists(std::string(arg))) out.request = TRequest::kRefused, decided = true;
      else out.documents.emplace_back(arg);
      continue;
    }
    if (!arg.empty()) out.documents.emplace_back(arg);
  }
  if (decided) out.documents.clear();
  return out;
}

}  // namespace linkfix
