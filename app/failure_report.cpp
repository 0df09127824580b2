#include "app/failure_report.h"

#include <cstring>

namespace linkfix {
namespace {

// Appends what still fits below the limit.
void Put(TFailureReport& out, std::string_view s) noexcept {
  std::size_t room = TFailureReport::kMaxText - out.size;
  std::size_t n = s.size() < room ? s.size() : room;
  if (n == 0) return;  // an empty view may hold no pointer at all
  std::memcpy(out.text + out.size, s.data(), n);
  out.size += n;
}

std::string_view Ascii(std::string_view text, TReportScript script) noexcept {
  return script == TReportScript::kAscii ? AsciiForm(text) : text;
}

constexpr std::string_view kMark = "...";

// Where the character after the one at pos starts; always past pos.
std::size_t NextChar(std::string_view s, std::size_t pos, const TCodePage& cp) noexcept {
  std::size_t next = cp.CharNext(s, pos);
  return next > pos ? next : pos + 1;
}

std::size_t CountChars(std::string_view s, const TCodePage& cp) noexcept {
  std::size_t n = 0;
  for (std::size_t at = 0; at < s.size(); at = NextChar(s, at, cp)) ++n;
  return n;
}

// Where character k starts (the end of s when k is the count).
std::size_t CharAt(std::string_view s, std::size_t k, const TCodePage& cp) noexcept {
  std::size_t at = 0;
  for (; k > 0 && at < s.size(); --k) at = NextChar(s, at, cp);
  return at;
}

// Text put together in a fixed buffer; false once it does not fit.
struct TJoin {
  char* out;
  std::size_t room, size = 0;
  bool whole = true;
  TJoin& operator<<(std::string_view s) noexcept {
    if (s.size() > room - size) {
      whole = false;
      return *this;
    }
    if (s.empty()) return *this;  // an empty view may hold no pointer at all
    std::memcpy(out + size, s.data(), s.size());
    size += s.size();
    return *this;
  }
  std::string_view view() const noexcept { return {out, size}; }
};

}  // namespace

std::size_t ShortenPathInMiddle(std::string_view path, const TCodePage& cp, TFits fits, void* context, char* out,
                                std::size_t room, char separator) noexcept {
  auto fitting = [&](TJoin& join) { return join.whole && fits(join.view(), context); };
  TJoin whole{out, room};
  whole << path;
  if (fitting(whole)) return whole.size;
  // The start: up to the first separator after a character that is none
  // (a separator is a character of its own, never the second byte of one).
  std::size_t head = 0;
  bool named = false;
  for (std::size_t at = 0; at < path.size() && head == 0; at = NextChar(path, at, cp)) {
    if (path[at] != separator) named = true;
    else if (named) head = at + 1;
  }
  // Folders left out from the start's side: the first form that fits keeps
  // the most of them.
  if (head > 0) {
    for (std::size_t at = head; at < path.size(); at = NextChar(path, at, cp)) {
      if (path[at] != separator) continue;
      TJoin join{out, room};
      join << path.substr(0, head) << kMark << path.substr(at);
      if (fitting(join)) return join.size;
    }
  }
  // As many characters at the start as at the end.
  const std::size_t count = CountChars(path, cp);
  for (std::size_t keep = count / 2; keep > 0; --keep) {
    TJoin join{out, room};
    join << path.substr(0, CharAt(path, keep, cp)) << kMark << path.substr(CharAt(path, count - keep, cp));
    if (fitting(join)) return join.size;
  }
  TJoin join{out, room};
  join << kMark;
  return join.size;
}

void FormatFittedFailureReport(TFailureReport& out, const Exception& error, std::string_view module,
                               std::uintptr_t module_base, const TCodePage& code_page, TFits fits, void* context,
                               TReportScript script, char separator) noexcept {
  const std::string_view path = error.Message().substr(error.VerbatimPos(), error.VerbatimLen());
  if (path.empty() || fits(path, context)) {
    FormatFailureReport(out, error, module, module_base, script);
    return;
  }
  static char shortened[TFailureReport::kMaxText + 1];
  const std::string_view shown(
      shortened, ShortenPathInMiddle(path, code_page, fits, context, shortened, sizeof shortened, separator));
  std::size_t pos = 0, len = 0;
  const std::string_view message = MessageInScript(error, script, pos, len, &shown);
  std::uintptr_t place = error.Place();
  place = place >= module_base ? place - module_base : 0;
  FormatFailureReport(out, error.KindName(), module, static_cast<std::uint32_t>(place), message, pos, len, script);
}

namespace {

// The bytes of a report besides its path, and the most the report holds.
struct TReportRoom {
  std::size_t rest;
};

bool FitsTheReport(std::string_view path, void* context) noexcept {
  const std::size_t rest = static_cast<const TReportRoom*>(context)->rest;
  return rest <= TFailureReport::kMaxText && path.size() <= TFailureReport::kMaxText - rest;
}

}  // namespace

void FormatWholeFailureReport(TFailureReport& out, const Exception& error, std::string_view module,
                              std::uintptr_t module_base, const TCodePage& code_page, TReportScript script,
                              char separator) noexcept {
  // The words: the first line, then the message without its path; the
  // ending "." is counted whether or not it comes.
  std::size_t pos = 0, len = 0;
  const std::string_view none = "";
  const std::size_t words = MessageInScript(error, script, pos, len, &none).size();
  FormatFailureReport(out, error.KindName(), module, 0, "", 0, 0, script);
  TReportRoom room{out.size + words + 1};
  FormatFittedFailureReport(out, error, module, module_base, code_page, FitsTheReport, &room, script, separator);
}

std::string_view AsciiForm(std::string_view text) noexcept {
  for (const auto& form : messages::kAsciiForms)
    if (form.text == text) return form.ascii;
  return {};
}

void FormatFailureReport(TFailureReport& out, std::string_view kind, std::string_view module,
                         std::uint32_t place, std::string_view message, std::size_t verbatim_pos,
                         std::size_t verbatim_len, TReportScript script) noexcept {
  out.size = 0;
  Put(out, kind);
  Put(out, Ascii(messages::kInModule, script));
  Put(out, module);
  Put(out, Ascii(messages::kAt, script));
  char hex[8];
  for (int i = 0; i < 8; ++i) hex[i] = "0123456789ABCDEF"[(place >> (28 - 4 * i)) & 0xF];
  Put(out, std::string_view(hex, 8));
  Put(out, Ascii(messages::kOccurred, script));
  Put(out, "\r\n");
  std::size_t message_at = out.size;
  Put(out, message);
  if (!message.empty() && message.back() != '.') Put(out, ".");
  Put(out, "\r\n");
  out.text[out.size] = '\0';

  // The verbatim bytes keep their place only where they were not cut.
  out.verbatim_pos = out.verbatim_len = 0;
  if (verbatim_len != 0 && message_at + verbatim_pos + verbatim_len <= out.size) {
    out.verbatim_pos = message_at + verbatim_pos;
    out.verbatim_len = verbatim_len;
  }
}

std::string_view MessageInScript(const Exception& error, TReportScript script, std::size_t& pos,
                                 std::size_t& len, const std::string_view* path_shown) noexcept {
  std::string_view message = error.Message();
  pos = error.VerbatimPos(), len = error.VerbatimLen();
  if (path_shown != nullptr && len != 0 && script != TReportScript::kAscii) {
    static char joined[TFailureReport::kMaxText + 1];
    TJoin text{joined, sizeof joined};
    text << message.substr(0, pos) << *path_shown << message.substr(pos + len);
    len = text.whole ? path_shown->size() : 0;
    if (!text.whole) pos = 0;
    return text.view();
  }
  if (script != TReportScript::kAscii) return message;
  // The message is a text of the program, with a path in place of its "%s"
  // where it names one: find that text and put the path into its
  // transliteration. A message of unknown words stays as it is.
  std::string_view path = message.substr(pos, len), before = message.substr(0, pos),
                   after = message.substr(pos + len);
  if (path_shown != nullptr) path = *path_shown;
  for (const auto& form : messages::kAsciiForms) {
    std::string_view t = form.text;
    bool same = len == 0 ? t == message
                         : t.size() == before.size() + 2 + after.size() && t.substr(0, pos) == before &&
                               t.substr(pos, 2) == "%s" && t.substr(pos + 2) == after;
    if (!same) continue;
    static char ascii[TFailureReport::kMaxText + 1];
    std::size_t at = len == 0 ? std::string_view::npos : form.ascii.find("%s");
    std::size_t n = 0;
    auto append = [&](std::string_view s) {
      std::size_t fit = s.size() < sizeof ascii - n ? s.size() : sizeof ascii - n;
      if (fit != 0) std::memcpy(ascii + n, s.data(), fit);
      n += fit;
    };
    if (at == std::string_view::npos) {
      append(form.ascii);
      pos = len = 0;
    } else {
      append(form.ascii.substr(0, at));
      pos = n;
      append(path);
      len = n - pos;
      append(form.ascii.substr(at + 2));
    }
    return std::string_view(ascii, n);
  }
  return message;
}

void FormatFailureReport(TFailureReport& out, const Exception& error, std::string_view module,
                         std::uintptr_t module_base, TReportScript script) noexcept {
  std::uintptr_t place = error.Place();
  place = place >= module_base ? place - module_base : 0;
  std::size_t pos = 0, len = 0;
  std::string_view message = MessageInScript(error, script, pos, len);
  FormatFailureReport(out, error.KindName(), module, static_cast<std::uint32_t>(place), message, pos, len,
                      script);
}

}  // namespace linkfix
