// The whole program under faults of the file system, of other programs and
// of memory. Every run ends with a clear error (status 1, the report on
// standard error) or a correct repair, the document is never lost, and no
// temporary file is left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>

#include "big_document.h"
#include "run_util.h"
#include "test_util.h"

namespace linkfix {
namespace {

using test::ExpectReport;
using test::ReadFile;
using test::TempDir;
using test::TRun;
using test::WriteFile;

const std::string kCompletion = "修正が終わりました\n";
const std::string kCreateError = "EFCreateError";
const std::string kWriteError = "EWriteError";
const std::string kOpenError = "EFOpenError";

std::string CreateMessage(const std::string& path) { return "ファイル " + path + " を作成できません."; }

// The fault shim preloaded into linkfix, aimed at the document at path.
std::vector<std::string> FaultShim(const std::string& path, std::vector<std::string> more) {
  more.insert(more.begin(), {"LD_PRELOAD=" LINKFIX_FAULT_SHIM, "LINKFIX_DOC=" + path,
                             "ASAN_OPTIONS=verify_asan_link_order=0"});
  return more;
}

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
  std::string not_run;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string mount_point = dir / c.name;
    TSmallDisk disk(mount_point, c.options);
    if (!disk.mounted()) {
      not_run += std::string(" \"") + c.name + "\"";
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
  if (!not_run.empty()) GTEST_SKIP() << "mounting a tmpfs is not allowed here; not run:" << not_run;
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
  std::string not_run;
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir / c.name;
    ::mkdir(folder.c_str(), 0755);
    if (!c.set_up(folder)) {
      not_run += std::string(" \"") + c.name + "\"";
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
  if (!not_run.empty()) GTEST_SKIP() << "not possible on this system; not run:" << not_run;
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

// ---- Linux in the wild: what real machines put in a document's way ----

std::string OpenMessage(const std::string& path) { return "ファイル " + path + " は開けません."; }
std::string ChangedMessage(const std::string& path) { return "ファイル " + path + " は読み込んだ後で変更されました."; }

// A folder that an ordinary user may change.
void OpenToAll(const TempDir& dir) { ::chmod(dir.path().c_str(), 0777); }

// Only "nothing there" is no file: a path the system refuses to look at is
// an open error, and nothing is written anywhere.
TEST(FaultInjection, PathTheSystemRefusesIsAnOpenError) {
  const struct {
    const char* name;
    std::function<std::string(const TempDir&)> set_up;  // gives the argument
    bool as_nobody;
  } kCases[] = {
      // 41 links "s -> ." before the file: the system gives up (ELOOP),
      // though following the path by hand reaches C.
      {"too many links on the way",
       [](const TempDir& d) {
         EXPECT_EQ(::symlink(".", (d / "s").c_str()), 0);
         std::string arg;
         for (int i = 0; i < 41; ++i) arg += "s/";
         return arg + "C";
       },
       false},
      {"a folder the user may not search",
       [](const TempDir& d) {
         ::mkdir((d / "closed").c_str(), 0700);
         WriteFile(d / "closed/C", test::Fixture("damaged.ini"));
         return std::string("closed/C");
       },
       true},
      {"a name too long", [](const TempDir&) { return std::string(300, 'n') + "/C"; }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "C", test::Fixture("damaged.ini"));
    const std::string arg = c.set_up(dir);
    const std::vector<std::string> before = dir.Entries();
    TRun r = test::RunLinkfix({arg}, {.cwd = dir.path(), .as_nobody = c.as_nobody});
    ExpectReport(r, kOpenError, OpenMessage(arg));
    EXPECT_EQ(ReadFile(dir / "C"), test::Fixture("damaged.ini"));
    EXPECT_EQ(dir.Entries(), before);
  }
}

// An absolute path of 4,094 bytes, the longest the system opens: the save
// works beside the file, not through a longer path.
TEST(FaultInjection, LongestPathIsRepaired) {
  TempDir dir;
  std::string path = dir.path();
  std::size_t room = 4094 - path.size() - std::strlen("/doc.ini");
  int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
  while (room > 0) {
    std::size_t n = room > 203 ? 200 : room - 1;
    std::string part(n, 'd');
    ASSERT_EQ(::mkdirat(folder, part.c_str(), 0755), 0);
    int next = ::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(folder);
    folder = next;
    path += "/" + part;
    room -= n + 1;
  }
  ::close(folder);
  path += "/doc.ini";
  ASSERT_EQ(path.size(), 4094u);
  WriteFile(path, test::Fixture("damaged.ini"));
  TRun r = test::RunLinkfix({path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(path), test::Fixture("damaged.repaired.ini"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()), {}), 1);
}

// Set-user-ID and set-group-ID bits survive an ordinary user's repair: the
// mode is set after the text is written. In a set-group-ID folder of a group
// the user is not in, the new file has the document's group from the folder
// (where the user could not have given it).
TEST(FaultInjection, SetIdBitsSurviveTheRepair) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an ordinary user's file";
  const struct {
    mode_t mode;
    gid_t group;  // the document's; root's group (0): the folder's too, set-group-ID
  } kCases[] = {{04754, 65534}, {02754, 65534}, {06754, 65534}, {01640, 65534}, {0640, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    SCOPED_TRACE(c.group);
    TempDir dir;
    OpenToAll(dir);
    if (c.group == 0) {
      ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(dir.path().c_str(), 02777), 0);
    }
    const std::string path = dir / "doc.ini";
    WriteFile(path, test::Fixture("damaged.ini"));
    ASSERT_EQ(::chown(path.c_str(), 65534, c.group), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .as_nobody = true});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(ReadFile(path), test::Fixture("damaged.repaired.ini"));
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"doc.ini"});
  }
}

// An access list as the system stores it: version 2, then tag, permissions
// and id for each entry.
std::string AccessList(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
  std::string bytes;
  auto put = [&](std::uint32_t v, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(2, 4);
  for (auto [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return bytes;
}
constexpr std::uint32_t kUserObj = 1, kUser = 2, kGroupObj = 4, kGroup = 8, kMask = 0x10, kOther = 0x20, kAny = 0xFFFFFFFF;

std::string Attribute(const std::string& path, const char* name) {
  char value[256];
  ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(n));
}

// Extended attributes, the access list among them, stay with the document;
// where the user cannot give one to a new file, the document is written in
// place; a default access list of the folder does not creep in.
TEST(FaultInjection, ExtendedAttributesAndAccessListsStay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set security attributes";
  const std::string grant_nobody =
      AccessList({{kUserObj, 6, kAny}, {kUser, 4, 65534}, {kGroupObj, 0, kAny}, {kMask, 4, kAny}, {kOther, 0, kAny}});
  const struct {
    const char* name;
    bool as_nobody;
    std::vector<std::pair<const char*, std::string>> on_file;
    std::string folder_default;  // a default access list on the folder
  } kCases[] = {
      {"access list granting another user", false, {{"system.posix_acl_access", grant_nobody}}, ""},
      {"user and security attributes", false, {{"user.linkfix", "kept"}, {"security.linkfix", "label"}}, ""},
      // An ordinary user may not set security attributes on a new file.
      {"security attribute, ordinary user", true, {{"security.linkfix", "label"}, {"user.linkfix", "kept"}}, ""},
      {"no list, folder with a default list", false, {}, grant_nobody},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    OpenToAll(dir);
    const std::string path = dir / "doc.ini";
    WriteFile(path, test::Fixture("damaged.ini"));
    ::chmod(path.c_str(), 0640);
    if (c.as_nobody) { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); }
    bool set = true;
    for (const auto& [name, value] : c.on_file)
      set = set && ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
    if (!c.folder_default.empty())
      set = set && ::setxattr(dir.path().c_str(), "system.posix_acl_default", c.folder_default.data(),
                              c.folder_default.size(), 0) == 0;
    if (!set) GTEST_SKIP() << "the file system takes no such attributes here";
    struct stat before, after;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .as_nobody = c.as_nobody});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(path), test::Fixture("damaged.repaired.ini"));
    for (const auto& [name, value] : c.on_file) { EXPECT_EQ(Attribute(path, name), value) << name; }
    if (c.on_file.empty()) { EXPECT_EQ(Attribute(path, "system.posix_acl_access"), "(none)"); }
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    if (c.as_nobody) { EXPECT_EQ(after.st_ino, before.st_ino) << "not written in place"; }
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"doc.ini"});
  }
}

// Where the name cannot be replaced but the document may be written, the
// repair goes into the document itself.
TEST(FaultInjection, BindMountedDocumentIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TempDir dir;
  WriteFile(dir / "source.ini", test::Fixture("damaged.ini"));
  WriteFile(dir / "doc.ini", "");
  if (::mount((dir / "source.ini").c_str(), (dir / "doc.ini").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "bind mounts are not allowed here";
  TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path()});
  ::umount2((dir / "doc.ini").c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "source.ini"), test::Fixture("damaged.repaired.ini"));
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"doc.ini", "source.ini"}));
}

// A bind-mounted document of long runs of link sections, written in place:
// a failure partway puts every old byte back.
TEST(FaultInjection, BindMountedDocumentFailingPartwayGetsAllItsOldBytesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TempDir dir;
  test::TBigDocument big;
  big.links = 40000;
  big.data_every = 1 << 30;  // one long run of link sections, removed together
  const std::string old = big.InputText();
  WriteFile(dir / "source.ini", old);
  WriteFile(dir / "doc.ini", "");
  if (::mount((dir / "source.ini").c_str(), (dir / "doc.ini").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "bind mounts are not allowed here";
  TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(),
                                          .env = FaultShim(dir / "source.ini", {"LINKFIX_FAIL=fsync:5:1:1"})});
  ExpectReport(r, kWriteError, "ストリームへの書き込みエラー.");
  EXPECT_TRUE(ReadFile(dir / "source.ini") == old);
  r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path()});
  ::umount2((dir / "doc.ini").c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(big.FileIsRepaired(dir / "source.ini"));
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"doc.ini", "source.ini"}));
}

// Root's 0666 file in a sticky folder, repaired by another user: the name
// is not the user's to replace, the file is the user's to write.
TEST(FaultInjection, OthersFileInAStickyFolderIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the document";
  TempDir dir;
  ::chmod(dir.path().c_str(), 01777);
  const std::string path = dir / "doc.ini";
  WriteFile(path, test::Fixture("damaged.ini"));
  ::chmod(path.c_str(), 0666);
  TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .as_nobody = true});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(path), test::Fixture("damaged.repaired.ini"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"doc.ini"});
}

// Another program rewrites the document between the load and the save (a
// preloaded shim does so as the save opens it): the run says so and keeps
// the other program's bytes.
TEST(FaultInjection, DocumentChangedDuringTheRunIsKept) {
  for (bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "hard-linked" : "plain");
    TempDir dir;
    const std::string path = dir / "doc.ini";
    WriteFile(path, test::Fixture("damaged.ini"));
    if (hard_link) { ASSERT_EQ(::link(path.c_str(), (dir / "other.ini").c_str()), 0); }
    TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(),
                                            .env = {"LD_PRELOAD=" LINKFIX_VANISH_SHIM, "LINKFIX_CHANGE=" + path,
                                                    "ASAN_OPTIONS=verify_asan_link_order=0"}});
    ExpectReport(r, "EFChangedError", ChangedMessage("doc.ini"));
    EXPECT_EQ(ReadFile(path), "[theirs]\r\n");
    EXPECT_EQ(dir.Entries().size(), hard_link ? 2u : 1u);
  }
}

// Two runs on one file at once: the second waits for the first's lock and
// repairs its output; neither fails.
TEST(FaultInjection, TwoRunsOnOneFileBothSucceed) {
  TempDir dir;
  const std::string path = dir / "doc.ini";
  test::TBigDocument doc;
  doc.links = 3000;
  const std::string old = doc.InputText();
  constexpr int kPairs = 40;
  int failed = 0;
  for (int pair = 0; pair < kPairs; ++pair) {
    WriteFile(path, old);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t a = test::StartLinkfix({path}, {});
    pid_t b = test::StartLinkfix({path}, {});
    int sa = test::WaitFor(a, deadline), sb = test::WaitFor(b, deadline);
    failed += (sa != 0) + (sb != 0);
    EXPECT_EQ(sa, 0) << "pair " << pair;
    EXPECT_EQ(sb, 0) << "pair " << pair;
    ASSERT_TRUE(doc.FileIsRepaired(path)) << "pair " << pair;
    ASSERT_EQ(dir.Entries(), std::vector<std::string>{"doc.ini"});
  }
  std::printf("%d pairs, %d runs failed\n", kPairs, failed);
}

// A file of 3 GB of NUL bytes (sparse: it costs no disk) is refused at its
// first byte, without reading the rest into memory.
TEST(FaultInjection, HugeFileOfNulBytesIsRefusedAtOnce) {
  TempDir dir;
  const std::string path = dir / "zeros.ini";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::ftruncate(fd, 3000000000), 0);
    ::close(fd);
  }
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The child counts what it shares with this process until it starts
  // linkfix: give back what earlier tests left in the heap first.
  ::malloc_trim(0);
  pid_t pid = test::StartLinkfix({path}, {.deadline_seconds = 60}, -1, out[1]);
  ::close(out[1]);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << err;
  EXPECT_NE(err.find("EFormatError"), std::string::npos) << err;
  EXPECT_LT(usage.ru_maxrss, 64 << 10) << "KiB resident at the peak";
  EXPECT_EQ(std::filesystem::file_size(path), 3000000000u);
  std::printf("peak resident %ld KiB\n", usage.ru_maxrss);
}

// ---- Writing into the document itself ----

// An ext2 image on a loop device: a small disk whose file system has no
// fallocate, as older and simpler file systems are.
class TLoopDisk {
 public:
  TLoopDisk(const std::string& image, const std::string& where) : where_(where) {
    ::mkdir(where.c_str(), 0755);
    const std::string make = "dd if=/dev/zero of='" + image + "' bs=1M count=8 status=none && mkfs.ext2 -q -F '" +
                             image + "' && mount -o loop '" + image + "' '" + where + "' 2>/dev/null";
    mounted_ = ::geteuid() == 0 && std::system(make.c_str()) == 0;
  }
  ~TLoopDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};

// Row by row, the file system says no before the new text is whole: the
// room for it is proven before an old byte is overwritten (there being no
// fallocate, the part beyond the old end goes first), so every name keeps
// the old bytes.
TEST(FaultInjection, DiskWithoutFallocateKeepsTheOldBytes) {
  TempDir dir;
  TLoopDisk disk(dir / "disk.img", dir / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "needs root and a loop device to mount an ext2 image";
  const std::string mount_point = dir / "disk";
  const std::string old = GrowingDocument(20000);
  for (bool hard_link : {true, false}) {
    SCOPED_TRACE(hard_link ? "hard-linked" : "plain");
    const std::string path = mount_point + "/doc.ini";
    WriteFile(path, old);
    if (hard_link) { ASSERT_EQ(::link(path.c_str(), (mount_point + "/other.ini").c_str()), 0); }
    {
      int fd = ::open(path.c_str(), O_WRONLY);
      ASSERT_NE(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20), 0);
      EXPECT_EQ(errno, EOPNOTSUPP);
      ::close(fd);
    }
    // Leave half of what the text grows by; root may use the reserved blocks.
    struct statvfs fs;
    ASSERT_EQ(::statvfs(mount_point.c_str(), &fs), 0);
    const std::size_t free = fs.f_bfree * fs.f_frsize, room = 64 << 10;
    ASSERT_GT(free, room + (64 << 10));
    WriteFile(mount_point + "/ballast", std::string(free - room, 'b'));
    TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = mount_point});
    ExpectReport(r, kWriteError, "ストリームへの書き込みエラー.");
    EXPECT_TRUE(ReadFile(path) == old);
    if (hard_link) { EXPECT_TRUE(ReadFile(mount_point + "/other.ini") == old); }
    std::vector<std::string> after;
    for (auto& e : std::filesystem::directory_iterator(mount_point)) after.push_back(e.path().filename());
    std::sort(after.begin(), after.end());
    std::vector<std::string> expected{"ballast", "doc.ini", "lost+found"};
    if (hard_link) expected.push_back("other.ini");
    EXPECT_EQ(after, expected);
    for (const std::string& name : expected)
      if (name != "lost+found") ::unlink((mount_point + "/" + name).c_str());
  }
}

// The calls of the write into a hard-linked document fail after it began:
// the old bytes go back; where even that fails, the report says the
// document may be damaged and where a copy of its old bytes was left. An
// interrupted call is tried again.
TEST(FaultInjection, FailureWhileWritingInPlacePutsTheOldBytesBack) {
  const std::string old = test::Fixture("damaged.ini"), repaired = test::Fixture("damaged.repaired.ini");
  const struct {
    const char* name;
    std::string fail;  // CALL:ERRNO:FIRST:COUNT, see tests/shim/file_faults.c
    const char* outcome;  // "old", "new" or "damaged"
  } kCases[] = {
      {"the cut fails (EIO)", "ftruncate:5:1:1", "old"},
      {"the cut fails (ENOSPC)", "ftruncate:28:1:1", "old"},
      {"the cut fails (EDQUOT)", "ftruncate:122:1:1", "old"},
      {"the write fails halfway (EIO)", "write:5:1:1", "old"},
      {"the write fails halfway (ENOSPC)", "write:28:1:1", "old"},
      {"the flush fails (EIO)", "fsync:5:1:1", "old"},
      {"the cut is interrupted", "ftruncate:4:1:1", "new"},
      {"the write is interrupted", "write:4:1:1", "new"},
      {"the flush is interrupted", "fsync:4:1:1", "new"},
      // The mark made this short document longer: only a cut gives it its
      // old size back, so the report names the journal.
      {"every cut fails", "ftruncate:5:1:0", "damaged"},
      {"every write fails", "write:5:1:0", "damaged"},
      {"every flush fails", "fsync:5:1:0", "damaged"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "doc.ini";
    WriteFile(path, old);
    ASSERT_EQ(::link(path.c_str(), (dir / "other.ini").c_str()), 0);
    TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .env = FaultShim(path, {"LINKFIX_FAIL=" + c.fail})});
    const std::string outcome = c.outcome;
    if (outcome == "new") {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ReadFile(path), repaired);
      EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"doc.ini", "other.ini"}));
    } else if (outcome == "old") {
      ExpectReport(r, kWriteError, "ストリームへの書き込みエラー.");
      EXPECT_EQ(ReadFile(path), old);
      EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"doc.ini", "other.ini"}));
    } else {
      // The copy lies beside the document, and the report gives its path.
      const std::string lead = "保存の途中で失敗し、文書が壊れているかもしれません。元の内容は ";
      const std::string end = " にあります.\n";
      const std::size_t at = r.err.find(lead), stop = r.err.find(end);
      ASSERT_NE(at, std::string::npos) << r.err;
      ASSERT_NE(stop, std::string::npos) << r.err;
      const std::string copy = r.err.substr(at + lead.size(), stop - at - lead.size());
      ExpectReport(r, "EFDamagedError", lead + copy + end.substr(0, end.size() - 1));
      EXPECT_EQ(copy.rfind(dir.path() + "/.doc.ini.linkfix-old-", 0), 0u) << copy;
      EXPECT_EQ(ReadFile(copy), old);
      EXPECT_EQ(dir.Entries().size(), 3u);
    }
    EXPECT_EQ(ReadFile(dir / "other.ini"), ReadFile(path));
  }
}

// Signals while the new text goes into the document or to its name: any
// signal that can be held off waits until the write is whole (the run then
// ends with it, the document new); one that comes before the rename, while
// the signals are held, stops the save and leaves the old document; one
// that comes during the rename acts once it is done, on the new document.
TEST(FaultInjection, SignalsNeverCutTheWriteInTwo) {
  const std::string old = GrowingDocument(40000);
  const struct {
    const char* name;
    int signal;
    const char* where;  // see tests/shim/file_faults.c
    bool hard_link;
    bool new_bytes;
    const char* fail;  // another fault beside it, or ""
  } kCases[] = {
      {"SIGUSR1 in the write in place", SIGUSR1, "write", true, true, ""},
      {"SIGUSR2 in the write in place", SIGUSR2, "write", true, true, ""},
      {"SIGALRM in the write in place", SIGALRM, "write", true, true, ""},
      {"SIGTERM in the write in place", SIGTERM, "write", true, true, ""},
      {"a real-time signal in the write in place", SIGRTMIN + 3, "write", true, true, ""},
      {"SIGTERM held before the rename", SIGTERM, "check", false, false, ""},
      {"SIGUSR1 held before the rename", SIGUSR1, "check", false, false, ""},
      {"SIGHUP held before the rename", SIGHUP, "check", false, false, ""},
      {"SIGTERM during the rename", SIGTERM, "rename", false, true, ""},
      {"SIGALRM during the rename", SIGALRM, "rename", false, true, ""},
      // Without fallocate the part beyond the old end is written first: a
      // signal there leaves the old bytes, nothing after them.
      {"SIGUSR1 in the part beyond the old end", SIGUSR1, "write", true, false, "LINKFIX_FAIL=fallocate:95:1:0"},
  };
  std::string repaired;
  {
    TempDir dir;
    WriteFile(dir / "doc.ini", old);
    ASSERT_EQ(test::RunLinkfix({"doc.ini"}, {.cwd = dir.path()}).status, 0);
    repaired = ReadFile(dir / "doc.ini");
    ASSERT_NE(repaired, old);
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "doc.ini";
    WriteFile(path, old);
    std::vector<std::string> names{"doc.ini"};
    if (c.hard_link) {
      ASSERT_EQ(::link(path.c_str(), (dir / "other.ini").c_str()), 0);
      names.push_back("other.ini");
    }
    std::vector<std::string> faults{"LINKFIX_SIGNAL=" + std::to_string(c.signal) + ":" + c.where};
    if (*c.fail) faults.push_back(c.fail);
    TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .env = FaultShim(path, faults)});
    EXPECT_EQ(r.status, 128 + c.signal) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string now = ReadFile(path);
    EXPECT_TRUE(now == (c.new_bytes ? repaired : old)) << now.size() << " bytes";
    EXPECT_EQ(dir.Entries(), names);
  }
}

// The handler that removes the hidden new file is set once a run: a signal
// in the write of the second or third document's new file still removes
// that file, the documents saved before it stay new and the others old; one
// in the first document's ends the run before the others are touched.
TEST(FaultInjection, ASignalInAnyDocumentsSaveRemovesItsNewFile) {
  const std::string old = test::Fixture("damaged.ini"), repaired = test::Fixture("damaged.repaired.ini");
  const std::vector<std::string> names{"a.ini", "b.ini", "c.ini"};
  for (std::size_t nth : {1u, 2u, 3u}) {
    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::to_string(nth) + ": " + strsignal(sig));
      TempDir dir;
      for (const std::string& name : names) WriteFile(dir / name, old);
      const std::string where = "LINKFIX_SIGNAL=" + std::to_string(sig) + ":twrite" + std::to_string(nth);
      TRun r = test::RunLinkfix(names, {.cwd = dir.path(), .env = FaultShim(dir / "a.ini", {where})});
      EXPECT_EQ(r.status, 128 + sig) << r.err;
      for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(ReadFile(dir / names[i]) == (i + 1 < nth ? repaired : old)) << names[i];
      EXPECT_EQ(dir.Entries(), names);
    }
  }
}

// The kernel's rule for links in sticky world-writable folders holds
// whatever the system's setting says: root does not follow another user's
// link there to a file only root may write, nor create a file through a
// dangling one; links that root or the folder's owner made still work.
TEST(FaultInjection, OthersLinksInAStickyFolderAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to repair as root through another user's link";
  const std::string repaired = test::Fixture("damaged.repaired.ini");
  const struct {
    const char* name;
    uid_t link_owner;
    uid_t folder_owner;
    const char* link;    // in the sticky folder
    const char* target;  // from the sticky folder
    const char* arg;     // relative to the sticky folder
    const char* outcome;  // "repaired", "open error", "create error"
  } kCases[] = {
      {"another user's link to root's file", 65534, 0, "doc.ini", "../secret/file.ini", "doc.ini", "open error"},
      {"another user's dangling link", 65534, 0, "doc.ini", "../secret/new.ini", "doc.ini", "create error"},
      {"another user's link to a folder on the way", 65534, 0, "sub", "../secret", "sub/file.ini", "open error"},
      {"root's own link", 0, 0, "doc.ini", "../secret/file.ini", "doc.ini", "repaired"},
      {"the folder owner's link", 65534, 65534, "doc.ini", "../secret/file.ini", "doc.ini", "repaired"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    ::mkdir((dir / "secret").c_str(), 0700);
    WriteFile(dir / "secret/file.ini", test::Fixture("damaged.ini"));
    ::chmod((dir / "secret/file.ini").c_str(), 0600);
    ::mkdir((dir / "tmp").c_str(), 0777);
    ASSERT_EQ(::chown((dir / "tmp").c_str(), c.folder_owner, c.folder_owner), 0);
    ::chmod((dir / "tmp").c_str(), 01777);
    const std::string link = dir / std::string("tmp/") + c.link;
    pid_t pid = ::fork();
    if (pid == 0) {
      if (c.link_owner != 0 && (::setgid(c.link_owner) != 0 || ::setuid(c.link_owner) != 0)) std::_Exit(2);
      std::_Exit(::symlink(c.target, link.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(status, 0);
    TRun r = test::RunLinkfix({c.arg}, {.cwd = dir / "tmp"});
    const std::string outcome = c.outcome;
    if (outcome == "repaired") {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ReadFile(dir / "secret/file.ini"), repaired);
    } else {
      ExpectReport(r, outcome == "open error" ? kOpenError : kCreateError,
                   outcome == "open error" ? OpenMessage(c.arg) : CreateMessage(c.arg));
      EXPECT_EQ(ReadFile(dir / "secret/file.ini"), test::Fixture("damaged.ini"));
    }
    struct stat st;
    EXPECT_NE(::lstat((dir / "secret/new.ini").c_str(), &st), 0);
    EXPECT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

// A new document gets what any program's new file gets in its folder: the
// mode 0666 asked at creation, with the umask or the folder's default
// access list applied by the system, and nothing changed afterwards.
TEST(FaultInjection, NewDocumentGetsTheFolderPermissionsOfAnyNewFile) {
  const std::string group_and_owner =
      AccessList({{kUserObj, 6, kAny}, {kGroupObj, 7, kAny}, {kGroup, 7, 1}, {kMask, 7, kAny}, {kOther, 0, kAny}});
  const struct {
    const char* name;
    mode_t umask;
    std::string folder_default;
  } kCases[] = {
      {"umask 022", 022, ""},
      {"umask 027", 027, ""},
      {"umask 0", 0, ""},
      {"a default access list, umask 022", 022, group_and_owner},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.folder_default.empty() &&
        ::setxattr(dir.path().c_str(), "system.posix_acl_default", c.folder_default.data(), c.folder_default.size(),
                   0) != 0)
      GTEST_SKIP() << "the file system takes no access lists here";
    const mode_t was = ::umask(c.umask);
    int fd = ::open((dir / "touched").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ::close(fd);
    TRun r = test::RunLinkfix({"new.ini"}, {.cwd = dir.path()});
    ::umask(was);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat made, touched;
    ASSERT_EQ(::stat((dir / "new.ini").c_str(), &made), 0);
    ASSERT_EQ(::stat((dir / "touched").c_str(), &touched), 0);
    EXPECT_EQ(made.st_mode & 07777, touched.st_mode & 07777);
    EXPECT_EQ(Attribute(dir / "new.ini", "system.posix_acl_access"),
              Attribute(dir / "touched", "system.posix_acl_access"));
  }
}

// Another program edits the document through a shared writable mapping,
// once before the load and once between the load and the save; its second
// edit changes no time by itself. The load writes the file's pages back,
// so that the second edit gets the file stamped and the change check sees
// it (on a file system with write-back; a memory file system has none).
TEST(FaultInjection, EditThroughASharedMappingIsSeen) {
  const std::string old = test::Fixture("damaged.ini");
  std::string edited = old;
  edited[1] = 'A';
  edited[2] = 'B';
  for (bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "hard-linked" : "plain");
    TempDir dir;
    struct statfs fs;
    ASSERT_EQ(::statfs(dir.path().c_str(), &fs), 0);
    if (fs.f_type == 0x01021994) GTEST_SKIP() << "the temporary folder is a memory file system";
    const std::string path = dir / "doc.ini";
    WriteFile(path, old);
    if (hard_link) { ASSERT_EQ(::link(path.c_str(), (dir / "other.ini").c_str()), 0); }
    TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .env = FaultShim(path, {"LINKFIX_MAP_EDIT=1"})});
    ExpectReport(r, "EFChangedError", ChangedMessage("doc.ini"));
    EXPECT_EQ(ReadFile(path), edited);
  }
}

}  // namespace
}  // namespace linkfix
