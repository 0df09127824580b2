#include "app/platform/posix/terminal_posix.h"

#include <iconv.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/messages.h"

namespace linkfix {
namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);
iconv_t g_to_terminal = kNoConverter;  // Shift-JIS to a native non-UTF-8 set
iconv_t g_to_utf8 = kNoConverter;
TTerminalCharset g_charset = TTerminalCharset::kUtf8;
// Where a native set is double-byte: which bytes pair up in it.
TCodePage g_native = TCodePage::ForId(1252);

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

// The program's words as the terminal shows them, appended to out.
std::size_t PutWords(std::string_view sjis, char* out, std::size_t used, std::size_t room) {
  static char converted[4 * 4096];
  std::size_t n = 0;
  std::string_view words = sjis;
  if (g_charset != TTerminalCharset::kAscii) {
    iconv_t cd = g_charset == TTerminalCharset::kUtf8 ? g_to_utf8 : g_to_terminal;
    if (cd != kNoConverter) {
      Convert(cd, sjis.data(), sjis.size(), converted, sizeof converted, &n);
      words = std::string_view(converted, n);
    }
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

void InitTerminalText() {
  g_to_utf8 = ::iconv_open("UTF-8", "CP932");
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
  g_charset = holds ? TTerminalCharset::kNative : TTerminalCharset::kAscii;
  if (holds) g_native = TerminalCodePage(named);
}

TTerminalCharset TerminalCharset() { return g_charset; }

const TCodePage& TerminalPathCodePage() {
  static const TCodePage utf8 = TCodePage::ForId(65001), bytes = TCodePage::ForId(1252);
  switch (g_charset) {
    case TTerminalCharset::kNative: return g_native;
    case TTerminalCharset::kUtf8: return utf8;
    default: return bytes;
  }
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
  auto words = [&](std::string_view s) {
    if (g_to_utf8 != kNoConverter) {
      Convert(g_to_utf8, s.data(), s.size(), out, room, &used);
    } else {
      std::size_t n = s.size() < room - used ? s.size() : room - used;
      std::memcpy(out + used, s.data(), n);
      used += n;
    }
  };
  words(text.substr(0, verbatim_pos));
  std::size_t n = verbatim_len < room - used ? verbatim_len : room - used;
  std::memcpy(out + used, text.data() + verbatim_pos, n);
  used += n;
  words(text.substr(verbatim_pos + verbatim_len));
  out[used] = '\0';
}

}  // namespace linkfix
