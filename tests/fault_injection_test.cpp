// The whole program under faults of the file system, of other programs and
// of memory. Every run ends with a clear error (status 1, the report on
// standard error) or a correct repair, the document is never lost, and no
// temporary file is left behind.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <functional>

#include "big_document.h"
#include "run_util.h"
#include "test_util.h"

namespace linkfix {
namespace {

using test::ReadFile;
using test::TempDir;
using test::TRun;
using test::WriteFile;

const std::string kCompletion = "修正が終わりました\n";
const std::string kCreateError = "EFCreateError";
const std::string kWriteError = "EWriteError";
const std::string kOpenError = "EFOpenError";

// The report names the kind first and the message on its second line.
void ExpectReport(const TRun& r, const std::string& kind, const std::string& message) {
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("\n" + kind + " がモジュール linkfix の "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("で発生しました。\r\n" + message + "\r\n"), std::string::npos) << r.err;
}
std::string CreateMessage(const std::string& path) { return "ファイル " + path + " を作成できません."; }

// A small file system of its own, mounted for one test; none where mounting
// is not allowed.
class TSmallDisk {
 public:
  TSmallDisk(const std::string& where, const std::string& options) : where_(where) {
    ::mkdir(where.c_str(), 0755);
    mounted_ = ::mount("linkfix-test", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TSmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool MakeReadOnly() {
    return ::mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string where_;
  bool mounted_ = false;
};

// Sets or clears the immutable attribute; false where the file system has none.
bool SetImmutable(const std::string& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// A document whose repair is larger than the file it comes from: links
// without Main and Point gain both, and every line gains a CR.
std::string GrowingDocument(int links) {
  std::string text = "[RerederurIvad]\nLinks=" + std::to_string(links) + "\n";
  for (int i = 0; i < links; ++i) text += "[Link" + std::to_string(i) + "]\nOrigin=1\nFinal=2\n";
  return text;
}

TEST(FaultInjection, DiskFullLeavesTheOldFile) {
  TempDir dir;
  const std::string old = GrowingDocument(2000);
  const struct { const char* name; std::string options; bool fill, hard_link; std::string kind; } kCases[] = {
      // No room for the new text: the write fails.
      {"full disk", "size=256k", true, false, kWriteError},
      // Written in place, so the room must be there before the old text goes.
      {"full disk, hard-linked document", "size=256k", true, true, kWriteError},
      // No room for another file at all: the temporary cannot be created.
      {"no free inode", "size=1m,nr_inodes=2", false, false, kCreateError},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string mount_point = dir / c.name;
    TSmallDisk disk(mount_point, c.options);
    if (!disk.mounted()) {
      std::printf("note: case \"%s\" not run: mounting a tmpfs is not allowed here\n", c.name);
      continue;
    }
    const std::string path = mount_point + "/doc.ini";
    WriteFile(path, old);
    std::vector<std::string> before{"doc.ini"};
    if (c.hard_link) {
      ASSERT_EQ(::link(path.c_str(), (mount_point + "/other.ini").c_str()), 0);
      before.push_back("other.ini");
    }
    if (c.fill) {
      // Leave less room than the repaired text needs.
      struct statvfs fs;
      ASSERT_EQ(::statvfs(mount_point.c_str(), &fs), 0);
      std::size_t free = fs.f_bavail * fs.f_frsize;
      ASSERT_GT(free, 8192u);
      WriteFile(mount_point + "/ballast", std::string(free - 8192, 'b'));
      before.insert(before.begin(), "ballast");
    }
    TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = mount_point});
    ExpectReport(r, c.kind, c.kind == kWriteError ? "ストリームへの書き込みエラー." : CreateMessage("doc.ini"));
    EXPECT_EQ(ReadFile(path), old);
    std::vector<std::string> after;
    for (auto& e : std::filesystem::directory_iterator(mount_point)) after.push_back(e.path().filename());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
  }
}

// Where no file system can be mounted, a file-size limit stands in for the
// full disk; the limit's signal must not end the run unreported.
TEST(FaultInjection, FileSizeLimitLeavesTheOldFile) {
  const std::string old = GrowingDocument(2000);
  for (bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "hard-linked" : "plain");
    TempDir dir;
    WriteFile(dir / "doc.ini", old);
    if (hard_link) {
      ASSERT_EQ(::link((dir / "doc.ini").c_str(), (dir / "other.ini").c_str()), 0);
    }
    TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .file_size = 64 << 10});
    ExpectReport(r, kWriteError, "ストリームへの書き込みエラー.");
    EXPECT_EQ(ReadFile(dir / "doc.ini"), old);
    EXPECT_EQ(dir.Entries().size(), hard_link ? 2u : 1u);
  }
}

TEST(FaultInjection, FilesThatCannotBeReplacedStayAsTheyWere) {
  TempDir dir;
  const std::string old = "[RerederurIvad]\nLinks=1\n[Link0]\nOrigin=1\nFinal=1\n";
  struct TCase {
    const char* name;
    std::string arg;  // relative to the case's folder
    std::function<bool(const std::string& folder)> set_up;  // false: not possible here
    std::function<void(const std::string& folder)> tear_down;
  };
  std::unique_ptr<TSmallDisk> disk;
  const TCase kCases[] = {
      {"immutable file", "doc.ini",
       [&](const std::string& f) { WriteFile(f + "/doc.ini", old); return SetImmutable(f + "/doc.ini", true); },
       [&](const std::string& f) { SetImmutable(f + "/doc.ini", false); }},
      {"read-only file system", "doc.ini",
       [&](const std::string& f) {
         disk = std::make_unique<TSmallDisk>(f, "size=1m");
         if (!disk->mounted()) return false;
         WriteFile(f + "/doc.ini", old);
         return disk->MakeReadOnly();
       },
       [&](const std::string&) { disk.reset(); }},
      {"missing folder", "no/such/doc.ini", [](const std::string&) { return true; }, [](const std::string&) {}},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir / c.name;
    ::mkdir(folder.c_str(), 0755);
    if (!c.set_up(folder)) {
      std::printf("note: case \"%s\" not run: not possible on this system\n", c.name);
      c.tear_down(folder);
      continue;
    }
    std::vector<std::string> before;
    for (auto& e : std::filesystem::directory_iterator(folder)) before.push_back(e.path().filename());
    TRun r = test::RunLinkfix({c.arg}, {.cwd = folder});
    ExpectReport(r, kCreateError, CreateMessage(c.arg));
    std::vector<std::string> after;
    for (auto& e : std::filesystem::directory_iterator(folder)) after.push_back(e.path().filename());
    EXPECT_EQ(after, before);
    if (!before.empty()) {
      EXPECT_EQ(ReadFile(folder + "/doc.ini"), old);
    }
    c.tear_down(folder);
  }
}

// A folder that refuses new files cannot take the temporary file; a
// document the user may write is then repaired in place.
TEST(FaultInjection, FolderRefusingNewFilesGetsTheRepairInPlace) {
  TempDir dir;
  WriteFile(dir / "doc.ini", test::Fixture("damaged.ini"));
  ::chmod((dir / "doc.ini").c_str(), 0666);
  ::chmod(dir.path().c_str(), 0555);
  TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .as_nobody = true});
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "doc.ini"), test::Fixture("damaged.repaired.ini"));
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"doc.ini"});
}

// The file is there when the program looks for it and gone when it opens
// it: removed by another program in between (a preloaded shim does so).
TEST(FaultInjection, FileVanishingBeforeTheOpenIsAnOpenError) {
  TempDir dir;
  const std::string path = dir / "doc.ini";
  WriteFile(path, test::Fixture("damaged.ini"));
  TRun r = test::RunLinkfix({path}, {.env = {"LD_PRELOAD=" LINKFIX_VANISH_SHIM, "LINKFIX_VANISH=" + path,
                                             "ASAN_OPTIONS=verify_asan_link_order=0"}});
  ExpectReport(r, kOpenError, "ファイル " + path + " は開けません.");
  // No empty document was saved in its place.
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(FaultInjection, SymbolicLinksStayAndTheirTargetsAreRepaired) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // name, what it points at
    bool target_exists;
    int status;
    std::string kind = kCreateError;  // the error's kind when status is 1
  } kCases[] = {
      {"link to a file in another folder", {{"a/doc.ini", "../b/real.ini"}}, true, 0},
      {"absolute link", {{"a/doc.ini", "@/b/real.ini"}}, true, 0},
      {"chain of links", {{"a/doc.ini", "mid.ini"}, {"a/mid.ini", "../b/real.ini"}}, true, 0},
      // A link to nothing: the repair creates the file it points at.
      {"dangling link", {{"a/doc.ini", "../b/real.ini"}}, false, 0},
      {"dangling chain", {{"a/doc.ini", "mid.ini"}, {"a/mid.ini", "../b/real.ini"}}, false, 0},
      {"link into a missing folder", {{"a/doc.ini", "../none/real.ini"}}, false, 1},
      // The load cannot look at what the path names: not "no file".
      {"loop", {{"a/doc.ini", "mid.ini"}, {"a/mid.ini", "doc.ini"}}, false, 1, kOpenError},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ::mkdir((dir / "a").c_str(), 0755);
    ::mkdir((dir / "b").c_str(), 0755);
    if (c.target_exists) WriteFile(dir / "b/real.ini", test::Fixture("damaged.ini"));
    for (auto [name, to] : c.links) {
      if (to[0] == '@') to = dir.path() + to.substr(1);
      ASSERT_EQ(::symlink(to.c_str(), (dir / name).c_str()), 0);
    }
    TRun r = test::RunLinkfix({"a/doc.ini"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, c.status) << r.err;
    for (auto [name, to] : c.links) {
      if (to[0] == '@') to = dir.path() + to.substr(1);
      std::error_code ec;
      EXPECT_TRUE(std::filesystem::is_symlink(dir / name)) << name;
      EXPECT_EQ(std::filesystem::read_symlink(dir / name, ec).string(), to) << name;
    }
    std::vector<std::string> b;
    for (auto& e : std::filesystem::directory_iterator(dir / "b")) b.push_back(e.path().filename());
    if (c.status == 0) {
      EXPECT_EQ(b, std::vector<std::string>{"real.ini"});
      EXPECT_EQ(ReadFile(dir / "b/real.ini"),
                c.target_exists ? test::Fixture("damaged.repaired.ini") : "[RerederurIvad]\r\nLinks=0\r\n\r\n");
    } else {
      EXPECT_TRUE(b.empty());
      EXPECT_NE(r.err.find(c.kind), std::string::npos) << r.err;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a"), {}),
              static_cast<std::ptrdiff_t>(c.links.size()));
  }
}

TEST(FaultInjection, HardLinkedDocumentKeepsAllItsNames) {
  TempDir dir;
  ::mkdir((dir / "sub").c_str(), 0755);
  WriteFile(dir / "doc.ini", test::Fixture("damaged.ini"));
  ASSERT_EQ(::link((dir / "doc.ini").c_str(), (dir / "second.ini").c_str()), 0);
  ASSERT_EQ(::link((dir / "doc.ini").c_str(), (dir / "sub/third.ini").c_str()), 0);
  struct stat before;
  ASSERT_EQ(::stat((dir / "doc.ini").c_str(), &before), 0);
  TRun r = test::RunLinkfix({"second.ini"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* name : {"doc.ini", "second.ini", "sub/third.ini"}) {
    struct stat st;
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, before.st_ino) << name;
    EXPECT_EQ(st.st_nlink, 3u) << name;
    EXPECT_EQ(ReadFile(dir / name), test::Fixture("damaged.repaired.ini")) << name;
  }
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"doc.ini", "second.ini", "sub"}));
}

// Under an address-space limit the run either repairs the document or
// reports EOutOfMemory with the file untouched, wherever memory runs out:
// the limits step from the least under which the program starts and speaks
// up to just below what the repair needs.
TEST(FaultInjection, MemoryExhaustionIsReportedAndTheFileKept) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve far more address space than any limit";
#endif
  TempDir dir;
  const std::string path = dir / "doc.ini";
  test::TBigDocument doc;
  doc.links = 200000;
  const std::string old = doc.InputText();

  // The least limit under which the program starts and speaks (its
  // libraries and the text converter need address space before any repair
  // begins), to 64 KiB.
  auto starts = [&](rlim_t limit) {
    TRun r = test::RunLinkfix({}, {.address_space = limit});
    return r.status == 0 && r.out == "修正するファイルをEXEファイルのアイコンにドロップしてください\n";
  };
  rlim_t floor_low = 1 << 20, floor_high = 1 << 30;
  ASSERT_TRUE(starts(floor_high));
  while (floor_high - floor_low > (64 << 10)) {
    rlim_t mid = (floor_low + floor_high) / 2;
    (starts(mid) ? floor_high : floor_low) = mid;
  }
  const rlim_t start_floor = floor_high;

  int repaired = 0, out_of_memory = 0;
  // Runs once under the limit; true when the repair succeeded.
  auto run = [&](rlim_t limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    WriteFile(path, old);
    TRun r = test::RunLinkfix({path}, {.address_space = limit, .deadline_seconds = 60});
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"doc.ini"});
    if (r.status == 0) {
      EXPECT_EQ(r.out, kCompletion);
      EXPECT_TRUE(doc.FileIsRepaired(path));
      ++repaired;
      return true;
    }
    ExpectReport(r, "EOutOfMemory", "メモリが足りません.");
    EXPECT_TRUE(ReadFile(path) == old);
    ++out_of_memory;
    return false;
  };

  // The least limit that lets the repair through, to 64 KiB.
  rlim_t low = start_floor, high = 1 << 30;
  ASSERT_FALSE(run(low));
  ASSERT_TRUE(run(high));
  while (high - low > (64 << 10)) {
    rlim_t mid = (low + high) / 2;
    (run(mid) ? high : low) = mid;
  }
  // Spread below it, so that memory runs out in every stage of the run.
  for (int i = 1; i <= 12; ++i) run(high - (high - start_floor) * static_cast<rlim_t>(i) / 13);
  std::printf("%d runs repaired, %d reported EOutOfMemory; the least limit was %lu KiB\n", repaired,
              out_of_memory, static_cast<unsigned long>(high >> 10));
}

// A folder for one test inside the build tree, removed with what it holds.
class TScratch {
 public:
  TScratch() {
    std::string tmpl = std::string(LINKFIX_SCRATCH) + "/linkfix-big-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TScratch() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(FaultInjection, DocumentOfSeveralHundredMegabytes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "runs in the release build";
#endif
  TScratch dir;
  struct statvfs fs;
  ASSERT_EQ(::statvfs(dir.path().c_str(), &fs), 0);
  if (fs.f_bavail * fs.f_frsize < (1ull << 30)) GTEST_SKIP() << "less than 1 GiB free in the build folder";
  test::TBigDocument doc;
  doc.links = 150000;
  doc.data_every = 2;
  doc.data_lines = 16;
  doc.value_size = 250;
  const std::string path = dir.path() + "/big.ini";
  doc.WriteInput(path);
  ASSERT_GT(std::filesystem::file_size(path), 300u << 20);

  TRun r = test::RunLinkfix({path}, {.deadline_seconds = 300});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kCompletion);
  EXPECT_TRUE(doc.FileIsRepaired(path));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace linkfix
