// The error kinds: names, messages (Shift-JIS, the path byte for byte) and
// the hierarchy the failure report relies on.
#include <gtest/gtest.h>

#include <memory>

#include "ini/errors.h"

namespace linkfix {
namespace {

TEST(Errors, KindsCarryTheirNamesAndMessages) {
  const std::string path = "C:\\\x83\x66\x81\x5b\x83\x5e\\a b.ini";  // a Shift-JIS folder name
  const struct { const Exception& e; const char* kind; std::string message; } kCases[] = {
      {EFOpenError(path), "EFOpenError",
       "\x83\x74\x83\x40\x83\x43\x83\x8b " + path + " \x82\xcd\x8a\x4a\x82\xaf\x82\xdc\x82\xb9\x82\xf1"},
      {EFCreateError(path), "EFCreateError",
       "\x83\x74\x83\x40\x83\x43\x83\x8b " + path + " \x82\xf0\x8d\xec\x90\xac\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1"},
      {EWriteError(), "EWriteError",
       "\x83\x58\x83\x67\x83\x8a\x81\x5b\x83\x80\x82\xd6\x82\xcc\x8f\x91\x82\xab\x8d\x9e\x82\xdd\x83\x47\x83\x89\x81\x5b"},
      {EOutOfMemory(), "EOutOfMemory", "\x83\x81\x83\x82\x83\x8a\x82\xaa\x91\xab\x82\xe8\x82\xdc\x82\xb9\x82\xf1"},
      {EFormatError(path), "EFormatError",
       "\x83\x74\x83\x40\x83\x43\x83\x8b " + path +
           " \x82\xcc\x8c\x60\x8e\xae\x82\xaa\x90\xb3\x82\xb5\x82\xad\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1"},
  };
  for (const auto& c : kCases) {
    EXPECT_STREQ(c.e.KindName(), c.kind);
    EXPECT_EQ(c.e.Message(), c.message) << c.kind;
    if (c.e.VerbatimLen() != 0) {
      EXPECT_EQ(c.e.Message().substr(c.e.VerbatimPos(), c.e.VerbatimLen()), path);
    }
  }
}

TEST(Errors, HierarchyMatchesTheKinds) {
  EFOpenError open("p");
  EFCreateError create("p");
  EWriteError write;
  EOutOfMemory memory;
  EXPECT_NE(dynamic_cast<const EStreamError*>(static_cast<const Exception*>(&open)), nullptr);
  EXPECT_NE(dynamic_cast<const EStreamError*>(static_cast<const Exception*>(&create)), nullptr);
  EXPECT_NE(dynamic_cast<const EFilerError*>(static_cast<const Exception*>(&write)), nullptr);
  EXPECT_NE(dynamic_cast<const EStreamError*>(static_cast<const Exception*>(&write)), nullptr);
  EXPECT_NE(dynamic_cast<const EHeapException*>(static_cast<const Exception*>(&memory)), nullptr);
  EXPECT_EQ(dynamic_cast<const EStreamError*>(static_cast<const Exception*>(&memory)), nullptr);
}

// Distinct bodies, so that the compiler cannot merge the two functions.
[[gnu::noinline]] Exception* RaiseHere() { return new EWriteError(); }
[[gnu::noinline]] Exception* RaiseThere(volatile int* sink) {
  *sink = 1;
  return new EFOpenError("x");
}

TEST(Errors, TwoRaiseSitesGiveTwoPlaces) {
  volatile int sink = 0;
  std::unique_ptr<Exception> a(RaiseHere()), b(RaiseThere(&sink)), c(RaiseHere());
  EXPECT_NE(a->Place(), 0u);
  EXPECT_NE(a->Place(), b->Place());
  EXPECT_EQ(a->Place(), c->Place());
}

}  // namespace
}  // namespace linkfix
