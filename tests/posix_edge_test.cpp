// The edge of the file system under other users and other mounts: where
// the journal of a write in place may go (the running user's own private
// folder, whatever the environment says), a file system that passes its
// writes to a copy-on-write one, and a path that leads into another mount
// namespace through /proc. All run against the linkfix executable, as root
// (each test skips with its reason otherwise).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "run_util.h"
#include "test_util.h"

namespace linkfix {
namespace {

using test::ExpectReport;
using test::ReadFile;
using test::TempDir;
using test::TRun;
using test::WriteFile;

namespace fs = std::filesystem;

// A document whose repair drops one link: the save writes.
const std::string kDamaged =
    "[RerederurIvad]\r\nLinks=2\r\n\r\n[Link0]\r\nMain=0\r\nOrigin=-1\r\nFinal=2\r\nPoint=\r\n\r\n"
    "[Link1]\r\nMain=0\r\nOrigin=1\r\nFinal=2\r\nPoint=\r\n\r\n";
const std::string kRepaired =
    "[RerederurIvad]\r\nLinks=1\r\n\r\n[Link0]\r\nMain=0\r\nOrigin=1\r\nFinal=2\r\nPoint=\r\n\r\n";

int Shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A real user of the machine for the length of a test, with a home of its
// own (useradd -m), removed with it afterwards.
class TUser {
 public:
  TUser() {
    name_ = "lfx" + std::to_string(::getpid() % 100000);
    Shell("userdel -r " + name_);
    if (Shell("useradd -m -s /bin/sh " + name_) != 0) return;
    const passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) return;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    home_ = pw->pw_dir;
  }
  ~TUser() {
    if (!home_.empty()) Shell("userdel -r " + name_);
  }
  bool made() const { return !home_.empty(); }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& home() const { return home_; }

 private:
  std::string name_, home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Every folder named `linkfix` below root: where runs made a private folder.
std::vector<std::string> PrivateFoldersIn(const std::string& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == "linkfix" && !it->is_symlink()) found.push_back(it->path().string());
  return found;
}

// The user's private folder is the user's own, whatever the environment:
// the home comes from the account database, and $XDG_STATE_HOME counts only
// where it, and every folder it would be made in, is the user's own and no
// link. The document's folder refuses new files, so the journal of the
// write in place (and the private folder, made for it) goes there.
TEST(PosixEdge, PrivateFolderIsTheRunningUsersOwnWhateverTheEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to add a user";
  TUser user;
  if (!user.made()) GTEST_SKIP() << "useradd cannot add a user here";
  TempDir dir, places;
  const std::string path = dir / "doc.ini";
  ::chmod(dir.path().c_str(), 0555);
  // Folders the user owns, and one of root's, for $XDG_STATE_HOME.
  const std::string mine = places / "mine", roots = places / "roots", open = places / "open",
                    sticky = places / "sticky";
  for (const std::string& d : {mine, roots, open, sticky}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(::chown(mine.c_str(), user.uid(), user.gid()), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((mine + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::chown((mine + "/real").c_str(), user.uid(), user.gid()), 0);
  ASSERT_EQ(::symlink("real", (mine + "/link").c_str()), 0);
  ASSERT_EQ(::lchown((mine + "/link").c_str(), user.uid(), user.gid()), 0);
  ASSERT_EQ(::mkdir((open + "/state").c_str(), 0700), 0);
  ASSERT_EQ(::chown((open + "/state").c_str(), user.uid(), user.gid()), 0);
  const std::string at_home = user.home() + "/.local/state/linkfix";
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::string folder;  // the private folder the run makes
  } kCases[] = {
      {"the login's environment", {"HOME=" + user.home(), "XDG_STATE_HOME="}, at_home},
      {"no HOME", {"HOME=", "XDG_STATE_HOME="}, at_home},
      {"another's HOME", {"HOME=" + places.path(), "XDG_STATE_HOME="}, at_home},
      {"a relative XDG_STATE_HOME", {"XDG_STATE_HOME=state"}, at_home},
      {"XDG_STATE_HOME the user's own", {"XDG_STATE_HOME=" + mine}, mine + "/linkfix"},
      {"XDG_STATE_HOME made in a folder of the user's own", {"XDG_STATE_HOME=" + mine + "/new/state"},
       mine + "/new/state/linkfix"},
      {"XDG_STATE_HOME of root's", {"XDG_STATE_HOME=" + roots}, at_home},
      {"XDG_STATE_HOME to be made in root's folder", {"XDG_STATE_HOME=" + roots + "/state"}, at_home},
      {"XDG_STATE_HOME to be made in a shared sticky folder", {"XDG_STATE_HOME=" + sticky + "/state"}, at_home},
      {"XDG_STATE_HOME a link", {"XDG_STATE_HOME=" + mine + "/link"}, at_home},
      {"XDG_STATE_HOME through a link", {"XDG_STATE_HOME=" + mine + "/link/state"}, at_home},
      {"XDG_STATE_HOME in a folder anyone may change", {"XDG_STATE_HOME=" + open + "/state"}, at_home},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::chmod(dir.path().c_str(), 0755);
    WriteFile(path, kDamaged);
    ::chmod(path.c_str(), 0666);
    ::chmod(dir.path().c_str(), 0555);
    TRun r = test::RunLinkfix({"doc.ini"},
                              {.cwd = dir.path(), .as_uid = user.uid(), .as_gid = user.gid(), .env = c.env});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(path), kRepaired);
    std::vector<std::string> made = PrivateFoldersIn(user.home());
    for (const std::string& f : PrivateFoldersIn(places.path())) made.push_back(f);
    EXPECT_EQ(made, std::vector<std::string>{c.folder});
    struct stat st;
    ASSERT_EQ(::lstat(c.folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(c.folder));
    // Nothing was made in root's folders or in the one anyone may change.
    EXPECT_TRUE(fs::is_empty(roots));
    EXPECT_TRUE(fs::is_empty(sticky));
    EXPECT_TRUE(fs::is_empty(open + "/state"));
    EXPECT_TRUE(fs::is_empty(mine + "/real"));
    std::error_code ec;
    fs::remove_all(user.home() + "/.local", ec);
    fs::remove_all(mine + "/linkfix", ec);
    fs::remove_all(mine + "/new", ec);
  }
  ::chmod(dir.path().c_str(), 0755);
}

// The journal's name for the document at path, as the program forms it.
std::string JournalNameOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  char name[64];
  std::snprintf(name, sizeof name, ".linkfix-old-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return "." + fs::path(path).filename().string() + name;
}

// Where $XDG_STATE_HOME names the private folder, that is the one place a
// journal goes, made there if not yet; without it, the home's. A run killed
// in the middle of its write into a hard-linked document in a folder that
// takes no new file leaves its journal there, and the next run finds it
// through the mark whatever its own environment says.
TEST(PosixEdge, PrivateFolderNamedByTheEnvironmentIsTheOnlyOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to add a user";
  TUser user;
  if (!user.made()) GTEST_SKIP() << "useradd cannot add a user here";
  TempDir dir, base;
  ASSERT_EQ(::chown(dir.path().c_str(), user.uid(), user.gid()), 0);
  ASSERT_EQ(::chown(base.path().c_str(), user.uid(), user.gid()), 0);
  const std::string path = dir / "doc.ini";
  std::string old = "[RerederurIvad]\nLinks=20000\n";
  for (int i = 0; i < 20000; ++i) old += "[Link" + std::to_string(i) + "]\nOrigin=1\nFinal=2\n";
  WriteFile(path, old);
  ASSERT_EQ(::link(path.c_str(), (dir / "other.ini").c_str()), 0);
  ASSERT_EQ(::chown(path.c_str(), user.uid(), user.gid()), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  const std::string state = base / "state";  // not there yet; the user may make it
  const std::string home_folder = user.home() + "/.local/state/linkfix";
  const std::string lead = JournalNameOf(path) + "-";
  auto journal_in = [&](const std::string& folder) {
    std::error_code error;
    for (const auto& e : fs::directory_iterator(folder, error))
      if (e.path().filename().string().rfind(lead, 0) == 0) return e.path().string();
    return std::string();
  };
  const struct {
    const char* name;
    std::string xdg, place, not_place;
  } kCases[] = {
      {"named by the environment", state, state + "/linkfix", home_folder},
      {"not named", "", home_folder, state + "/linkfix"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> kill = {"LD_PRELOAD=" LINKFIX_FAULT_SHIM, "LINKFIX_DOC=" + path,
                                           "ASAN_OPTIONS=verify_asan_link_order=0", "LINKFIX_SIGNAL=9:write2",
                                           "XDG_STATE_HOME=" + c.xdg};
    TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .as_uid = user.uid(), .as_gid = user.gid(), .env = kill});
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
    const std::string journal = journal_in(c.place);
    ASSERT_FALSE(journal.empty());
    EXPECT_TRUE(ReadFile(journal) == old);
    EXPECT_EQ(journal_in(c.not_place), "");
    // A run with the other environment finds the journal through the mark
    // but, the journal lying outside the places it would use, only names
    // it; one with the same environment puts the save right.
    const std::string torn = ReadFile(path);
    r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .as_uid = user.uid(), .as_gid = user.gid(),
                                       .env = {"XDG_STATE_HOME=" + std::string(c.xdg.empty() ? state : "")}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(journal), std::string::npos) << r.err;
    EXPECT_TRUE(ReadFile(path) == torn);
    r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .as_uid = user.uid(), .as_gid = user.gid(),
                                       .env = {"XDG_STATE_HOME=" + c.xdg}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(::access(journal.c_str(), F_OK), -1);
    WriteFile(dir / "other.ini", old);
  }
  ::chmod(dir.path().c_str(), 0755);
}

// Root with another user's environment (sudo -E): the private folder is
// root's own, in root's home from the account database, and nothing is made
// in the other user's home. Root's home is a memory file system of the
// test's own mount namespace, so that the machine's is never touched; the
// document's folder is immutable, so that even root cannot put the journal
// beside it.
TEST(PosixEdge, RootWithAnotherUsersHomeUsesItsOwnPrivateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to add a user and mount";
  TUser user;
  if (!user.made()) GTEST_SKIP() << "useradd cannot add a user here";
  const passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  const std::string root_home = root->pw_dir;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("linkfix-test", root_home.c_str(), "tmpfs", 0, "mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a memory file system over root's home here";
  struct TUnmount {
    std::string where;
    ~TUnmount() { ::umount2(where.c_str(), MNT_DETACH); }
  } unmount{root_home};
  TempDir dir;
  const std::string path = dir / "doc.ini";
  WriteFile(path, kDamaged);
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  int flags = 0;
  if (::ioctl(folder, FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no file attributes here";
  const int was = flags;
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(folder, FS_IOC_SETFLAGS, &flags) != 0) GTEST_SKIP() << "cannot make a folder immutable here";
  struct TMutable {
    int fd, flags;
    ~TMutable() {
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      ::close(fd);
    }
  } put_back{folder, was};
  TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(),
                                          .env = {"HOME=" + user.home(), "XDG_STATE_HOME=" + user.home() + "/.local/state",
                                                  "USER=root", "SUDO_USER=other"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(path), kRepaired);
  EXPECT_TRUE(PrivateFoldersIn(user.home()).empty());
  EXPECT_FALSE(fs::exists(user.home() + "/.local"));
  struct stat st;
  ASSERT_EQ(::lstat((root_home + "/.local/state/linkfix").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Container storage: overlay over a loop-mounted btrfs image of its own
// (statfs says overlay, the writes land on btrfs, copy-on-write); none
// where that cannot be made.
class TOverlayOnBtrfs {
 public:
  explicit TOverlayOnBtrfs(const std::string& work) : lower_(work + "/btrfs"), merged_(lower_ + "/merged") {
    ::mkdir(lower_.c_str(), 0755);
    const std::string image = work + "/btrfs.img";
    if (Shell("truncate -s 300M '" + image + "' && mkfs.btrfs -q -f '" + image + "' && mount -o loop '" + image +
              "' '" + lower_ + "'") != 0)
      return;
    btrfs_ = true;
    for (const char* d : {"/lower", "/upper", "/work", "/merged"}) ::mkdir((lower_ + d).c_str(), 0755);
    const std::string options =
        "lowerdir=" + lower_ + "/lower,upperdir=" + lower_ + "/upper,workdir=" + lower_ + "/work";
    overlay_ = ::mount("overlay", merged_.c_str(), "overlay", 0, options.c_str()) == 0;
  }
  ~TOverlayOnBtrfs() {
    if (overlay_) ::umount2(merged_.c_str(), MNT_DETACH);
    if (btrfs_) ::umount2(lower_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return overlay_; }
  const std::string& merged() const { return merged_; }
  // Fills the btrfs below with a file of its own, to the last block.
  void Fill() { Shell("dd if=/dev/urandom of='" + lower_ + "/fill' bs=1M; sync"); }
  void Unfill() {
    ::unlink((lower_ + "/fill").c_str());
    ::sync();
  }

 private:
  std::string lower_, merged_;
  bool btrfs_ = false, overlay_ = false;
};

// A hard-linked document on overlay over a nearly full btrfs: the overlay
// takes the reservation, yet every overwrite below takes new blocks. Overlay
// counts as copy-on-write, so the free space must hold the whole text; it
// does not, and the old bytes stay, with no journal left. With room, the
// repair.
TEST(PosixEdge, OverlayOverANearlyFullCopyOnWriteDiskKeepsTheOldBytes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  if (Shell("command -v mkfs.btrfs") != 0) GTEST_SKIP() << "btrfs-progs is not installed";
  TempDir work;
  TOverlayOnBtrfs disk(work.path());
  if (!disk.mounted()) GTEST_SKIP() << "overlay over a loop-mounted btrfs cannot be made here";
  // About 8 MB whose repair drops every other link: a shorter text, for
  // which a reservation succeeds whatever the room.
  std::string old = "[RerederurIvad]\r\nLinks=170000\r\n\r\n";
  for (int i = 0; i < 170000; ++i)
    old += "[Link" + std::to_string(i) + "]\r\nMain=0\r\nOrigin=" + (i % 2 ? "-1" : "1") +
           "\r\nFinal=2\r\nPoint=\r\n\r\n";
  ASSERT_GT(old.size(), 8u << 20);
  const std::string dir = disk.merged(), path = dir + "/doc.ini";
  WriteFile(path, old);
  ASSERT_EQ(::link(path.c_str(), (dir + "/other.ini").c_str()), 0);
  ::sync();
  disk.Fill();
  TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir});
  ExpectReport(r, "EWriteError", "ストリームへの書き込みエラー.");
  EXPECT_TRUE(ReadFile(path) == old);
  EXPECT_TRUE(ReadFile(dir + "/other.ini") == old);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"doc.ini", "other.ini"}));

  disk.Unfill();
  r = test::RunLinkfix({"doc.ini"}, {.cwd = dir});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string repaired = ReadFile(dir + "/other.ini");
  EXPECT_LT(repaired.size(), old.size());
  EXPECT_NE(repaired.find("[RerederurIvad]\r\nLinks=85000\r\n"), std::string::npos);
}

// A process in a mount namespace of its own, holding a memory file system
// at `where` with `text` at where/doc.ini, until the object goes.
class TNamespaceHolder {
 public:
  TNamespaceHolder(const std::string& where, const std::string& text) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      char ok = 0;
      if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          ::mount("linkfix-test", where.c_str(), "tmpfs", 0, "mode=0755") == 0) {
        WriteFile(where + "/doc.ini", text);
        // Held open, for a path through /proc/PID/fd as well.
        ok = ::open((where + "/doc.ini").c_str(), O_RDONLY) >= 0 ? 1 : 0;
      }
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(done[0], &c, 1);  // until the test closes its end
      std::_Exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char ok = 0;
    ready_ = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  ~TNamespaceHolder() {
    if (done_ >= 0) ::close(done_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool ready_ = false;
};

// A path through /proc/PID/root into another mount namespace (how an
// administrator reaches a container's files): the kernel's link leads into
// that namespace although its text reads "/", and the file repaired, or
// checked, is the one there, never the host's file of the same path.
TEST(PosixEdge, PathThroughAnotherMountNamespaceReachesItsFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace";
  TempDir dir;
  const std::string clean = test::Fixture("damaged.repaired.ini"), damaged = test::Fixture("damaged.ini");
  // The host's file of the same path is already repaired: a check of it
  // would find nothing to do, and a repair of it would change nothing.
  WriteFile(dir / "doc.ini", clean);
  struct stat host_before;
  ASSERT_EQ(::stat((dir / "doc.ini").c_str(), &host_before), 0);
  TNamespaceHolder holder(dir.path(), damaged);
  if (!holder.ready()) GTEST_SKIP() << "cannot make a mount namespace with a memory file system here";
  const std::string path = "/proc/" + std::to_string(holder.pid()) + "/root" + dir.path() + "/doc.ini";
  ASSERT_EQ(ReadFile(path), damaged);
  // The holder's descriptor of the file: its link's text names the host's.
  std::string by_fd;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(holder.pid()) + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == fs::path(dir / "doc.ini")) by_fd = e.path().string();
  }
  ASSERT_FALSE(by_fd.empty());
  for (const std::string& through : {path, by_fd}) {
    SCOPED_TRACE(through);
    TRun check = test::RunLinkfix({"--check", through});
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    EXPECT_NE(check.out.find("修正でリンク 2 件を除き"), std::string::npos) << check.out;
  }
  TRun r = test::RunLinkfix({path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(path), clean);
  struct stat host_after;
  ASSERT_EQ(::stat((dir / "doc.ini").c_str(), &host_after), 0);
  EXPECT_EQ(host_after.st_ino, host_before.st_ino);
  EXPECT_EQ(host_after.st_mtim.tv_nsec, host_before.st_mtim.tv_nsec);
  EXPECT_EQ(ReadFile(dir / "doc.ini"), clean);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"doc.ini"});
}

}  // namespace
}  // namespace linkfix
