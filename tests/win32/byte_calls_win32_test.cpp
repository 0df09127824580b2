// The program's own memcpy, memmove, memchr and memcmp: every length to
// 300 at every alignment, against a plain loop, with the bytes around each
// range watched; memchr also at the edge of a page the process may not read.
#include <gtest/gtest.h>

#include <cstddef>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ini/platform/win32/windows_api.h"

namespace {

// Called through pointers, so that the compiler neither inlines nor folds
// the calls: each one runs the program's routine.
void* (*volatile copy_bytes)(void*, const void*, std::size_t) = &std::memcpy;
void* (*volatile move_bytes)(void*, const void*, std::size_t) = &std::memmove;
void* (*volatile find_byte)(const void*, int, std::size_t) = &std::memchr;
int (*volatile compare_bytes)(const void*, const void*, std::size_t) = &std::memcmp;

constexpr std::size_t kLongest = 300;
constexpr std::size_t kRoom = 64;  // watched bytes on either side of a range

// Bytes that differ from their neighbours, none of them 0 or a repeat of
// the byte just before.
unsigned char Pattern(std::size_t i) { return static_cast<unsigned char>(1 + (i * 7 + i / 251) % 251); }

// The names this program takes from other modules, from its import table.
std::vector<std::string> ImportedNames() {
  const auto* image = reinterpret_cast<const unsigned char*>(::GetModuleHandleA(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& table = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  std::vector<std::string> names;
  for (const auto* module = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(image + table.VirtualAddress);
       module->Name != 0; ++module) {
    for (const auto* thunk = reinterpret_cast<const IMAGE_THUNK_DATA64*>(image + module->OriginalFirstThunk);
         thunk->u1.AddressOfData != 0; ++thunk) {
      if (IMAGE_SNAP_BY_ORDINAL64(thunk->u1.Ordinal)) continue;
      names.emplace_back(reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(image + thunk->u1.AddressOfData)->Name);
    }
  }
  return names;
}

TEST(ByteCallsWin32, TheProgramsRoutinesStandBeforeTheRuntimes) {
  const std::vector<std::string> names = ImportedNames();
  // The table is read right: the runtime's memset is still taken from it.
  ASSERT_NE(std::find(names.begin(), names.end(), "memset"), names.end());
  for (const char* name : {"memcpy", "memmove", "memchr", "memcmp"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << name << " is the runtime's";
  }
}

TEST(ByteCallsWin32, CopyAtEveryLengthAndAlignment) {
  std::vector<unsigned char> from(kLongest + 2 * kRoom), to(kLongest + 2 * kRoom);
  for (std::size_t i = 0; i < from.size(); ++i) from[i] = Pattern(i);
  for (auto* call : {copy_bytes, move_bytes}) {
    for (std::size_t n = 0; n <= kLongest; ++n) {
      for (std::size_t s = 0; s < 16; ++s) {
        for (std::size_t d = 0; d < 16; ++d) {
          std::fill(to.begin(), to.end(), 0);
          ASSERT_EQ(call(to.data() + kRoom + d, from.data() + kRoom + s, n), to.data() + kRoom + d);
          for (std::size_t i = 0; i < to.size(); ++i) {
            const bool inside = i >= kRoom + d && i < kRoom + d + n;
            const unsigned char expected = inside ? from[i - d + s] : 0;
            if (to[i] != expected) {
              FAIL() << (call == copy_bytes ? "memcpy" : "memmove") << " of " << n << " bytes from alignment " << s
                     << " to " << d << ": byte " << i << " is " << int{to[i]} << ", not " << int{expected};
            }
          }
        }
      }
    }
  }
}

TEST(ByteCallsWin32, MoveWithinOneRangeEitherWay) {
  // Every distance between source and target up to 80 bytes either way.
  // What each byte must be is worked out, not copied: a copy made here
  // would go through the routine itself.
  std::vector<unsigned char> bytes(kLongest + 2 * kRoom + 96);
  for (std::size_t n = 0; n <= kLongest; ++n) {
    for (std::size_t s = 0; s < 16; ++s) {
      for (int shift = -80; shift <= 80; ++shift) {
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = Pattern(i);
        const std::size_t from = kRoom + 40 + s, to = static_cast<std::size_t>(static_cast<long long>(from) + shift);
        ASSERT_EQ(move_bytes(bytes.data() + to, bytes.data() + from, n), bytes.data() + to);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          const unsigned char expected = i >= to && i < to + n ? Pattern(i - to + from) : Pattern(i);
          if (bytes[i] != expected) {
            FAIL() << "memmove of " << n << " bytes from " << from << " by " << shift << ": byte " << i << " is "
                   << int{bytes[i]} << ", not " << int{expected};
          }
        }
      }
    }
  }
}

TEST(ByteCallsWin32, FindAtEveryPositionAndAbsent) {
  // The sought byte all around the range, so a look outside it is seen;
  // the range holds it once, or not at all (at = n). Bytes with the high
  // bit set are compared as unsigned chars, as the C call's int says.
  std::vector<unsigned char> bytes(kLongest + 2 * kRoom);
  for (const int sought : {0x0D, 0x8D, 0x00, -115 /* 0x8D as a signed char */}) {
    const auto b = static_cast<unsigned char>(sought);
    for (std::size_t n = 0; n <= kLongest; ++n) {
      for (std::size_t s = 0; s < 16; ++s) {
        const std::size_t begin = kRoom + s;
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = b;
        for (std::size_t i = begin; i < begin + n; ++i) bytes[i] = static_cast<unsigned char>(b ^ Pattern(i));
        for (std::size_t at = 0; at <= n; ++at) {
          if (at < n) bytes[begin + at] = b;
          const void* found = find_byte(bytes.data() + begin, sought, n);
          const void* expected = at < n ? bytes.data() + begin + at : nullptr;
          if (found != expected) {
            FAIL() << "memchr of " << sought << " in " << n << " bytes at alignment " << s << ", placed at " << at
                   << ": found at " << (found ? static_cast<const unsigned char*>(found) - (bytes.data() + begin) : -1);
          }
          if (at < n) bytes[begin + at] = static_cast<unsigned char>(b ^ Pattern(begin + at));
        }
      }
    }
  }
}

TEST(ByteCallsWin32, FindReadsNoPageThatHoldsNoneOfTheBytes) {
  // Two readable pages between two the process may not read; the ranges
  // end at the last readable byte or start at the first.
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  const std::size_t page = info.dwPageSize;
  auto* base = static_cast<unsigned char*>(::VirtualAlloc(nullptr, 4 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  DWORD old = 0;
  ASSERT_TRUE(::VirtualProtect(base, page, PAGE_NOACCESS, &old));
  ASSERT_TRUE(::VirtualProtect(base + 3 * page, page, PAGE_NOACCESS, &old));
  unsigned char* const first = base + page;
  unsigned char* const end = base + 3 * page;
  std::memset(first, 'a', 2 * page);
  for (std::size_t n = 0; n <= kLongest; ++n) {
    EXPECT_EQ(find_byte(end - n, '\r', n), nullptr) << n;
    EXPECT_EQ(find_byte(first, '\r', n), nullptr) << n;
    if (n > 0) {
      end[-1] = '\r';
      EXPECT_EQ(find_byte(end - n, '\r', n), end - 1) << n;
      end[-1] = 'a';
      first[n - 1] = '\r';
      EXPECT_EQ(find_byte(first, '\r', n), first + n - 1) << n;
      first[n - 1] = 'a';
    }
  }
  ::VirtualFree(base, 0, MEM_RELEASE);
}

int Sign(int v) { return (v > 0) - (v < 0); }

int PlainCompare(const unsigned char* a, const unsigned char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

TEST(ByteCallsWin32, CompareAtEveryLengthAlignmentAndPlaceOfADifference) {
  std::vector<unsigned char> a(kLongest + 2 * kRoom), b(kLongest + 2 * kRoom);
  for (std::size_t n = 0; n <= kLongest; ++n) {
    for (std::size_t sa = 0; sa < 16; ++sa) {
      for (std::size_t sb = 0; sb < 16; ++sb) {
        // Equal ranges with different bytes just outside: still equal.
        const unsigned char* pa = a.data() + kRoom + sa;
        const unsigned char* pb = b.data() + kRoom + sb;
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = 0x55;
        for (std::size_t i = 0; i < n; ++i) a[kRoom + sa + i] = b[kRoom + sb + i] = Pattern(i);
        a[kRoom + sa + n] = 0x00;
        b[kRoom + sb + n] = 0xFF;
        a[kRoom + sa - 1] = 0x00;
        b[kRoom + sb - 1] = 0xFF;
        if (compare_bytes(pa, pb, n) != 0) FAIL() << "memcmp of equal " << n << " bytes at " << sa << ", " << sb;
        // Each place of a difference, either way; the bytes after it
        // differ the other way, so only the first difference decides.
        if (sb != (sa * 5 + 3) % 16) continue;
        for (std::size_t at = 0; at < n; ++at) {
          for (const bool higher : {false, true}) {
            const unsigned char keep = b[kRoom + sb + at];
            b[kRoom + sb + at] = static_cast<unsigned char>(higher ? (keep | 0x80) + 1 : 0);
            if (at + 1 < n) a[kRoom + sa + at + 1] = higher ? 0xFF : 0x00;
            const int expected = PlainCompare(pa, pb, n);
            const int got = compare_bytes(pa, pb, n);
            if (Sign(got) != expected) {
              FAIL() << "memcmp of " << n << " bytes at " << sa << ", " << sb << ", differing at " << at << ": " << got
                     << ", not of the sign of " << expected;
            }
            b[kRoom + sb + at] = keep;
            if (at + 1 < n) a[kRoom + sa + at + 1] = Pattern(at + 1);
          }
        }
      }
    }
  }
}

}  // namespace
