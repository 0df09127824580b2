// Small helpers shared by the tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ini/ini_document.h"
#include "tests/shape.h"

namespace linkfix::test {

inline TCodePage Sjis() { return TCodePage::ForId(932); }


inline TIniDocumentPtr Parse(std::string_view text, TCodePage cp = Sjis()) { return ParseDocument(text, cp); }

// Lengths of a stored line at each size border of the memory that holds
// written lines: where the number before it (twice its length) takes a
// second, third and fourth byte (64, 8192, 1 MiB), and the arena's first
// block (64 KiB) and the blocks after it (2 MiB).
inline constexpr std::size_t kStorageBorders[] = {63,    64,    65,      8191,    8192,    8193,    65535,   65536,
                                                  65537, 1048575, 1048576, 1048577, 2097151, 2097152, 2097153};

// n bytes of text that no rule trims or splits, each byte telling its place
// from its neighbours' (so that a byte lost, added or changed shows).
inline std::string Letters(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string Fixture(const std::string& name) { return ReadFile(std::string(LINKFIX_FIXTURES) + "/" + name); }

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    // Portable stand-in for mkdtemp: a random name, created exclusively.
    std::random_device random;
    for (int attempt = 0; path_.empty(); ++attempt) {
      if (attempt == 100) std::abort();
      char name[32];
      std::snprintf(name, sizeof name, "linkfix-test-%08x", static_cast<unsigned>(random()));
      std::filesystem::path candidate = std::filesystem::temp_directory_path() / name;
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate.string();
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Names in the folder, to show that nothing was left behind.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

#ifndef _WIN32
// The test process's own home and state folder, for the saves it makes and
// the runs it starts: made once (each test runs in a process of its own),
// removed at its exit, and set as HOME and XDG_STATE_HOME before any test
// runs, so that no test meets the machine's private folder, nor another
// test's.
inline const std::string& OwnStateHome() {
  static const struct TOwnState {
    std::string path;
    TOwnState() {
      char name[] = "/tmp/linkfix-test-home-XXXXXX";
      if (::mkdtemp(name) == nullptr) std::abort();
      path = name;
    }
    ~TOwnState() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } own;
  return own.path;
}
// The folder for temporary files of this test process's own (TMPDIR, where
// the program's last place for a journal is), sticky and open to every user
// as /tmp is, so that the tests' other users may put theirs there too.
inline const std::string& OwnTmp() {
  static const struct TOwnTmp {
    std::string path;
    TOwnTmp() {
      char name[] = "/tmp/linkfix-test-tmp-XXXXXX";
      if (::mkdtemp(name) == nullptr || ::chmod(name, 01777) != 0) std::abort();
      path = name;
    }
    ~TOwnTmp() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } own;
  return own.path;
}
inline const bool kOwnStateSet = ::setenv("HOME", OwnStateHome().c_str(), 1) == 0 &&
                                 ::setenv("XDG_STATE_HOME", (OwnStateHome() + "/state").c_str(), 1) == 0 &&
                                 ::setenv("TMPDIR", OwnTmp().c_str(), 1) == 0;
#endif

}  // namespace linkfix::test
