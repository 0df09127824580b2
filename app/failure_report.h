// The text of the failure report, built without allocating so that it can
// also report that memory has run out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/messages.h"
#include "ini/code_page.h"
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

// Whether a text fits where it is to be shown (a line of the report box).
using TFits = bool (*)(std::string_view text, void* context);

// Shortens a path of the code page in its middle until fits(path) holds,
// into out (room bytes); returns its length. The start up to its first
// separator (the drive, "C:\\"; on POSIX systems the first folder) and the
// file name stay, "..." marks where bytes were left out, and of the folders
// between, those nearest the file name are kept as far as they fit. Where
// even the start, the mark and the file name do not fit, as many characters
// are kept at the start as at the end, with the mark between. Characters
// are never cut in two. A path that fits, or one that no form makes fit,
// comes back as it is or as short as it gets ("..." alone).
std::size_t ShortenPathInMiddle(std::string_view path, const TCodePage& code_page, TFits fits, void* context,
                                char* out, std::size_t room, char separator = '\\') noexcept;

// The report of FormatFailureReport, with the error's path shortened in its
// middle where it would not fit (fits is asked for the path: the words
// around it can wrap, a path cannot). Every other byte of the text stays.
void FormatFittedFailureReport(TFailureReport& out, const Exception& error, std::string_view module,
                               std::uintptr_t module_base, const TCodePage& code_page, TFits fits, void* context,
                               TReportScript script = TReportScript::kShiftJis, char separator = '\\') noexcept;

// The report of FormatFailureReport, whole: where the report would pass its
// 1,023 bytes, the path is shortened in its middle so that the rest of the
// message, its "." and line end still come.
void FormatWholeFailureReport(TFailureReport& out, const Exception& error, std::string_view module,
                              std::uintptr_t module_base, const TCodePage& code_page, TReportScript script,
                              char separator) noexcept;

// The error's message in the script, with where its path (if any) is: in
// ASCII the transliteration of the program's text with the path put in
// (held in a static buffer until the next call), else the message itself.
// With path_shown, that text stands in place of the error's path.
std::string_view MessageInScript(const Exception& error, TReportScript script, std::size_t& pos,
                                 std::size_t& len, const std::string_view* path_shown = nullptr) noexcept;

// The ASCII transliteration of one of the program's texts; empty for a text
// that is not the program's.
std::string_view AsciiForm(std::string_view text) noexcept;

}  // namespace linkfix
