// A document as plain sections and lines, for comparing documents.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ini/ini_document.h"
#include "tests/document_support.h"

namespace linkfix::test {

using Shape = std::vector<std::pair<std::string, std::vector<std::string>>>;

inline Shape ShapeOf(const TIniDocument& doc) {
  Shape shape;
  for (TSectionId id = FirstSection(doc); id != kNoSection; id = NextSection(doc, id))
    shape.emplace_back(std::string(SectionName(doc, id)), SectionLines(doc, id));
  return shape;
}

}  // namespace linkfix::test
