// The core's code-page tables against the system they stand in for:
// GetCPInfo's lead bytes, CharNextA and CharUpperBuffA, for the ANSI code
// page the test runs in (932, 936, 949, 950 and 1252 under the CI's Wine).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "ini/code_page.h"
#include "ini/platform/win32/windows_api.h"

namespace linkfix {
namespace {

TCodePage System() { return TCodePage::ForId(::GetACP()); }

// The runs for a given code page say which one they mean: a locale that Wine
// did not take would otherwise test 1252 again under another name.
TEST(CodePageWin32, RunsInTheCodePageAskedFor) {
  const char* want = std::getenv("LINKFIX_EXPECT_ACP");
  if (!want) GTEST_SKIP() << "no code page asked for (LINKFIX_EXPECT_ACP)";
  EXPECT_EQ(::GetACP(), static_cast<UINT>(std::strtoul(want, nullptr, 10)));
}

std::string Hex(std::string_view s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  return out;
}

TEST(CodePageWin32, LeadBytesAreTheSystems) {
  CPINFO info{};
  ASSERT_TRUE(::GetCPInfo(CP_ACP, &info));
  bool lead[256] = {};
  for (int i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i]; i += 2)
    for (unsigned b = info.LeadByte[i]; b <= info.LeadByte[i + 1]; ++b) lead[b] = true;
  TCodePage cp = System();
  for (unsigned b = 0; b < 256; ++b) {
    EXPECT_EQ(cp.IsLeadByte(static_cast<unsigned char>(b)), lead[b]) << b;
    EXPECT_EQ(cp.IsLeadByte(static_cast<unsigned char>(b)), ::IsDBCSLeadByte(static_cast<BYTE>(b)) != 0) << b;
  }
  EXPECT_EQ(cp.IsDoubleByte(), info.MaxCharSize == 2);
}

// Every byte followed by every byte, then NUL: the steps agree.
TEST(CodePageWin32, CharNextIsTheSystemsForEveryPair) {
  TCodePage cp = System();
  int differences = 0;
  for (unsigned a = 1; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      const char text[3] = {static_cast<char>(a), static_cast<char>(b), 0};
      std::string_view view(text, 3);
      std::size_t mine = cp.CharNext(view, 0);
      std::size_t system = static_cast<std::size_t>(::CharNextA(text) - text);
      if (mine != system && ++differences <= 10) ADD_FAILURE() << Hex(view) << "core " << mine << " system " << system;
    }
  }
  EXPECT_EQ(differences, 0);
}

// Every single byte and every lead byte followed by every other non-NUL
// byte: the core's folding gives the same bytes as the system's, including
// where the system recodes through Unicode (a pair without a character
// comes back as the default character, one of two codes for a character as
// the preferred one, a shorter result leaves the buffer's last byte).
TEST(CodePageWin32, UpperCasingIsCharUpperBuffA) {
  TCodePage cp = System();
  std::size_t changed = 0, differences = 0;
  auto compare = [&](std::string in) {
    std::string mine = in, system = in;
    cp.UpperInPlace(mine.data(), mine.size());
    ::CharUpperBuffA(system.data(), static_cast<DWORD>(system.size()));
    if (mine != system && ++differences <= 10)
      ADD_FAILURE() << Hex(in) << "core " << Hex(mine) << "system " << Hex(system);
    changed += mine != in;
  };
  for (unsigned a = 0; a < 256; ++a) compare(std::string(1, static_cast<char>(a)));
  for (unsigned a = 0; a < 256; ++a) {
    if (!cp.IsLeadByte(static_cast<unsigned char>(a))) continue;
    for (unsigned b = 1; b < 256; ++b) compare({static_cast<char>(a), static_cast<char>(b)});
  }
  EXPECT_EQ(differences, 0u);
  std::printf("code page %u: %zu inputs change under upper-casing\n", ::GetACP(), changed);
}

}  // namespace
}  // namespace linkfix
