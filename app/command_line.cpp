#include "app/command_line.h"

#include <utility>

namespace linkfix {
namespace {

// Unsigned, so bytes from 0x80 up compare above 0x20 even where char is signed.
unsigned char At(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Takes one argument starting at pos; pos ends where the argument ended.
std::string TakeArgument(std::string_view text, std::size_t& pos, const TCodePage& cp) {
  for (;;) {
    while (pos < text.size() && At(text, pos) >= 0x01 && At(text, pos) <= 0x20) ++pos;
    // Empty quote pairs ahead of an argument are skipped like blanks: "" a.ini yields a.ini, not
    // an empty argument.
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
      // An unclosed quote runs to the end of the text, leaving no closing byte to step over.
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
namespace {

enum class TOption { kCheck, kList, kNull, kGui, kHelp, kVersion };

struct TOptionName {
  std::string_view long_name;
  char short_name;  // 0: none
  TOption option;
};

constexpr TOptionName kOptions[] = {
    {"check", 'n', TOption::kCheck}, {"list", 'l', TOption::kList},  {"null", 'z', TOption::kNull},
    {"gui", 0, TOption::kGui},       {"help", 'h', TOption::kHelp}, {"version", 0, TOption::kVersion},
};

const TOptionName* FindShort(char c) {
  for (const auto& o : kOptions)
    if (o.short_name != 0 && o.short_name == c) return &o;
  return nullptr;
}

// The option that a long name names exactly, or else the only one it is a
// prefix of; none, with the refusal said, where it names none or several.
const TOptionName* FindLong(std::string_view arg, std::string& refusal) {
  std::string_view name = arg.substr(2);
  const std::size_t equals = name.find('=');
  const bool has_value = equals != std::string_view::npos;
  if (has_value) name = name.substr(0, equals);
  const TOptionName* found = nullptr;
  std::string possibilities;
  int matches = 0;
  for (const auto& o : kOptions) {
    if (o.long_name == name) {
      found = &o, matches = 1;
      break;
    }
    if (!name.empty() && o.long_name.starts_with(name)) {
      found = &o, ++matches;
      possibilities.append(" '--").append(o.long_name).append("'");
    }
  }
  if (matches == 0) {
    refusal.assign("unrecognized option '").append(arg).append("'");
    return nullptr;
  }
  if (matches > 1) {
    refusal.assign("option '--").append(name).append("' is ambiguous; possibilities:").append(possibilities);
    return nullptr;
  }
  if (has_value) {
    refusal.assign("option '--").append(found->long_name).append("' doesn't allow an argument");
    return nullptr;
  }
  return found;
}

}  // namespace

TArguments ReadArguments(const std::vector<std::string_view>& args, bool (*exists)(const std::string& path)) {
  TArguments out;
  bool options = true;
  bool decided = false;  // help, version or a refusal came first
  bool check = false, list = false;
  // Applies one option; false once the request is decided.
  auto apply = [&](const TOptionName& o) {
    switch (o.option) {
      case TOption::kCheck: check = true; break;
      case TOption::kList: list = true; break;
      case TOption::kNull: out.null_after_name = true; break;
      case TOption::kGui: out.gui = true; break;
      case TOption::kHelp: out.request = TRequest::kHelp, decided = true; break;
      case TOption::kVersion: out.request = TRequest::kVersion, decided = true; break;
    }
    return !decided;
  };
  auto refuse = [&](std::string why) {
    out.request = TRequest::kRefused, decided = true;
    out.refusal = std::move(why);
  };
  for (std::string_view arg : args) {
    if (!options || !arg.starts_with("-")) {
      if (!decided && !arg.empty()) out.documents.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options = false;
      continue;
    }
    if (decided) continue;
    if (arg.starts_with("--")) {
      std::string refusal;
      if (const TOptionName* o = FindLong(arg, refusal)) apply(*o);
      else if (exists(std::string(arg))) out.documents.emplace_back(arg);
      else refuse(std::move(refusal));
      continue;
    }
    // One short option or several run together: "-nz" is "-n -z".
    const std::string_view letters = arg.substr(1);
    std::size_t bad = 0;
    while (bad < letters.size() && FindShort(letters[bad])) ++bad;
    if (letters.empty() || bad < letters.size()) {
      if (exists(std::string(arg))) {
        out.documents.emplace_back(arg);
        continue;
      }
    }
    if (letters.empty()) {
      // A lone "-" (standard input elsewhere) names no document here.
      refuse("unrecognized option '-'");
      continue;
    }
    // In order, as getopt takes them: "-hx" is help, "-xh" a refusal.
    std::size_t i = 0;
    while (i < bad && apply(*FindShort(letters[i]))) ++i;
    if (i == bad && bad < letters.size()) refuse(std::string("invalid option -- '") + letters[bad] + "'");
  }
  if (decided) out.documents.clear();
  else if (list) out.request = TRequest::kList;
  else if (check) out.request = TRequest::kCheck;
  return out;
}

}  // namespace linkfix
