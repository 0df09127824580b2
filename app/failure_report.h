// The text of the failure report, built without allocating so that it can
// also report that memory has run out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ini/errors.h"

namespace linkfix {

// "アプリケーション エラー" - application error: the report's title.
inline constexpr std::string_view kFailureTitle =
    "\x83\x41\x83\x76\x83\x8a\x83\x50\x81\x5b\x83\x56\x83\x87\x83\x93\x20\x83\x47\x83\x89\x81\x5b";

struct TFailureReport {
  static constexpr std::size_t kMaxText = 1023;
  char text[kMaxText + 1];
  std::size_t size = 0;
  // Where the error's verbatim bytes (a path) ended up in text, if at all.
  std::size_t verbatim_pos = 0;
  std::size_t verbatim_len = 0;
  std::string_view view() const { return {text, size}; }
};

// "<kind> がモジュール <module> の <8 hex digits> で発生しました。" CR LF
// "<message>" and "." unless it is empty or ends with one, CR LF; cut at
// 1,023 bytes.
void FormatFailureReport(TFailureReport& out, std::string_view kind, std::string_view module,
                         std::uint32_t place, std::string_view message, std::size_t verbatim_pos = 0,
                         std::size_t verbatim_len = 0) noexcept;

void FormatFailureReport(TFailureReport& out, const Exception& error, std::string_view module,
                         std::uintptr_t module_base) noexcept;

}  // namespace linkfix
