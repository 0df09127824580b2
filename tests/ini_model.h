// A plain model of the load and save rules, written for clarity rather than
// speed: the oracle that the tests and the fuzzers hold the document's fast
// roads against. NUL is an ordinary (blank) byte here, as ParseDocument reads it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/shape.h"

namespace linkfix::test {

inline bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The load rules, line by line.
inline Shape ModelLoad(std::string_view bytes) {
  Shape out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = Trim(bytes.substr(pos, end - pos));
    pos = end;
    if (pos < bytes.size()) pos += bytes.substr(pos, 2) == "\r\n" ? 2 : 1;

    if (line.empty() || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      out.emplace_back(std::string(Trim(line.substr(1, line.size() - 2))), std::vector<std::string>{});
      continue;
    }
    if (out.empty()) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      out.back().second.emplace_back(line);
    } else {
      out.back().second.push_back(std::string(Trim(line.substr(0, eq))) + "=" +
                                  std::string(Trim(line.substr(eq + 1))));
    }
  }
  return out;
}

// The save's fixed layout.
inline std::string ModelText(const Shape& shape) {
  std::string text;
  for (const auto& [name, lines] : shape) {
    text += "[" + name + "]\r\n";
    for (const std::string& line : lines) text += line + "\r\n";
    text += "\r\n";
  }
  return text;
}

// What loading the bytes and saving them gives.
inline std::string ModelSaved(std::string_view bytes) { return ModelText(ModelLoad(bytes)); }

}  // namespace linkfix::test
