// Readable text for the tests: Shift-JIS bytes decoded to UTF-8, so that a
// test compares the program's texts with the words as a person reads them.
#pragma once

#include <string>
#include <string_view>

#ifdef _WIN32
#include "ini/platform/win32/windows_api.h"
#else
#include <iconv.h>
#endif

namespace linkfix::test {

// Converts between code pages; an unconvertible byte ends the result with
// "<?>", so that a comparison shows where.
inline std::string Recode(std::string_view text, const char* to, const char* from) {
#ifdef _WIN32
  auto id = [](const char* name) -> UINT { return std::string_view(name) == "UTF-8" ? CP_UTF8 : 932; };
  int wide = ::MultiByteToWideChar(id(from), MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (wide == 0 && !text.empty()) return "<?>";
  std::wstring w(static_cast<std::size_t>(wide), L'\0');
  ::MultiByteToWideChar(id(from), 0, text.data(), static_cast<int>(text.size()), w.data(), wide);
  int n = ::WideCharToMultiByte(id(to), 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(id(to), 0, w.data(), wide, out.data(), n, nullptr, nullptr);
  return out;
#else
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<?>";
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  char* o = out.data();
  std::size_t left = text.size(), room = out.size();
  bool whole = ::iconv(cd, &in, &left, &o, &room) != static_cast<std::size_t>(-1);
  ::iconv_close(cd);
  out.resize(out.size() - room);
  return whole ? out : out + "<?>";
#endif
}

inline std::string Utf8(std::string_view shift_jis) { return Recode(shift_jis, "UTF-8", "CP932"); }
inline std::string ShiftJis(std::string_view utf8) { return Recode(utf8, "CP932", "UTF-8"); }

}  // namespace linkfix::test
