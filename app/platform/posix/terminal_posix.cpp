#include "app/platform/posix/terminal_posix.h"

#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace linkfix {
namespace {

iconv_t g_converter = reinterpret_cast<iconv_t>(-1);
iconv_t g_to_utf8 = reinterpret_cast<iconv_t>(-1);

void WriteRaw(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void WriteConverted(int fd, const char* p, std::size_t n) {
  if (g_converter == reinterpret_cast<iconv_t>(-1)) { WriteRaw(fd, p, n); return; }
  char out[4096];
  char* in = const_cast<char*>(p);
  std::size_t left = n;
  while (left > 0) {
    char* o = out;
    std::size_t room = sizeof out;
    std::size_t r = ::iconv(g_converter, &in, &left, &o, &room);
    WriteRaw(fd, out, static_cast<std::size_t>(o - out));
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      // A byte the converter cannot take goes out as it is.
      WriteRaw(fd, in, 1);
      ++in;
      --left;
    }
  }
  ::iconv(g_converter, nullptr, nullptr, nullptr, nullptr);
}

// Appends what fits of [p, p + n) to out at *used, leaving room for the NUL.
void PutRaw(const char* p, std::size_t n, char* out, std::size_t room, std::size_t* used) {
  std::size_t fit = room - 1 - *used;
  if (n > fit) n = fit;
  std::memcpy(out + *used, p, n);
  *used += n;
}

void PutUtf8(const char* p, std::size_t n, char* out, std::size_t room, std::size_t* used) {
  if (g_to_utf8 == reinterpret_cast<iconv_t>(-1)) { PutRaw(p, n, out, room, used); return; }
  char* in = const_cast<char*>(p);
  std::size_t left = n;
  while (left > 0) {
    char* o = out + *used;
    std::size_t space = room - 1 - *used;
    std::size_t r = ::iconv(g_to_utf8, &in, &left, &o, &space);
    *used = static_cast<std::size_t>(o - out);
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) break;  // full: the rest is cut
    // A byte the converter cannot take goes on as it is.
    PutRaw(in, 1, out, room, used);
    ++in;
    --left;
  }
  ::iconv(g_to_utf8, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void ShiftJisToUtf8(std::string_view text, char* out, std::size_t room, std::size_t verbatim_pos,
                    std::size_t verbatim_len) {
  if (room == 0) return;
  std::size_t used = 0;
  if (verbatim_len == 0 || verbatim_pos + verbatim_len > text.size()) {
    PutUtf8(text.data(), text.size(), out, room, &used);
  } else {
    PutUtf8(text.data(), verbatim_pos, out, room, &used);
    PutRaw(text.data() + verbatim_pos, verbatim_len, out, room, &used);
    PutUtf8(text.data() + verbatim_pos + verbatim_len, text.size() - verbatim_pos - verbatim_len, out, room,
            &used);
  }
  out[used] = '\0';
}

const char* LocaleName() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) return value;
  }
  return "C";
}

void InitTerminalText() {
  const char* locale = LocaleName();
  const char* dot = std::strchr(locale, '.');
  char charset[64] = "UTF-8";
  if (dot) {
    std::size_t n = std::strcspn(dot + 1, "@");
    if (n > 0 && n < sizeof charset) {
      std::memcpy(charset, dot + 1, n);
      charset[n] = '\0';
    }
  }
  if (strcasecmp(charset, "utf8") == 0) std::strcpy(charset, "UTF-8");
  if (strcasecmp(charset, "sjis") == 0) std::strcpy(charset, "CP932");
  g_converter = ::iconv_open(charset, "CP932");
  if (g_converter == reinterpret_cast<iconv_t>(-1)) g_converter = ::iconv_open("UTF-8", "CP932");
  g_to_utf8 = ::iconv_open("UTF-8", "CP932");
}

void WriteTerminalText(int fd, std::string_view text, std::size_t verbatim_pos, std::size_t verbatim_len) {
  if (verbatim_len == 0 || verbatim_pos + verbatim_len > text.size()) {
    WriteConverted(fd, text.data(), text.size());
    return;
  }
  WriteConverted(fd, text.data(), verbatim_pos);
  WriteRaw(fd, text.data() + verbatim_pos, verbatim_len);
  WriteConverted(fd, text.data() + verbatim_pos + verbatim_len, text.size() - verbatim_pos - verbatim_len);
}

}  // namespace linkfix
