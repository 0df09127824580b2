#include "app/platform/posix/terminal_posix.h"

#include <iconv.h>
#include <locale.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "app/failure_report.h"
#include "app/messages.h"

namespace linkfix {
namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);
iconv_t g_to_terminal = kNoConverter;  // Shift-JIS to a native non-UTF-8 set
iconv_t g_to_utf8 = kNoConverter;
iconv_t g_utf8_to_terminal = kNoConverter;  // the system's words to a native set
TTerminalCharset g_charset = TTerminalCharset::kUtf8;
// Which bytes from 0x80 up a native set shows, and how they pair up.
TNativeCharset g_native;
// The system's words in the user's language for messages, in UTF-8; none
// where no locale could be had (the C library's own words then).
locale_t g_reasons = static_cast<locale_t>(0);

void WriteRaw(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Converts [p, p + n) with cd into out from *used; a byte the converter
// cannot take goes on as it is (and is then escaped as unshowable). False
// when some byte could not be converted.
bool Convert(iconv_t cd, const char* p, std::size_t n, char* out, std::size_t room, std::size_t* used) {
  bool whole = true;
  char* in = const_cast<char*>(p);
  std::size_t left = n;
  while (left > 0) {
    char* o = out + *used;
    std::size_t space = room - *used;
    std::size_t r = ::iconv(cd, &in, &left, &o, &space);
    *used = static_cast<std::size_t>(o - out);
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG || *used == room) break;  // full: the rest is cut
    whole = false;
    out[(*used)++] = *in++;
    --left;
  }
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  return whole;
}

// The converter from Shift-JIS to UTF-8, opened where the program's own
// table of characters does not hold a text's: the C library's takes more
// time to load than a small repair's whole work.
iconv_t ToUtf8() {
  static bool opened = false;
  if (!opened) g_to_utf8 = ::iconv_open("UTF-8", "CP932");
  opened = true;
  return g_to_utf8;
}

// The UTF-8 bytes of the character whose Shift-JIS code is `code`, from the
// table of the program's own; none where it holds no such character.
const char* OwnCharacter(unsigned code) {
  const auto& table = messages::kWideCharacters;
  std::size_t low = 0, high = std::size(table);
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (table[mid].code < code) low = mid + 1;
    else high = mid;
  }
  return low < std::size(table) && table[low].code == code ? table[low].utf8 : nullptr;
}

// Converts [p, p + n) from Shift-JIS to UTF-8 into out from *used, cut where
// it is full, as Convert does, when every character is ASCII or in the
// program's table; false, having written nothing, where one is not.
bool OwnToUtf8(const char* p, std::size_t n, char* out, std::size_t room, std::size_t* used) {
  auto each = [&](auto&& put) {
    for (std::size_t i = 0; i < n;) {
      const auto byte = static_cast<unsigned char>(p[i]);
      if (byte < 0x80) {
        if (!put(p + i, 1)) return true;
        ++i;
        continue;
      }
      const bool lead = (byte >= 0x81 && byte <= 0x9f) || (byte >= 0xe0 && byte <= 0xfc);
      const std::size_t width = lead && i + 1 < n ? 2 : 1;
      const unsigned code = width == 2 ? unsigned{byte} << 8 | static_cast<unsigned char>(p[i + 1]) : unsigned{byte};
      const char* utf8 = OwnCharacter(code);
      if (utf8 == nullptr || !put(utf8, std::strlen(utf8))) return utf8 != nullptr;
      i += width;
    }
    return true;
  };
  if (!each([](const char*, std::size_t) { return true; })) return false;
  each([&](const char* bytes, std::size_t size) {
    if (size > room - *used) return false;
    std::memcpy(out + *used, bytes, size);
    *used += size;
    return true;
  });
  return true;
}

// Shift-JIS to UTF-8, by the program's table where it holds every character.
void ConvertToUtf8(const char* p, std::size_t n, char* out, std::size_t room, std::size_t* used) {
  if (OwnToUtf8(p, n, out, room, used)) return;
  if (ToUtf8() != kNoConverter) {
    Convert(g_to_utf8, p, n, out, room, used);
    return;
  }
  // No converter at all: the bytes as they are.
  const std::size_t taken = n < room - *used ? n : room - *used;
  std::memcpy(out + *used, p, taken);
  *used += taken;
}

// The program's words as the terminal shows them, appended to out.
std::size_t PutWords(std::string_view sjis, char* out, std::size_t used, std::size_t room) {
  static char converted[4 * 4096];
  std::size_t n = 0;
  std::string_view words = sjis;
  if (g_charset == TTerminalCharset::kUtf8) {
    ConvertToUtf8(sjis.data(), sjis.size(), converted, sizeof converted, &n);
    words = std::string_view(converted, n);
  } else if (g_charset == TTerminalCharset::kNative && g_to_terminal != kNoConverter) {
    Convert(g_to_terminal, sjis.data(), sjis.size(), converted, sizeof converted, &n);
    words = std::string_view(converted, n);
  }
  return AppendForTerminal(words, g_charset, g_native, false, out, used, room);
}

}  // namespace

const char* LocaleName() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) return value;
  }
  return "C";
}

namespace {

void LearnCharset() {
  std::string_view named = CharsetOfLocale(LocaleName());
  char charset[64];
  if (named.empty() || named.size() >= sizeof charset) return;  // not learned: UTF-8
  std::memcpy(charset, named.data(), named.size());
  charset[named.size()] = '\0';
  if (strcasecmp(charset, "utf8") == 0 || strcasecmp(charset, "utf-8") == 0) return;
  if (strcasecmp(charset, "sjis") == 0) std::strcpy(charset, "CP932");
  // The set holds Japanese when every word of the program converts to it.
  g_to_terminal = ::iconv_open(charset, "CP932");
  bool holds = g_to_terminal != kNoConverter;
  for (const auto& form : messages::kAsciiForms) {
    char out[2048];
    std::size_t used = 0;
    if (holds) holds = Convert(g_to_terminal, form.text.data(), form.text.size(), out, sizeof out, &used);
  }
  // A set the program has no table for cannot be told safe from unsafe
  // bytes: it gets the ASCII form.
  const std::optional<TNativeCharset> table = TNativeCharset::ForName(named);
  g_charset = holds && table ? TTerminalCharset::kNative : TTerminalCharset::kAscii;
  if (g_charset == TTerminalCharset::kNative) {
    g_native = *table;
    g_utf8_to_terminal = ::iconv_open(charset, "UTF-8");
  }
}

// Learnt at the first reason, not at start-up: it costs a run that fails
// nothing a tenth of a millisecond. Where memory has run out the C library
// may not get its locale or its translations; it then gives its own words.
void LearnReasons() {
  // The language from LC_ALL, LC_MESSAGES or LANG; the words always in
  // UTF-8, converted for the terminal as the program's own are.
  locale_t messages = ::newlocale(LC_MESSAGES_MASK, "", static_cast<locale_t>(0));
  if (messages == static_cast<locale_t>(0)) return;  // not installed: the C library's own words
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", messages);
  g_reasons = utf8 != static_cast<locale_t>(0) ? utf8 : messages;
}

}  // namespace

void InitTerminalText() { LearnCharset(); }

TTerminalCharset TerminalCharset() { return g_charset; }

const TCodePage& TerminalPathCodePage() {
  static const TCodePage utf8 = TCodePage::ForId(65001), bytes = TCodePage::ForId(1252);
  switch (g_charset) {
    case TTerminalCharset::kNative: return g_native.CodePage();
    case TTerminalCharset::kUtf8: return utf8;
    default: return bytes;
  }
}

std::string_view SystemReason(int number) {
  static bool learned = false;
  if (!learned) LearnReasons();
  learned = true;
  const char* reason = g_reasons != static_cast<locale_t>(0) ? ::strerror_l(number, g_reasons) : ::strerror(number);
  return reason != nullptr ? reason : "";
}

void WriteReasonLine(int fd, std::string_view path, int number) {
  static char out[4096];
  std::string_view reason = SystemReason(number);
  if (!path.empty()) {
    WriteTerminalParts(fd, "linkfix: ", path, ": ");
  } else {
    WriteTerminalParts(fd, "linkfix: ", {}, {});
  }
  std::size_t used = 0;
  if (g_charset == TTerminalCharset::kNative && g_utf8_to_terminal != kNoConverter) {
    static char converted[2048];
    std::size_t n = 0;
    Convert(g_utf8_to_terminal, reason.data(), reason.size(), converted, sizeof converted, &n);
    reason = std::string_view(converted, n);
  }
  // In ASCII a word of another language shows as its bytes escaped.
  used = AppendForTerminal(reason, g_charset, g_native, false, out, used, sizeof out - 1);
  out[used++] = '\n';
  WriteRaw(fd, out, used);
}

void AppendReasonLineUtf8(std::string_view path, int number, const TCodePage& code_page, char* out,
                          std::size_t room) {
  if (room == 0) return;
  std::size_t used = std::strlen(out);
  const std::string_view reason = SystemReason(number);
  const std::string_view head = "linkfix: ", gap = ": ", end = "\r\n";
  const TNativeCharset none;
  auto put = [&](std::string_view s) {
    used = AppendForTerminal(s, TTerminalCharset::kUtf8, none, false, out, used, room - 1);
  };
  put(head);
  if (!path.empty()) {
    // The line holds a path of any length: one too long is shortened in its
    // middle as the report's is, so that the reason still comes.
    static char shortened[TFailureReport::kMaxText + 1];
    std::size_t most = TFailureReport::kMaxText - head.size() - gap.size() - reason.size() - end.size();
    if (most > TFailureReport::kMaxText) most = 0;
    auto fits = [](std::string_view text, void* context) { return text.size() <= *static_cast<std::size_t*>(context); };
    const std::string_view shown(shortened,
                                 ShortenPathInMiddle(path, code_page, fits, &most, shortened, sizeof shortened, '/'));
    used = AppendForTerminal(shown, TTerminalCharset::kUtf8, none, true, out, used, room - 1);
    put(gap);
  }
  put(reason);
  // CR LF as the report's lines have them in the box.
  if (used + end.size() < room) {
    std::memcpy(out + used, end.data(), end.size());
    used += end.size();
  }
  out[used] = '\0';
}

void WriteTerminalText(int fd, std::string_view text, std::size_t verbatim_pos, std::size_t verbatim_len) {
  if (verbatim_len == 0 || verbatim_pos + verbatim_len > text.size()) verbatim_pos = text.size(), verbatim_len = 0;
  WriteTerminalParts(fd, text.substr(0, verbatim_pos), text.substr(verbatim_pos, verbatim_len),
                     text.substr(verbatim_pos + verbatim_len));
}

void WriteTerminalParts(int fd, std::string_view before, std::string_view verbatim, std::string_view after,
                        bool raw) {
  static char out[16 * 4096];
  std::size_t used = PutWords(before, out, 0, sizeof out);
  if (raw) {
    WriteRaw(fd, out, used);
    WriteRaw(fd, verbatim.data(), verbatim.size());
    used = 0;
  }
  // A long path goes out a buffer at a time.
  while (!raw && !verbatim.empty()) {
    std::size_t taken = 0;
    used = AppendForTerminal(verbatim, g_charset, g_native, true, out, used, sizeof out, &taken);
    verbatim.remove_prefix(taken);
    if (verbatim.empty()) break;
    if (used == 0) return;  // cannot happen: an escape is 4 bytes at most
    WriteRaw(fd, out, used);
    used = 0;
  }
  if (used > sizeof out / 2) {
    WriteRaw(fd, out, used);
    used = 0;
  }
  used = PutWords(after, out, used, sizeof out);
  WriteRaw(fd, out, used);
}

void ShiftJisToUtf8(std::string_view text, char* out, std::size_t room, std::size_t verbatim_pos,
                    std::size_t verbatim_len) {
  if (room == 0) return;
  --room;  // for the NUL
  if (verbatim_len == 0 || verbatim_pos + verbatim_len > text.size()) verbatim_pos = text.size(), verbatim_len = 0;
  std::size_t used = 0;
  auto words = [&](std::string_view s) { ConvertToUtf8(s.data(), s.size(), out, room, &used); };
  words(text.substr(0, verbatim_pos));
  std::size_t n = verbatim_len < room - used ? verbatim_len : room - used;
  std::memcpy(out + used, text.data() + verbatim_pos, n);
  used += n;
  words(text.substr(verbatim_pos + verbatim_len));
  out[used] = '\0';
}

}  // namespace linkfix
