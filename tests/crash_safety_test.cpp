// A run killed at any moment leaves the document whole: exactly the old
// bytes or exactly the new ones. The kills land at random moments of the
// whole run and, for half of them, inside the save: after the hidden
// temporary file has appeared. A run ended by Ctrl+C, TERM or a closed
// terminal also leaves nothing beside the document, plain or hard-linked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "big_document.h"
#include "run_util.h"
#include "test_util.h"

namespace linkfix {
namespace {

using Clock = std::chrono::steady_clock;
using test::ReadFile;
using test::TempDir;

constexpr std::string_view kTempPrefix = ".doc.ini.linkfix-";

// Whether the child is still running, without reaping it.
bool Running(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// The hidden temporary files beside the document.
std::vector<std::string> TempFiles(const TempDir& dir) {
  std::vector<std::string> found;
  for (const std::string& name : dir.Entries())
    if (name.starts_with(kTempPrefix)) found.push_back(name);
  return found;
}

TEST(CrashSafety, KilledRunLeavesTheOldOrTheNewFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "timing test; runs in the release build";
#endif
  TempDir dir;
  const std::string path = dir / "doc.ini";
  test::TBigDocument big;
  big.links = 120000;  // a save long enough to be seen even where the save is fast
  const std::string old_text = big.InputText(), new_text = big.RepairedText();
  ASSERT_GT(new_text.size(), 12u << 20);  // a save long enough to be hit

  // An uninterrupted run: the new bytes, nothing left beside them, and the
  // times that the kills are spread over.
  test::WriteFile(path, old_text);
  Clock::time_point start = Clock::now();
  pid_t pid = test::StartLinkfix({path}, {});
  Clock::duration save_start{}, run_time{};
  while (Running(pid)) {
    if (save_start == Clock::duration{} && !TempFiles(dir).empty()) save_start = Clock::now() - start;
    ASSERT_LT(Clock::now() - start, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  run_time = Clock::now() - start;
  ASSERT_EQ(test::WaitFor(pid, Clock::now() + std::chrono::seconds(10)), 0);
  ASSERT_TRUE(ReadFile(path) == new_text);
  ASSERT_EQ(dir.Entries(), std::vector<std::string>{"doc.ini"});
  ASSERT_NE(save_start, Clock::duration{}) << "the save was too short to be seen";
  const auto save_time = run_time - save_start;

  std::random_device seed_source;
  const unsigned seed = seed_source();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  constexpr int kKills = 40;
  int old_kept = 0, new_kept = 0, in_save = 0, temp_left = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    if (ReadFile(path) != old_text) test::WriteFile(path, old_text);
    const bool aim_at_save = kill % 2 == 1;
    const auto span = aim_at_save ? save_time * 13 / 10 : run_time * 11 / 10;
    const auto delay = std::chrono::duration_cast<Clock::duration>(
        span * std::uniform_real_distribution<double>(0.0, 1.0)(random));

    start = Clock::now();
    pid = test::StartLinkfix({path}, {});
    if (aim_at_save) {
      while (TempFiles(dir).empty() && Running(pid) &&
             Clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      start = Clock::now();
    }
    std::this_thread::sleep_for(delay - (Clock::now() - start));
    ::kill(pid, SIGKILL);
    ASSERT_NE(test::WaitFor(pid, Clock::now() + std::chrono::seconds(30)), -1);

    const std::string now = ReadFile(path);
    const bool is_old = now == old_text, is_new = now == new_text;
    ASSERT_TRUE(is_old || is_new) << "kill " << kill << " after " << delay.count() << "ns left "
                                  << now.size() << " bytes";
    old_kept += is_old;
    new_kept += is_new;
    // A killed run may leave its own hidden temporary file, never more.
    std::vector<std::string> temps = TempFiles(dir);
    ASSERT_LE(temps.size(), 1u);
    ASSERT_EQ(dir.Entries().size(), 1 + temps.size());
    if (!temps.empty()) {
      // Left only by a run killed before its rename.
      EXPECT_TRUE(is_old) << "kill " << kill;
      ++temp_left;
      if (is_old) ++in_save;
      std::filesystem::remove(dir / temps[0]);
    }
  }
  std::printf("%d kills: %d left the old bytes (%d of them inside the save), %d the new bytes; "
              "%d left a hidden temporary file\n",
              kKills, old_kept, in_save, new_kept, temp_left);
  RecordProperty("kills", kKills);
  RecordProperty("old", old_kept);
  RecordProperty("new", new_kept);
  RecordProperty("inside_save", in_save);
  EXPECT_GT(in_save, 0) << "no kill landed inside the save";
}

// A killed run's leftover does not get in the way of the next run, which
// leaves nothing of its own.
TEST(CrashSafety, LeftoverOfAKilledRunDoesNotBlockTheNextRun) {
  TempDir dir;
  const std::string path = dir / "doc.ini";
  test::TBigDocument doc;
  test::WriteFile(path, doc.InputText());
  const std::string stale = dir / ".doc.ini.linkfix-AbC123";
  test::WriteFile(stale, "[half written");
  test::TRun r = test::RunLinkfix({path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(doc.FileIsRepaired(path));
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{".doc.ini.linkfix-AbC123", "doc.ini"}));
}

// When the document's ctime last changed: a write into it shows there.
timespec ChangeTime(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ctim;
}
bool operator!=(const timespec& a, const timespec& b) { return a.tv_sec != b.tv_sec || a.tv_nsec != b.tv_nsec; }

// SIGINT, SIGTERM and SIGHUP, sent inside the save (after the hidden file
// appeared, or after the write into a hard-linked document began) and at
// random moments: the run ends with that signal, the document holds the old
// or the new bytes, and nothing is left beside it. A hard-linked document is
// written in place, with these signals held off until the write is done.
TEST(CrashSafety, InterruptedRunLeavesTheOldOrTheNewFileAndNothingElse) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "timing test; runs in the release build";
#endif
  test::TBigDocument big;
  big.links = 120000;  // a save long enough to be seen even where the save is fast
  const std::string old_text = big.InputText(), new_text = big.RepairedText();
  std::random_device seed_source;
  const unsigned seed = seed_source();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  for (bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "hard-linked" : "plain");
    TempDir dir;
    const std::string path = dir / "doc.ini";
    test::WriteFile(path, old_text);
    std::vector<std::string> names{"doc.ini"};
    if (hard_link) {
      ASSERT_EQ(::link(path.c_str(), (dir / "other.ini").c_str()), 0);
      names.push_back("other.ini");
    }
    // Whether the save has begun, for a run started when the document
    // changed last at `since`.
    auto saving = [&](timespec since) {
      return hard_link ? ChangeTime(path) != since : !TempFiles(dir).empty();
    };

    // An uninterrupted run: how long its save takes.
    timespec since = ChangeTime(path);
    pid_t pid = test::StartLinkfix({path}, {});
    Clock::time_point start = Clock::now(), save_start{};
    while (Running(pid)) {
      if (save_start == Clock::time_point{} && saving(since)) save_start = Clock::now();
      ASSERT_LT(Clock::now() - start, std::chrono::seconds(60));
    }
    const auto end = Clock::now();
    ASSERT_EQ(test::WaitFor(pid, Clock::now() + std::chrono::seconds(10)), 0);
    ASSERT_TRUE(ReadFile(path) == new_text);
    ASSERT_NE(save_start, Clock::time_point{}) << "the save was too short to be seen";
    const auto save_time = end - save_start, run_time = end - start;

    int in_save = 0, runs = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(strsignal(sig));
      for (int i = 0; i < 8; ++i, ++runs) {
        if (ReadFile(path) != old_text) test::WriteFile(path, old_text);
        // One in four at a random moment of the run, one the moment the save
        // is seen to begin (the write itself is short), the rest spread over
        // the save.
        const bool aim_at_save = i % 4 != 0;
        const auto span = !aim_at_save ? run_time : i % 4 == 1 ? Clock::duration{} : save_time * 12 / 10;
        const auto delay = std::chrono::duration_cast<Clock::duration>(
            span * std::uniform_real_distribution<double>(0.0, 1.0)(random));
        since = ChangeTime(path);
        pid = test::StartLinkfix({path}, {});
        start = Clock::now();
        bool saw_save = false;
        if (aim_at_save) {
          while (!(saw_save = saving(since)) && Running(pid) && Clock::now() - start < std::chrono::seconds(60)) {
          }
          start = Clock::now();
        }
        std::this_thread::sleep_for(delay - (Clock::now() - start));
        ::kill(pid, sig);
        const int status = test::WaitFor(pid, Clock::now() + std::chrono::seconds(30));
        ASSERT_TRUE(status == 0 || status == 128 + sig) << "status " << status;
        const std::string now = ReadFile(path);
        ASSERT_TRUE(now == old_text || now == new_text) << "run " << runs << " left " << now.size() << " bytes";
        ASSERT_EQ(dir.Entries(), names) << "run " << runs;
        in_save += saw_save && status == 128 + sig;
      }
    }
    std::printf("%s: %d runs, %d ended by the signal inside the save\n", hard_link ? "hard-linked" : "plain", runs,
                in_save);
    EXPECT_GT(in_save, 0) << "no signal landed inside the save";
  }
}

// Another program that ignores the lock cuts the document short, grows it
// or rewrites it at the same size, at a random moment between the start of
// the load and the end of the run, through a descriptor it opened before:
// the run ends with the change report and the other program's bytes, or
// with the new bytes (the change came too late to matter, or after the
// save), or with the repair of the other program's bytes (the change came
// before the load); it never hangs or crashes, and the one mix it can leave
// is the one the README admits, counted apart. The sanitizer build runs it
// too.
TEST(CrashSafety, DocumentChangedByAnotherProgramAtAnyMoment) {
  test::TBigDocument big;
#if defined(__SANITIZE_ADDRESS__)
  big.links = 20000;
#else
  big.links = 60000;
#endif
  const std::string old_text = big.InputText(), new_text = big.RepairedText();
  std::string other = old_text;  // the same size, another document
  for (char& c : other)
    if (c == 'v') c = 'w';
  const std::size_t cut_at = old_text.size() / 2;
  const struct {
    const char* name;
    std::function<void(int fd)> act;
    std::function<std::string(const std::string&)> applied;  // the act's effect on bytes
  } kChanges[] = {
      {"cut short", [&](int fd) { ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(cut_at)), 0); },
       [&](const std::string& x) {
         return x.size() >= cut_at ? x.substr(0, cut_at) : x + std::string(cut_at - x.size(), '\0');
       }},
      {"grown",
       [](int fd) {
         ASSERT_GE(::lseek(fd, 0, SEEK_END), 0);
         ASSERT_EQ(::write(fd, "[grown]\r\n", 9), 9);
       },
       [](const std::string& x) { return x + "[grown]\r\n"; }},
      {"rewritten at the same size",
       [&](int fd) { ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size())); },
       [&](const std::string& x) { return x.size() > other.size() ? other + x.substr(other.size()) : other; }},
  };
  std::random_device seed_source;
  const unsigned seed = seed_source();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  for (bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "hard-linked" : "plain");
    TempDir dir;
    const std::string path = dir / "doc.ini", err_path = dir / "err";
    std::vector<std::string> names{"doc.ini", "err"};
    if (hard_link) names.push_back("other.ini");

    // An uninterrupted run, for the span the changes are spread over.
    test::WriteFile(path, old_text);
    Clock::time_point start = Clock::now();
    ASSERT_EQ(test::RunLinkfix({path}).status, 0);
    const auto run_time = Clock::now() - start;

    int reported = 0, repaired = 0, mixed = 0;
    for (const auto& change : kChanges) {
      SCOPED_TRACE(change.name);
      // A change before the load: the run repairs the other program's bytes.
      test::WriteFile(path, change.applied(old_text));
      ASSERT_EQ(test::RunLinkfix({path}).status, 0);
      const std::string repaired_theirs = ReadFile(path);
      for (int i = 0; i < 8; ++i) {
        ::unlink((dir / "other.ini").c_str());
        test::WriteFile(path, old_text);
        if (hard_link) { ASSERT_EQ(::link(path.c_str(), (dir / "other.ini").c_str()), 0); }
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const auto delay = std::chrono::duration_cast<Clock::duration>(
            run_time * 12 / 10 * std::uniform_real_distribution<double>(0.0, 1.0)(random));
        start = Clock::now();
        const pid_t pid = test::StartLinkfix({path}, {}, -1, err);
        ::close(err);
        std::this_thread::sleep_for(delay);
        change.act(fd);
        ::close(fd);
        const int status = test::WaitFor(pid, Clock::now() + std::chrono::seconds(60));
        const std::string now = ReadFile(path), report = ReadFile(err_path);
        ASSERT_TRUE(status == 0 || status == 1) << "status " << status << " after " << delay.count() << "ns\n"
                                                << report;
        if (status == 1) {
          ++reported;
          ASSERT_NE(report.find("EFChangedError"), std::string::npos) << report;
          ASSERT_TRUE(now == change.applied(old_text)) << "left " << now.size() << " bytes";
        } else if (hard_link && now.size() == other.size() && now.size() > new_text.size() &&
                   ((now.compare(0, new_text.size(), new_text) == 0 &&
                     now.compare(new_text.size(), std::string::npos, other, new_text.size()) == 0) ||
                    (now.compare(0, 512, new_text, 0, 512) == 0 &&
                     now.compare(512, std::string::npos, other, 512) == 0))) {
          // The one mix the README admits: a rewrite that ignores the lock
          // and lands between the cut and the write in place (the new text,
          // then theirs beyond it), or between the write and the new text's
          // head, which goes over the mark last (that head, then theirs).
          // No call of the system writes and cuts at once; only the lock
          // keeps it away.
          ++mixed;
        } else {
          ++repaired;
          ASSERT_TRUE(now == new_text || now == change.applied(new_text) || now == repaired_theirs)
              << "left " << now.size() << " bytes; old " << old_text.size() << ", new " << new_text.size()
              << ", theirs repaired " << repaired_theirs.size() << ", first difference from the new bytes at "
              << std::mismatch(now.begin(), now.end(), new_text.begin(), new_text.end()).first - now.begin();
        }
        ASSERT_EQ(dir.Entries(), names);
      }
    }
    std::printf("%s: %d runs reported the change, %d repaired, %d rewritten during the write in place\n",
                hard_link ? "hard-linked" : "plain", reported, repaired, mixed);
  }
}

}  // namespace
}  // namespace linkfix
