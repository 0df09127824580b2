// The text of the failure report, built without allocating so that it can
// also report that memory has run out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/messages.h"
#include "ini/errors.h"

namespace linkfix {

using messages::kFailureTitle;

struct TFailureReport {
  static constexpr std::size_t kMaxText = 1023;
  char text[kMaxText + 1];
  std::size_t size = 0;
  // Where the error's verbatim bytes (a path) ended up in text, if at all.
  std::size_t verbatim_pos = 0;
  std::size_t verbatim_len = 0;
  std::string_view view() const { return {text, size}; }
};

// The report's own words: Shift-JIS, or their ASCII transliteration.
enum class TReportScript { kShiftJis, kAscii };

// "<kind> がモジュール <module> の <8 hex digits> で発生しました。" CR LF
// "<message>" and "." unless it is empty or ends with one, CR LF; cut at
// 1,023 bytes.
void FormatFailureReport(TFailureReport& out, std::string_view kind, std::string_view module,
                         std::uint32_t place, std::string_view message, std::size_t verbatim_pos = 0,
                         std::size_t verbatim_len = 0, TReportScript script = TReportScript::kShiftJis) noexcept;

// The report of an error raised in the module loaded at module_base; in
// ASCII the message is its transliteration with the path put in.
void FormatFailureReport(TFailureReport& out, const Exception& error, std::string_view module,
                         std::uintptr_t module_base, TReportScript script = TReportScript::kShiftJis) noexcept;

// The error's message in the script, with where its path (if any) is: in
// ASCII the transliteration of the program's text with the path put in
// (held in a static buffer until the next call), else the message itself.
std::string_view MessageInScript(const Exception& error, TReportScript script, std::size_t& pos,
                                 std::size_t& len) noexcept;

// The ASCII transliteration of one of the program's texts; empty for a text
// that is not the program's.
std::string_view AsciiForm(std::string_view text) noexcept;

}  // namespace linkfix
