// The save's policy as tables: every row of the road table, the order of the
// steps of each road, and what follows every documented failure at every
// step. No file is touched, so it runs the same on every system.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ini/save_policy.h"

namespace linkfix {
namespace {

using F = TSaveFault;
using N = TNextKind;
using E = TSaveError;
using S = TSaveStep;
using R = TRoadKind;
using W = TRoadWhy;

struct TRowCase {
  bool TSaveFacts::*fact;
  R kind;
  W why;
  E error;
};

// The road table, row by row, in its order.
constexpr TRowCase kRows[] = {
    {&TSaveFacts::nothing_there, R::kCreate, W::kNothingThere, E::kNone},
    {&TSaveFacts::marked, R::kRefuse, W::kMarked, E::kJournalFound},
    {&TSaveFacts::text_unchanged, R::kNone, W::kUnchanged, E::kNone},
    {&TSaveFacts::reached_by_system, R::kInPlace, W::kOnlyTheSystemReachesIt, E::kNone},
    {&TSaveFacts::hard_links, R::kInPlace, W::kHardLinks, E::kNone},
    {&TSaveFacts::mount_point, R::kInPlace, W::kMountPoint, E::kNone},
    {&TSaveFacts::sticky_refuses, R::kInPlace, W::kStickyFolder, E::kNone},
    {&TSaveFacts::folder_refuses_new_file, R::kInPlace, W::kFolderRefusesNewFiles, E::kNone},
    {&TSaveFacts::cannot_give_what_it_has, R::kInPlace, W::kCannotGiveWhatItHas, E::kNone},
    {&TSaveFacts::rename_refused, R::kInPlace, W::kRenameRefused, E::kNone},
};

TEST(SavePolicy, EachRowAloneDecidesItsRoad) {
  const TSaveRoad plain = ChooseSaveRoad(TSaveFacts{});
  EXPECT_EQ(plain.kind, R::kReplace);
  EXPECT_EQ(plain.why, W::kReplaceable);
  EXPECT_EQ(plain.error, E::kNone);
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    TSaveFacts facts;
    facts.*kRows[i].fact = true;
    const TSaveRoad road = ChooseSaveRoad(facts);
    EXPECT_EQ(road.kind, kRows[i].kind) << "row " << i;
    EXPECT_EQ(road.why, kRows[i].why) << "row " << i;
    EXPECT_EQ(road.error, kRows[i].error) << "row " << i;
  }
}

// With this row and every later one holding, this row decides: a journal
// found stops a hard-linked document as well as a plain one, and a document
// the system alone reaches is never offered a rename.
TEST(SavePolicy, TheFirstRowThatHoldsDecides) {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    TSaveFacts facts;
    for (std::size_t j = i; j < std::size(kRows); ++j) facts.*kRows[j].fact = true;
    const TSaveRoad road = ChooseSaveRoad(facts);
    EXPECT_EQ(road.kind, kRows[i].kind) << "row " << i;
    EXPECT_EQ(road.why, kRows[i].why) << "row " << i;
  }
}

// The journal's steps: a complete, flushed copy of the old bytes before the
// mark, the room proven before the mark too, the mark on before the first
// overwrite and off only after the new bytes are flushed, and the copy
// removed only once the mark is off.
TEST(SavePolicy, TheJournalsStepsComeInTheirOrder) {
  const std::vector<S> steps(std::begin(kInPlaceSteps), std::end(kInPlaceSteps));
  const std::vector<S> expected = {S::kWriteJournal, S::kFlushJournal,  S::kProveRoom, S::kWriteMark,
                                   S::kOverwrite,    S::kFlushDocument, S::kClearMark, S::kRemoveJournal};
  EXPECT_EQ(steps, expected);
  auto at = [&](S s) { return std::find(steps.begin(), steps.end(), s) - steps.begin(); };
  EXPECT_LT(at(S::kFlushJournal), at(S::kWriteMark));
  EXPECT_LT(at(S::kProveRoom), at(S::kWriteMark));
  EXPECT_LT(at(S::kWriteMark), at(S::kOverwrite));
  EXPECT_GT(at(S::kClearMark), at(S::kFlushDocument));
  EXPECT_GT(at(S::kRemoveJournal), at(S::kClearMark));
}

TEST(SavePolicy, ReplaceAndCreateFlushBeforeTheRenameAndTheFolderAfter) {
  const std::vector<S> replace(std::begin(kReplaceSteps), std::end(kReplaceSteps));
  EXPECT_EQ(replace, (std::vector<S>{S::kCreateTemp, S::kGiveAttributes, S::kWriteTemp, S::kFlushTemp, S::kRename,
                                     S::kFlushFolder}));
  const std::vector<S> create(std::begin(kCreateSteps), std::end(kCreateSteps));
  EXPECT_EQ(create,
            (std::vector<S>{S::kCreateNew, S::kWriteTemp, S::kFlushTemp, S::kRenameNew, S::kFlushFolder}));
}

constexpr F kAllFaults[] = {
    F::kNoSpace,          F::kCrossDevice,   F::kBusy,     F::kAccessRefused,
    F::kReadOnly,         F::kIoError,       F::kNotSupported, F::kExists,
    F::kNotFound,         F::kSharingViolation, F::kOther,
};
constexpr S kAllSteps[] = {
    S::kCreateNew,    S::kRenameNew,     S::kCreateTemp,  S::kGiveAttributes, S::kWriteTemp,
    S::kFlushTemp,    S::kRename,        S::kFlushFolder, S::kWriteJournal,   S::kFlushJournal,
    S::kProveRoom,    S::kWriteMark,     S::kOverwrite,   S::kFlushDocument,  S::kClearMark,
    S::kRemoveJournal, S::kPutBack,
};

// Every documented failure at the step where it matters, and what follows.
TEST(SavePolicy, EveryDocumentedFailureHasItsNextStep) {
  const struct {
    S step;
    F fault;
    N next;
    E error;
  } kCases[] = {
      // A new document: nothing is at the name, and nothing is left there.
      {S::kCreateNew, F::kNoSpace, N::kFail, E::kCreateError},
      {S::kCreateNew, F::kAccessRefused, N::kFail, E::kCreateError},
      {S::kRenameNew, F::kExists, N::kFail, E::kChangedError},
      {S::kRenameNew, F::kNoSpace, N::kFail, E::kCreateError},
      // Replace: the folder or the attributes send the save into the
      // document itself; a full disk or a failing device leaves the old one.
      {S::kCreateTemp, F::kAccessRefused, N::kWriteInPlace, E::kNone},
      {S::kCreateTemp, F::kReadOnly, N::kWriteInPlace, E::kNone},
      {S::kCreateTemp, F::kNoSpace, N::kFail, E::kCreateError},
      {S::kCreateTemp, F::kIoError, N::kFail, E::kCreateError},
      {S::kGiveAttributes, F::kAccessRefused, N::kWriteInPlace, E::kNone},
      {S::kGiveAttributes, F::kNotSupported, N::kWriteInPlace, E::kNone},
      {S::kGiveAttributes, F::kNoSpace, N::kWriteInPlace, E::kNone},
      {S::kWriteTemp, F::kNoSpace, N::kFail, E::kWriteError},
      {S::kWriteTemp, F::kIoError, N::kFail, E::kWriteError},
      {S::kWriteTemp, F::kAccessRefused, N::kFail, E::kCreateError},
      {S::kFlushTemp, F::kNoSpace, N::kFail, E::kWriteError},
      {S::kFlushTemp, F::kIoError, N::kFail, E::kWriteError},
      // The rename refused, found only by trying: in place.
      {S::kRename, F::kBusy, N::kWriteInPlace, E::kNone},
      {S::kRename, F::kCrossDevice, N::kWriteInPlace, E::kNone},
      {S::kRename, F::kAccessRefused, N::kWriteInPlace, E::kNone},
      {S::kRename, F::kNoSpace, N::kFail, E::kWriteError},
      {S::kRename, F::kNotFound, N::kFail, E::kChangedError},
      {S::kRename, F::kIoError, N::kFail, E::kCreateError},
      // One rename, which moved nothing where it failed: a sharing
      // violation that lasts leaves the old document.
      {S::kRename, F::kSharingViolation, N::kFail, E::kCreateError},
      // After the rename: in place, but maybe not for good.
      {S::kFlushFolder, F::kIoError, N::kReport, E::kNotDurable},
      {S::kFlushFolder, F::kNoSpace, N::kReport, E::kNotDurable},
      // The journal: nothing touched until it is complete and flushed.
      {S::kWriteJournal, F::kNoSpace, N::kFail, E::kWriteError},
      {S::kWriteJournal, F::kIoError, N::kFail, E::kWriteError},
      {S::kWriteJournal, F::kAccessRefused, N::kFail, E::kCreateError},
      {S::kWriteJournal, F::kReadOnly, N::kFail, E::kCreateError},
      {S::kFlushJournal, F::kNoSpace, N::kFail, E::kWriteError},
      {S::kFlushJournal, F::kIoError, N::kFail, E::kWriteError},
      // No reservation (ext2): the part beyond the old end first; a full
      // disk, or a copy-on-write disk without the room, leaves the old bytes.
      {S::kProveRoom, F::kNotSupported, N::kWriteBeyondEndFirst, E::kNone},
      {S::kProveRoom, F::kNoSpace, N::kFail, E::kWriteError},
      {S::kProveRoom, F::kIoError, N::kFail, E::kWriteError},
      // Partway: the old bytes go back (the mark's bytes last).
      {S::kWriteMark, F::kNoSpace, N::kPutBack, E::kWriteError},
      {S::kWriteMark, F::kIoError, N::kPutBack, E::kWriteError},
      {S::kOverwrite, F::kNoSpace, N::kPutBack, E::kWriteError},
      {S::kOverwrite, F::kIoError, N::kPutBack, E::kWriteError},
      {S::kOverwrite, F::kSharingViolation, N::kPutBack, E::kWriteError},
      {S::kFlushDocument, F::kIoError, N::kPutBack, E::kWriteError},
      {S::kFlushDocument, F::kNoSpace, N::kPutBack, E::kWriteError},
      {S::kClearMark, F::kIoError, N::kPutBack, E::kWriteError},
      {S::kClearMark, F::kNoSpace, N::kPutBack, E::kWriteError},
      // And where they cannot, the journal is named.
      {S::kPutBack, F::kNoSpace, N::kReportCopy, E::kDamaged},
      {S::kPutBack, F::kIoError, N::kReportCopy, E::kDamaged},
      // The new bytes are flushed; the journal left would stop the next run.
      {S::kRemoveJournal, F::kIoError, N::kReport, E::kJournalLeft},
      {S::kRemoveJournal, F::kNoSpace, N::kReport, E::kJournalLeft},
      {S::kRemoveJournal, F::kAccessRefused, N::kReport, E::kJournalLeft},
  };
  for (const auto& c : kCases) {
    const TSaveNext next = NextAfter(c.step, c.fault);
    EXPECT_EQ(next.kind, c.next) << "step " << static_cast<int>(c.step) << " fault " << static_cast<int>(c.fault);
    EXPECT_EQ(next.error, c.error) << "step " << static_cast<int>(c.step) << " fault " << static_cast<int>(c.fault);
  }
}

// Over every step and every fault: before the first overwrite nothing is
// ever put back or reported as damaged (no old byte was touched), a failed
// overwrite or flush of the document always puts the old bytes back, a
// failed putting back always names the copy, and every failure that ends
// the run says how.
TEST(SavePolicy, NoFailureBeforeTheOverwriteDamagesAndNoneAfterItIsSilent) {
  const std::set<S> before = {S::kCreateNew, S::kRenameNew, S::kCreateTemp, S::kGiveAttributes, S::kWriteTemp,
                              S::kFlushTemp, S::kWriteJournal, S::kFlushJournal, S::kProveRoom};
  for (S step : kAllSteps) {
    for (F fault : kAllFaults) {
      const TSaveNext next = NextAfter(step, fault);
      const std::string where = "step " + std::to_string(static_cast<int>(step)) + " fault " +
                                std::to_string(static_cast<int>(fault));
      if (before.count(step) != 0) {
        EXPECT_NE(next.kind, N::kPutBack) << where;
        EXPECT_NE(next.kind, N::kReportCopy) << where;
        EXPECT_NE(next.error, E::kDamaged) << where;
      }
      if (step == S::kWriteMark || step == S::kOverwrite || step == S::kFlushDocument || step == S::kClearMark) {
        EXPECT_EQ(next.kind, N::kPutBack) << where;
      }
      if (step == S::kPutBack) {
        EXPECT_EQ(next.kind, N::kReportCopy) << where;
      }
      const bool ends = next.kind == N::kFail || next.kind == N::kReport || next.kind == N::kReportCopy ||
                        next.kind == N::kPutBack;
      EXPECT_EQ(next.error != E::kNone, ends) << where;
      // Only a refused rename, or a folder or attributes that refuse a new
      // file, turn the save into a write in place.
      if (next.kind == N::kWriteInPlace) {
        EXPECT_TRUE(step == S::kRename || step == S::kCreateTemp || step == S::kGiveAttributes) << where;
      }
    }
  }
}

TEST(SavePolicy, CopyOnWriteRoomIsTheWholeTextAndAMargin) {
  const std::uint64_t mib = std::uint64_t{1} << 20;
  const struct {
    std::uint64_t free_bytes, new_size;
    bool enough;
  } kCases[] = {
      {0, 0, false},                                   // not even the margin
      {kCopyOnWriteMargin, 0, true},                   // an empty text needs the margin alone
      {kCopyOnWriteMargin - 1, 0, false},
      {8 * mib + kCopyOnWriteMargin + mib, 8 * mib, true},  // 8 MB: an eighth of it is 1 MiB
      {8 * mib + kCopyOnWriteMargin + mib - 1, 8 * mib, false},
      {3 * mib, 8 * mib, false},                       // less than the text itself
      {~std::uint64_t{0}, 64 * mib, true},
      {~std::uint64_t{0}, ~std::uint64_t{0}, false},   // no overflow makes it fit
  };
  for (const auto& c : kCases)
    EXPECT_EQ(FreeSpaceSuffices(c.free_bytes, c.new_size), c.enough) << c.free_bytes << " " << c.new_size;
}

TEST(SavePolicy, JournalNameCarriesTheDocumentsIdentity) {
  EXPECT_EQ(JournalName("doc.ini", {0x803, 0, 0x1a2b}), ".doc.ini.linkfix-old-803-1a2b");
  EXPECT_EQ(JournalName("a", {0, 0, 0}), ".a.linkfix-old-0-0");
  // A 128-bit Windows file ID: the low half keeps its leading zeros.
  EXPECT_EQ(JournalName("a", {0xC0FFEE, 0x12, 0x34}), ".a.linkfix-old-c0ffee-120000000000000034");
  // Documents of one name in two folders, or one folder on two volumes,
  // have journals of their own in the private folder.
  std::set<std::string> names = {JournalName("x.ini", {1, 0, 2}), JournalName("x.ini", {1, 0, 3}),
                                 JournalName("x.ini", {2, 0, 2}), JournalName("x.ini", {1, 2, 0}),
                                 JournalName("x.ini", {1, 0, 0x2000000000000000})};
  EXPECT_EQ(names.size(), 5u);
  // A long name is cut; the identity stays whole, and the name fits any
  // file system's limit of 255 bytes.
  const std::string long_name(300, 'n');
  const std::string journal = JournalName(long_name, {~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}});
  EXPECT_EQ(journal, std::string(".") + std::string(kJournalNameKeep, 'n') + ".linkfix-old-ffffffffffffffff-" +
                         std::string(32, 'f'));
  EXPECT_LE(journal.size(), 255u);
  // Any name of the document leads to its journals, and no other
  // document's: the identity decides, whole.
  const TFileIdentity id{0xfe00, 0, 0xa72084};
  EXPECT_TRUE(IsJournalOf(JournalName("doc.ini", id), id));
  EXPECT_TRUE(IsJournalOf(JournalName("other name.ini", id), id));
  EXPECT_TRUE(IsJournalOf(JournalName(long_name, id), id));
  EXPECT_FALSE(IsJournalOf(JournalName("doc.ini", {0xfe00, 0, 0xa7208}), id));   // a shorter inode number
  EXPECT_FALSE(IsJournalOf(JournalName("doc.ini", {0xfe00, 0, 0xa720845}), id));  // a longer one
  EXPECT_FALSE(IsJournalOf(JournalName("doc.ini", {0xe00, 0, 0xa72084}), id));
  EXPECT_FALSE(IsJournalOf(JournalName("doc.ini", {0xfe00, 1, 0xa72084}), id));
  EXPECT_FALSE(IsJournalOf("doc.ini", id));
  EXPECT_FALSE(IsJournalOf(".linkfix-old-fe00-a72084x", id));
  // Shift-JIS bytes of the name pass through unchanged.
  EXPECT_EQ(JournalName("\x83\x66\x81\x5b\x83\x5e.ini", {1, 0, 1}), ".\x83\x66\x81\x5b\x83\x5e.ini.linkfix-old-1-1");
}

// A save's own names: the identity and the nonce, so that a journal counts
// for one save of one document, and a partial copy is known as the
// document's, of any save.
TEST(SavePolicy, EverySaveNamesItsJournalWithItsNonce) {
  const TFileIdentity id{0xfe00, 0, 0xa72084};
  const std::uint64_t nonce = 0x0123456789abcdef;
  EXPECT_EQ(JournalName("doc.ini", id, nonce), ".doc.ini.linkfix-old-fe00-a72084-0123456789abcdef");
  EXPECT_EQ(JournalName("doc.ini", id, 1), ".doc.ini.linkfix-old-fe00-a72084-0000000000000001");
  EXPECT_EQ(PartialJournalName("doc.ini", id, nonce), ".doc.ini.linkfix-part-fe00-a72084-0123456789abcdef");
  EXPECT_LE(JournalName(std::string(300, 'n'), {~0ull, ~0ull, ~0ull}, ~0ull).size(), 255u);
  EXPECT_TRUE(IsJournalOf(JournalName("other.ini", id, nonce), id, nonce));
  EXPECT_FALSE(IsJournalOf(JournalName("doc.ini", id, nonce + 1), id, nonce));
  EXPECT_FALSE(IsJournalOf(JournalName("doc.ini", {0xfe00, 0, 0xa72085}, nonce), id, nonce));
  EXPECT_FALSE(IsJournalOf(JournalName("doc.ini", id), id, nonce));
  EXPECT_FALSE(IsJournalOf(PartialJournalName("doc.ini", id, nonce), id, nonce));
  // The journal of a save with a nonce is no journal of the form without.
  EXPECT_FALSE(IsJournalOf(JournalName("doc.ini", id, nonce), id));

  EXPECT_TRUE(IsPartialJournalOf(PartialJournalName("doc.ini", id, nonce), id));
  EXPECT_TRUE(IsPartialJournalOf(PartialJournalName("other.ini", id, 7), id));
  EXPECT_FALSE(IsPartialJournalOf(PartialJournalName("doc.ini", {0xfe00, 0, 0xa7208}, nonce), id));
  EXPECT_FALSE(IsPartialJournalOf(PartialJournalName("doc.ini", {0xfe01, 0, 0xa72084}, nonce), id));
  EXPECT_FALSE(IsPartialJournalOf(JournalName("doc.ini", id, nonce), id));
  // Not the program's: the replacement's new file, a user's own name.
  EXPECT_FALSE(IsPartialJournalOf(".doc.ini.linkfix-AbC123", id));
  EXPECT_FALSE(IsPartialJournalOf(".doc.ini.linkfix-part-fe00-a72084-0123456789abcdeg", id));
  EXPECT_FALSE(IsPartialJournalOf(".doc.ini.linkfix-part-fe00-a72084-0123456789abcde", id));
  EXPECT_FALSE(IsPartialJournalOf(".linkfix-part-fe00-a72084-0123456789abcdef", id));
}

}  // namespace
}  // namespace linkfix
