// Shared by the fuzz targets: the plain model of the load and save rules
// (tests/ini_model.h), and a failure that libFuzzer records as a crash with
// the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ini/ini_document.h"
#include "tests/ini_model.h"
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

using test::IsBlank;
using test::ModelLoad;
using test::ModelSaved;
using test::Trim;

inline TIniDocumentPtr Parse(std::string_view bytes, const TCodePage& cp) {
  return ParseDocument(bytes, cp);
}

}  // namespace linkfix::fuzz
