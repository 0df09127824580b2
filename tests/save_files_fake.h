// An in-memory TSaveFiles: the document, the new file and the journal's
// places as strings, a fault put into any one call (or every call from
// one on), and the process ended (a cut) at any call. A cut lands a write
// in part, but a write of at most the mark's size at the document's start,
// which ini/save_mark.h takes to land whole or not at all. The cut model is
// a killed process: what was written stays, flushed or not.
#pragma once

#include <exception>
#include <map>
#include <string>
#include <vector>

#include "ini/errors.h"
#include "ini/save_mark.h"
#include "ini/save_steps.h"

namespace linkfix::test {

class TFakeSaveFiles : public TSaveFiles {
 public:
  // The process ended here.
  struct TCut {};

  // ---- The world ----
  std::map<std::string, std::string> disk;  // path -> bytes
  static constexpr const char* kFolders[] = {"home", "state", "tmp"};
  std::string doc_name = "doc.ini";
  std::string DocPath() const { return std::string(kFolders[0]) + "/" + doc_name; }
  TFileIdentity identity{0x801, 0, 0x1234};
  std::uint64_t nonce = 0x0123456789abcdefu;
  // A place that takes no journal: the fault its CreateJournal gives.
  std::map<int, TSaveFault> place_refuses;
  TFileSystemKind kind = TFileSystemKind::kKeepsBlocks;
  std::uint64_t free_bytes = std::uint64_t{1} << 40;
  bool reserves = true;
  std::uint64_t size_limit = ~std::uint64_t{0};
  bool changed = false;        // another program changed the document
  int signal_at = -1;          // the EndingSignalWaits call (0, 1, ...) that says yes
  int another_at = -1;         // the call before which another program makes a file at the name
  int another_after = -1;      // the write into the document after which another program writes it
  std::size_t chunk = std::size_t{1} << 20;  // the most bytes of the new text one WriteAt carries

  // ---- What to put in ----
  int fail_at = -1;            // the call that fails
  bool fail_on = false;        // and every call after it
  TSaveFault fault = TSaveFault::kIoError;
  int cut_at = -1;             // the call at which the process ends
  bool cut_half = false;       // that call's write lands in part

  // ---- What happened ----
  int calls = 0;
  std::vector<std::string> trace;
  bool dead = false;
  bool held = false;
  std::string new_name;                        // the new file, while it is there
  std::string journal_partial, journal_name;   // the journal's two paths
  std::string journal_at;                      // where the journal is now; empty: nowhere
  std::string journal_folder;

  // ---- The primitives ----
  void CheckUnchanged() override {
    const TStep step = Begin("CheckUnchanged");
    if (step == kCut) After(step);
    if (step == kFail || (step == kGo && changed)) throw EFChangedError(DocPath());
  }
  TFileResult AllowsSize(std::uint64_t size) override {
    if (TFileResult r = Call("AllowsSize"); !r) return r;
    return size <= size_limit ? Done() : TFileResult::Failed(TSaveFault::kNoSpace, 27);
  }
  TFileResult CreateBeside() override {
    if (TFileResult r = Call("CreateBeside"); !r) return r;
    new_name = std::string(kFolders[0]) + "/." + doc_name + ".linkfix-NEW";
    disk[new_name];
    return Done();
  }
  TFileResult GiveWhatItHas(bool) override { return Call("GiveWhatItHas"); }
  int JournalPlaces() override { return 3; }
  std::string JournalPlaceName(int place) override { return kFolders[place]; }
  TFileResult CreateJournal(int place, const std::string& partial, const std::string& name) override {
    if (TFileResult r = Call("CreateJournal"); !r) return r;
    journal_at.clear();
    if (auto refuses = place_refuses.find(place); refuses != place_refuses.end())
      return TFileResult::Failed(refuses->second, NumberOf(refuses->second));
    journal_folder = kFolders[place];
    journal_partial = journal_folder + "/" + partial;
    journal_name = journal_folder + "/" + name;
    if (disk.count(journal_partial) != 0) return TFileResult::Failed(TSaveFault::kExists, 17);
    disk[journal_partial];
    journal_at = journal_partial;
    return Done();
  }
  std::string JournalPath() override { return journal_name; }
  void RemovePartialJournals() override {
    const TStep step = Begin("RemovePartialJournals");
    if (step != kGo) {
      After(step);
      return;
    }
    for (auto it = disk.begin(); it != disk.end();)
      it = IsPartialJournalOf(Base(it->first), identity) ? disk.erase(it) : std::next(it);
  }
  // Every scenario starts with no journal of an earlier save on the disk:
  // there is none to remove.
  void RemoveJournalsHolding(std::string_view) override {}
  TFileResult Write(TFileRole role, const char* data, std::size_t size) override {
    const TStep step = Begin("Write");
    if (step == kCut && cut_half && !At(role).empty()) disk[At(role)].append(data, size / 2);
    if (TFileResult r = After(step); !r) return r;
    if (At(role).empty()) return TFileResult::Failed(TSaveFault::kNotFound, 2);
    disk[At(role)].append(data, size);
    return Done();
  }
  TFileResult WriteAt(std::uint64_t offset, const char* data, std::size_t size) override {
    const TStep step = Begin("WriteAt");
    // A write of the mark's size at the start lands whole or not at all.
    if (step == kCut && cut_half && !(offset == 0 && size <= kSaveMarkSize)) Put(offset, data, size / 2);
    if (TFileResult r = After(step); !r) return r;
    Put(offset, data, size);
    if (calls - 1 == another_after) disk[DocPath()] = "another program's file";
    return Done();
  }
  std::size_t WriteAtChunk() override { return chunk; }
  bool DocumentSize(std::uint64_t& size) override {
    const auto doc = disk.find(DocPath());
    if (dead || doc == disk.end()) return false;
    size = doc->second.size();
    return true;
  }
  TFileResult Cut(std::uint64_t size) override {
    if (TFileResult r = Call("Cut"); !r) return r;
    disk[DocPath()].resize(static_cast<std::size_t>(size), '\0');
    return Done();
  }
  TFileResult Flush(TFileRole role) override {
    return Call(role == TFileRole::kDocument ? "FlushDocument" : role == TFileRole::kNew ? "FlushNew" : "FlushJournal");
  }
  TFileResult FlushFolder(TFileRole role) override {
    return Call(role == TFileRole::kJournal ? "FlushJournalFolder" : "FlushFolder");
  }
  TFileResult Rename(TFileRole role, bool replace) override {
    if (TFileResult r = Call(role == TFileRole::kNew ? "RenameNew" : "RenameJournal"); !r) return r;
    if (role == TFileRole::kNew) {
      if (!replace && disk.count(DocPath()) != 0) return TFileResult::Failed(TSaveFault::kExists, 17);
      disk[DocPath()] = disk[new_name];
      disk.erase(new_name);
      new_name.clear();
      return Done();
    }
    if (disk.count(journal_name) != 0) return TFileResult::Failed(TSaveFault::kExists, 17);
    disk[journal_name] = disk[journal_partial];
    disk.erase(journal_partial);
    journal_at = journal_name;
    return Done();
  }
  TFileResult Remove(TFileRole role) override {
    if (TFileResult r = Call(role == TFileRole::kNew ? "RemoveNew" : "RemoveJournal"); !r) return r;
    if (!At(role).empty()) disk.erase(At(role));
    (role == TFileRole::kNew ? new_name : journal_at).clear();
    return Done();
  }
  TFileResult FileSystem(TFileSystemKind& k, std::uint64_t& free) override {
    if (TFileResult r = Call("FileSystem"); !r) return r;
    k = kind;
    free = free_bytes;
    return Done();
  }
  TFileResult Reserve(std::uint64_t) override {
    if (TFileResult r = Call("Reserve"); !r) return r;
    return reserves ? Done() : TFileResult::Failed(TSaveFault::kNotSupported, 95);
  }
  int NumberOf(TSaveFault f) override { return 1000 + static_cast<int>(f); }
  void HoldSignals() override { held = true; }
  void LetSignalsThrough() override { held = false; }
  bool EndingSignalWaits() override { return signals_asked_++ == signal_at; }
  std::uint64_t Nonce() override { return nonce; }

 private:
  enum TStep { kGo, kFail, kCut, kDead };
  static TFileResult Done() { return TFileResult::Done(); }
  TFileResult Failure() { return TFileResult::Failed(fault, NumberOf(fault)); }
  static std::string Base(const std::string& path) { return path.substr(path.find('/') + 1); }
  std::string At(TFileRole role) const {
    return role == TFileRole::kNew ? new_name : role == TFileRole::kJournal ? journal_at : DocPath();
  }
  void Put(std::uint64_t offset, const char* data, std::size_t size) {
    std::string& doc = disk[DocPath()];
    const auto at = static_cast<std::size_t>(offset);
    if (doc.size() < at + size) doc.resize(at + size, '\0');
    doc.replace(at, size, data, size);
  }
  // Counts a call and says what becomes of it.
  TStep Begin(const char* name) {
    if (dead) return kDead;
    const int call = calls++;
    trace.push_back(name);
    if (call == another_at) disk[DocPath()] = "another program's file";
    if (call == cut_at) return kCut;
    if (call == fail_at || (fail_on && fail_at >= 0 && call > fail_at)) return kFail;
    return kGo;
  }
  // The result of a call that does not go on: the process ends at a cut
  // (while an error unwinds the stack, from a destructor's call, without
  // raising again); a dead process's calls do nothing.
  TFileResult After(TStep step) {
    if (step == kGo) return Done();
    if (step == kCut) {
      dead = true;
      if (std::uncaught_exceptions() == 0) throw TCut{};
    }
    return Failure();
  }
  TFileResult Call(const char* name) { return After(Begin(name)); }
  int signals_asked_ = 0;
};

}  // namespace linkfix::test
