// The save's one sequence (ini/save_steps.h) over an in-memory file system
// (save_files_fake.h): every call failing in turn with every fault, every
// call failing from one on (putting back fails too), and the process ended
// after every call, and inside every write, followed by the next run. The
// document is always its old text, its new text, or carries the mark of a
// journal that holds its old bytes whole (which the next run puts back
// where the cut save is provable, and otherwise refuses naming it). No file
// is touched, so it runs the same on every system.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ini/errors.h"
#include "ini/save_mark.h"
#include "ini/save_steps.h"
#include "save_files_fake.h"

namespace linkfix {
namespace {

using test::TFakeSaveFiles;

constexpr TSaveFault kFaults[] = {
    TSaveFault::kNoSpace,  TSaveFault::kCrossDevice,   TSaveFault::kBusy,   TSaveFault::kAccessRefused,
    TSaveFault::kReadOnly, TSaveFault::kIoError,       TSaveFault::kNotSupported, TSaveFault::kExists,
    TSaveFault::kNotFound, TSaveFault::kSharingViolation, TSaveFault::kOther,
};

// An INI-like text of `size` bytes whose lines say `what`.
std::string Text(const std::string& what, std::size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) text += "Key" + std::to_string(line) + "=" + what + "\r\n";
  text.resize(size);
  return text;
}

struct TScenario {
  const char* name;
  std::optional<std::string> old;  // none: nothing was there at the load
  std::string text;
  TSaveFacts facts;
  TFileSystemKind kind = TFileSystemKind::kKeepsBlocks;
  bool reserves = true;
  std::size_t chunk = std::size_t{1} << 20;  // the most new bytes one write into the document carries
};

TSaveFacts Facts(bool TSaveFacts::*fact) {
  TSaveFacts facts;
  if (fact != nullptr) facts.*fact = true;
  return facts;
}

std::vector<TScenario> Scenarios() {
  const auto hard = Facts(&TSaveFacts::hard_links);
  return {
      {"create", std::nullopt, Text("new", 700), Facts(&TSaveFacts::nothing_there)},
      {"replace", Text("old", 900), Text("new", 700), Facts(nullptr)},
      {"in place, shorter", Text("old", 2000), Text("new", 1500), hard},
      {"in place, longer, no reservation", Text("old", 1000), Text("new", 3000), hard, TFileSystemKind::kKeepsBlocks,
       false},
      {"in place, longer, copy-on-write", Text("old", 1000), Text("new", 3000), hard, TFileSystemKind::kCopyOnWrite},
      {"in place, both shorter than the mark", Text("old", 300), Text("new", 200), hard},
      {"in place, new text into the mark's tail", Text("old", 2000), Text("new", 500), hard},
      {"in place, from an empty file", std::string(), Text("new", 100), hard},
      {"in place, to an empty text", Text("old", 700), std::string(), hard},
      // The new text in several writes: cuts and failures between them and
      // halfway through one, and a last one shorter than the others.
      {"in place, shorter, in chunks", Text("old", 4000), Text("new", 3100), hard, TFileSystemKind::kKeepsBlocks,
       true, 1000},
      {"in place, longer, no reservation, in chunks", Text("old", 1700), Text("new", 5300), hard,
       TFileSystemKind::kKeepsBlocks, false, 1000},
  };
}

struct TEnd {
  bool cut = false;
  std::string kind;   // the error's kind; empty: saved
  std::string named;  // the path its message names
  std::string causes; // "PATH NUMBER;" for each of its causes
};

TEnd RunWith(TFakeSaveFiles& files, const TScenario& s) {
  if (s.old) files.disk[files.DocPath()] = *s.old;
  files.kind = s.kind;
  files.reserves = s.reserves;
  files.chunk = s.chunk;
  TSaveJob job{files.DocPath(), files.doc_name, files.identity, s.old ? std::string_view(*s.old) : "", s.facts, {}};
  const std::string text = s.text;
  auto produce = [&text](TByteSink& sink) {
    for (std::size_t at = 0; at < text.size(); at += 256)
      sink.Write(text.data() + at, std::min<std::size_t>(256, text.size() - at));
  };
  try {
    RunSave(files, job, produce);
  } catch (const TFakeSaveFiles::TCut&) {
    return {true, {}, {}, {}};
  } catch (const Exception& e) {
    if (files.dead) return {true, {}, {}, {}};  // ended while the error was on its way
    std::string causes;
    for (const Exception::TCause& cause : e.Causes()) causes += cause.path + " " + std::to_string(cause.number) + ";";
    return {false, e.KindName(), std::string(e.Message().substr(e.VerbatimPos(), e.VerbatimLen())), causes};
  }
  return {};
}

std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// What the next run finds at the document: "old", "new", "put right" (the
// mark, its whole journal, and a document the cut save provably left), or
// "refused" (the mark and a journal with the old bytes whole); anything
// else starts with "FAULT".
std::string NextRun(const TFakeSaveFiles& files, const TScenario& s) {
  const auto doc = files.disk.find(files.DocPath());
  if (doc == files.disk.end()) return s.old ? "FAULT: the document is gone" : "old";
  const std::string& bytes = doc->second;
  if (const std::optional<TSaveMark> mark = ReadSaveMark(bytes)) {
    if (!s.old) return "FAULT: a new document carries a mark";
    // The journal as the load finds it: by the mark's path, else by the
    // nonce in every place.
    std::string journal = mark->journal;
    if (journal.empty() && mark->nonce) {
      for (const auto& [path, unused] : files.disk)
        if (IsJournalOf(Base(path), files.identity, *mark->nonce)) journal = path;
    }
    const auto found = files.disk.find(journal);
    if (journal.empty() || found == files.disk.end()) return "FAULT: the mark names no journal";
    if (found->second != *s.old) return "FAULT: the journal is not the old bytes";
    if (mark->nonce && IsCutSave(bytes, found->second, s.text, MakeSaveMark(journal, *mark->nonce)))
      return "put right";
    return "refused";
  }
  if (s.old && bytes == *s.old) return "old";
  if (bytes == s.text) return "new";
  return "FAULT: neither old nor new, and no mark";
}

// Whether the files beside the save are as the end of the run says.
std::string Leftovers(const TFakeSaveFiles& files) {
  std::string left;
  for (const auto& [path, unused] : files.disk)
    if (path != files.DocPath()) left += path + " ";
  return left;
}

// Every file at a journal's name is a whole copy of the old bytes (J1).
void ExpectJournalsWhole(const TFakeSaveFiles& files, const TScenario& s, const std::string& where) {
  for (const auto& [path, bytes] : files.disk)
    if (IsJournalOf(Base(path), files.identity, files.nonce)) {
      ASSERT_TRUE(s.old) << where;
      EXPECT_EQ(bytes, *s.old) << where << ": " << path;
    }
}

// The end of a run that was not cut, against what the document holds.
void ExpectSound(const TFakeSaveFiles& files, const TScenario& s, const TEnd& end, bool one_fault,
                 const std::string& where) {
  const std::string next = NextRun(files, s);
  EXPECT_EQ(next.rfind("FAULT", 0), std::string::npos) << where << ": " << next;
  ExpectJournalsWhole(files, s, where);
  EXPECT_FALSE(files.held) << where << ": signals still held";
  if (end.cut) return;
  if (end.kind.empty() || end.kind == "ENotDurableError") {
    EXPECT_EQ(next, "new") << where << " " << end.kind;
    EXPECT_EQ(Leftovers(files), "") << where;
  } else if (end.kind == "EJournalLeftError") {
    EXPECT_EQ(next, "new") << where;
    ASSERT_EQ(files.disk.count(end.named), 1u) << where << ": " << end.named;
    EXPECT_EQ(files.disk.at(end.named), *s.old) << where;
  } else if (end.kind == "EWriteError" || end.kind == "EFCreateError" || end.kind == "EFChangedError") {
    EXPECT_EQ(next, "old") << where << " " << end.kind;
    if (one_fault) {
      EXPECT_EQ(Leftovers(files), "") << where << " " << end.kind;
    }
  } else if (end.kind == "EFDamagedError") {
    EXPECT_FALSE(one_fault) << where << ": one fault, and the old bytes could not be put back";
    ASSERT_EQ(files.disk.count(end.named), 1u) << where << ": " << end.named;
    EXPECT_EQ(files.disk.at(end.named), *s.old) << where;
  } else {
    ADD_FAILURE() << where << ": " << end.kind;
  }
}

std::string Where(const TScenario& s, const TFakeSaveFiles& files, int call) {
  return std::string(s.name) + ", call " + std::to_string(call) + " " +
         (call < static_cast<int>(files.trace.size()) ? files.trace[static_cast<std::size_t>(call)] : "?");
}

// The calls of a run with no fault.
int CallsOf(const TScenario& s) {
  TFakeSaveFiles files;
  const TEnd end = RunWith(files, s);
  EXPECT_EQ(end.kind, "") << s.name;
  EXPECT_EQ(NextRun(files, s), "new") << s.name;
  EXPECT_EQ(Leftovers(files), "") << s.name;
  return files.calls;
}

TEST(SaveSequence, EveryCallFailingWithEveryFaultEndsOldOrNew) {
  for (const TScenario& s : Scenarios()) {
    const int calls = CallsOf(s);
    for (int call = 0; call < calls; ++call)
      for (const TSaveFault fault : kFaults) {
        TFakeSaveFiles files;
        files.fail_at = call;
        files.fault = fault;
        const TEnd end = RunWith(files, s);
        ExpectSound(files, s, end, true, Where(s, files, call) + " fault " + std::to_string(static_cast<int>(fault)));
      }
  }
}

// Every call from one on fails, putting the old bytes back included: the
// report then names the journal, which holds them whole.
TEST(SaveSequence, EveryCallFailingFromOneOnLeavesTheOldBytesNamed) {
  for (const TScenario& s : Scenarios()) {
    const int calls = CallsOf(s);
    for (int call = 0; call < calls; ++call)
      for (const TSaveFault fault : {TSaveFault::kIoError, TSaveFault::kNoSpace, TSaveFault::kAccessRefused}) {
        TFakeSaveFiles files;
        files.fail_at = call;
        files.fail_on = true;
        files.fault = fault;
        const TEnd end = RunWith(files, s);
        ExpectSound(files, s, end, false, Where(s, files, call));
      }
  }
}

// The process ended after every call and inside every write: the next run
// finds the old text, the new one, or a cut save it can prove and put right.
TEST(SaveSequence, ACutAtEveryCallIsOldNewOrPutRight) {
  for (const TScenario& s : Scenarios()) {
    const int calls = CallsOf(s);
    for (int call = 0; call <= calls; ++call)
      for (const bool half : {false, true}) {
        TFakeSaveFiles files;
        files.cut_at = call;
        files.cut_half = half;
        const TEnd end = RunWith(files, s);
        const std::string where = Where(s, files, call) + (half ? " (half)" : "");
        EXPECT_EQ(end.cut, call < calls) << where;
        const std::string next = NextRun(files, s);
        EXPECT_TRUE(next == "old" || next == "new" || next == "put right") << where << ": " << next;
        ExpectJournalsWhole(files, s, where);
      }
  }
}

// A cut while a failure is undone (the old bytes going back): never a torn
// document without its mark and whole journal.
TEST(SaveSequence, ACutWhileAFailureIsUndone) {
  for (const TScenario& s : Scenarios()) {
    const int calls = CallsOf(s);
    for (int call = 0; call < calls; ++call) {
      TFakeSaveFiles failing;
      failing.fail_at = call;
      RunWith(failing, s);
      for (int cut = call + 1; cut < failing.calls; ++cut)
        for (const bool half : {false, true}) {
          TFakeSaveFiles files;
          files.fail_at = call;
          files.cut_at = cut;
          files.cut_half = half;
          const TEnd end = RunWith(files, s);
          ExpectSound(files, s, end, true, Where(s, files, call) + " cut at " + std::to_string(cut));
        }
    }
  }
}

// A signal that ends the run, waiting at any of the moments the sequence
// asks: the document keeps its old bytes.
TEST(SaveSequence, AnEndingSignalLeavesTheOldDocument) {
  for (const TScenario& s : Scenarios()) {
    for (int asked = 0; asked < 3; ++asked) {
      TFakeSaveFiles files;
      files.signal_at = asked;
      const TEnd end = RunWith(files, s);
      const std::string where = std::string(s.name) + ", signal " + std::to_string(asked);
      ExpectSound(files, s, end, true, where);
      if (!end.kind.empty()) {
        EXPECT_EQ(NextRun(files, s), "old") << where;
      }
    }
  }
}

// Single failures whose answer is a road of its own: the fall from replace
// into in place, the create road's refusal of a file made since the load,
// the write beyond the old end first.
TEST(SaveSequence, AFailureTakesThePolicysAnswer) {
  const std::vector<TScenario> all = Scenarios();
  const TScenario& create = all[0];
  const TScenario& replace = all[1];
  const TScenario& in_place = all[2];
  const struct {
    const TScenario& s;
    const char* call;
    TSaveFault fault;
    const char* kind;  // the end; empty: saved
    bool in_place;     // saved by a write into the document
  } kCases[] = {
      {replace, "CreateBeside", TSaveFault::kAccessRefused, "", true},
      {replace, "CreateBeside", TSaveFault::kReadOnly, "", true},
      {replace, "CreateBeside", TSaveFault::kNoSpace, "EFCreateError", false},
      {replace, "GiveWhatItHas", TSaveFault::kAccessRefused, "", true},
      {replace, "RenameNew", TSaveFault::kBusy, "", true},
      {replace, "RenameNew", TSaveFault::kCrossDevice, "", true},
      {replace, "RenameNew", TSaveFault::kAccessRefused, "", true},
      {replace, "RenameNew", TSaveFault::kNotFound, "EFChangedError", false},
      {replace, "FlushFolder", TSaveFault::kIoError, "ENotDurableError", false},
      {create, "CreateBeside", TSaveFault::kAccessRefused, "EFCreateError", false},
      {create, "RenameNew", TSaveFault::kExists, "EFChangedError", false},
      {create, "RenameNew", TSaveFault::kBusy, "EFCreateError", false},
      {in_place, "Reserve", TSaveFault::kNotSupported, "", true},
      {in_place, "Reserve", TSaveFault::kNoSpace, "EWriteError", false},
      {in_place, "RemoveJournal", TSaveFault::kIoError, "EJournalLeftError", true},
  };
  for (const auto& c : kCases) {
    TFakeSaveFiles clean;
    RunWith(clean, c.s);
    const auto first = std::find(clean.trace.begin(), clean.trace.end(), c.call);
    ASSERT_NE(first, clean.trace.end()) << c.s.name << " " << c.call;
    TFakeSaveFiles files;
    files.fail_at = static_cast<int>(first - clean.trace.begin());
    files.fault = c.fault;
    const TEnd end = RunWith(files, c.s);
    const std::string where = std::string(c.s.name) + " " + c.call + " " + std::to_string(static_cast<int>(c.fault));
    EXPECT_EQ(end.kind, c.kind) << where;
    const bool wrote_into = std::find(files.trace.begin(), files.trace.end(), "WriteAt") != files.trace.end();
    EXPECT_EQ(wrote_into, c.in_place) << where;
    ExpectSound(files, c.s, end, true, where);
  }
}

// A file that another program makes at the name while a new document is
// written is kept: the new file goes only where still nothing is there.
TEST(SaveSequence, ANewDocumentNeverReplacesAFileMadeSince) {
  const TScenario create = Scenarios()[0];
  TFakeSaveFiles clean;
  RunWith(clean, create);
  const auto rename = std::find(clean.trace.begin(), clean.trace.end(), "RenameNew") - clean.trace.begin();
  for (int call = 0; call <= rename; ++call) {
    TFakeSaveFiles files;
    files.another_at = call;
    const TEnd end = RunWith(files, create);
    EXPECT_EQ(end.kind, "EFChangedError") << Where(create, files, call);
    EXPECT_EQ(files.disk[files.DocPath()], "another program's file") << Where(create, files, call);
    EXPECT_EQ(Leftovers(files), "") << Where(create, files, call);
  }
}

// Another program that ignores the lock changes the document's size
// between two writes of the new text (or after the last): the save writes
// it again from the start of the stretch and leaves the new text whole.
TEST(SaveSequence, ADocumentChangedBetweenTheNewTextsWritesIsWrittenWhole) {
  for (const TScenario& s : Scenarios()) {
    if (s.chunk >= s.text.size()) continue;
    TFakeSaveFiles clean;
    RunWith(clean, s);
    std::vector<int> writes;
    for (int call = 0; call < clean.calls; ++call)
      if (clean.trace[static_cast<std::size_t>(call)] == "WriteAt") writes.push_back(call);
    ASSERT_GT(writes.size(), 3u) << s.name;
    // After every write but the mark's and the head's.
    for (std::size_t w = 1; w + 1 < writes.size(); ++w) {
      TFakeSaveFiles files;
      files.another_after = writes[w];
      const TEnd end = RunWith(files, s);
      const std::string where = Where(s, files, writes[w]);
      EXPECT_EQ(end.kind, "") << where;
      EXPECT_EQ(NextRun(files, s), "new") << where;
      EXPECT_EQ(Leftovers(files), "") << where;
    }
    // While the producer makes the next stretch: at every piece of its
    // passes after the counting one.
    for (std::size_t at = 0; at < s.text.size(); at += 256) {
      TFakeSaveFiles files;
      files.disk[files.DocPath()] = *s.old;
      files.chunk = s.chunk;
      files.reserves = s.reserves;
      int pass = 0;
      auto produce = [&](TByteSink& sink) {
        ++pass;
        for (std::size_t piece = 0; piece < s.text.size(); piece += 256) {
          sink.Write(s.text.data() + piece, std::min<std::size_t>(256, s.text.size() - piece));
          if (pass == 2 && piece == at) files.disk[files.DocPath()] = "another program's file";
        }
      };
      TSaveJob job{files.DocPath(), files.doc_name, files.identity, *s.old, s.facts, {}};
      const std::string where = std::string(s.name) + ", changed after byte " + std::to_string(at);
      EXPECT_NO_THROW(RunSave(files, job, produce)) << where;
      EXPECT_EQ(NextRun(files, s), "new") << where;
      EXPECT_EQ(Leftovers(files), "") << where;
    }
  }
}

// The order that makes a crash (not only a kill) harmless: the new file
// flushed before it is put at the name, the folder flushed after; the
// journal flushed and named before the mark, the mark flushed before the
// first overwrite, the document flushed before the mark goes, the journal
// removed last.
TEST(SaveSequence, FlushesComeBeforeWhatRestsOnThem) {
  const auto order = [](const TScenario& s) {
    TFakeSaveFiles files;
    RunWith(files, s);
    std::string calls;
    for (const std::string& call : files.trace)
      if (call != "Write" && (calls.empty() || calls.substr(calls.rfind(' ') + 1) != call)) calls += " " + call;
    return calls;
  };
  const std::vector<TScenario> all = Scenarios();
  EXPECT_EQ(order(all[0]), " CreateBeside FlushNew RenameNew FlushFolder");
  EXPECT_EQ(order(all[1]), " CreateBeside GiveWhatItHas FlushNew CheckUnchanged RenameNew FlushFolder");
  EXPECT_EQ(order(all[2]),
            " AllowsSize CheckUnchanged RemovePartialJournals CreateJournal FlushJournal RenameJournal"
            " FlushJournalFolder FileSystem Reserve WriteAt FlushDocument Cut WriteAt FlushDocument WriteAt"
            " FlushDocument RemoveJournal");
}

// A place that does not take the journal (a name another user took, no
// access, no room) is passed over; the mark names the place that took it.
TEST(SaveSequence, APlaceThatTakesNoJournalIsPassedOver) {
  const TScenario s = Scenarios()[2];
  for (const TSaveFault first : {TSaveFault::kExists, TSaveFault::kAccessRefused, TSaveFault::kNoSpace}) {
    TFakeSaveFiles clean;
    clean.place_refuses = {{0, first}, {1, TSaveFault::kAccessRefused}};
    RunWith(clean, s);
    const auto mark_write = std::find(clean.trace.begin(), clean.trace.end(), "WriteAt") - clean.trace.begin();
    TFakeSaveFiles files;
    files.place_refuses = clean.place_refuses;
    files.cut_at = static_cast<int>(mark_write) + 2;  // after the mark and its flush
    const TEnd end = RunWith(files, s);
    ASSERT_TRUE(end.cut);
    const std::optional<TSaveMark> mark = ReadSaveMark(files.disk[files.DocPath()]);
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->journal.rfind("tmp/", 0), 0u) << mark->journal;
    EXPECT_EQ(NextRun(files, s), "put right");
  }
  // No place takes it: nothing is touched, nothing is left, and the report
  // names each place and why it refused (a file at the name it would take).
  TFakeSaveFiles files;
  files.place_refuses = {{0, TSaveFault::kExists}, {1, TSaveFault::kAccessRefused}, {2, TSaveFault::kExists}};
  const TEnd end = RunWith(files, s);
  EXPECT_EQ(end.kind, "EFCreateError");
  const std::string partial = PartialJournalName(files.doc_name, files.identity, files.nonce);
  EXPECT_EQ(end.causes, "home/" + partial + " 1007;state 1003;tmp/" + partial + " 1007;");
  EXPECT_EQ(NextRun(files, s), "old");
  EXPECT_EQ(Leftovers(files), "");
}

// A marked document is refused naming the journal its mark names; an
// unchanged text writes nothing.
TEST(SaveSequence, TheRefusingAndTheEmptyRoadsTouchNothing) {
  TScenario s = Scenarios()[1];
  s.facts.marked = true;
  TFakeSaveFiles files;
  files.disk[files.DocPath()] = *s.old;
  TSaveJob job{files.DocPath(), files.doc_name, files.identity, *s.old, s.facts, "state/journal"};
  try {
    RunSave(files, job, [](TByteSink&) {});
    ADD_FAILURE() << "saved";
  } catch (const EJournalFoundError& e) {
    EXPECT_EQ(e.Message().substr(e.VerbatimPos(), e.VerbatimLen()), "state/journal");
  }
  EXPECT_EQ(files.calls, 0);
  job.facts = Facts(&TSaveFacts::text_unchanged);
  RunSave(files, job, [](TByteSink&) {});
  EXPECT_EQ(files.calls, 0);
}

}  // namespace
}  // namespace linkfix
