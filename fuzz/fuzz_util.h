// Shared by the fuzz targets: a plain model of how file bytes become
// sections and lines, written for clarity rather than speed, and a failure
// that libFuzzer records as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ini/ini_document.h"
#include "tests/shape.h"

namespace linkfix::fuzz {

// Aborts with a message, so that the fuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                      \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                           \
    }                                                                         \
  } while (0)

using test::Shape;
using test::ShapeOf;

inline bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The load rules, line by line, on std::string: the oracle for the
// in-place parser.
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

inline TIniDocumentPtr Parse(std::string_view bytes, const TCodePage& cp) {
  return ParseDocument(bytes, cp);
}

}  // namespace linkfix::fuzz
