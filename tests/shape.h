// A document as plain sections and lines, for comparing documents.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ini/ini_document.h"

namespace linkfix::test {

using Shape = std::vector<std::pair<std::string, std::vector<std::string>>>;

inline Shape ShapeOf(const TIniDocument& doc) {
  Shape shape;
  for (const TIniSection& s : doc) {
    std::vector<std::string> lines;
    for (std::string_view l : s.lines()) lines.emplace_back(l);
    shape.emplace_back(std::string(s.name()), std::move(lines));
  }
  return shape;
}

}  // namespace linkfix::test
