// The mark of an interrupted save and the order of the moves of a write into
// the document itself: a cut at every moment of the save, and of putting the
// old bytes back, leaves the old text, the new text, or a file that carries
// the mark. No file is touched, so it runs the same on every system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ini/save_mark.h"

namespace linkfix {
namespace {

const std::string kJournal = "/home/u/.doc.ini.linkfix-old-fe00-a72084-0123456789abcdef";
constexpr std::uint64_t kNonce = 0x0123456789abcdef;

TEST(SaveMark, TheMarkIsOneCommentLineThatNamesItsJournal) {
  const std::string mark = MakeSaveMark(kJournal, kNonce);
  ASSERT_EQ(mark.size(), kSaveMarkSize);
  EXPECT_EQ(mark.rfind(std::string(kMarkHead) + std::to_string(kJournal.size()) + ":" + kJournal + " ", 0), 0u);
  EXPECT_EQ(mark.substr(kSaveMarkSize - 33), std::string(kMarkTail) + "0123456789abcdef\r\n");
  EXPECT_EQ(mark[0], ';');
  EXPECT_EQ(mark.find('\n'), kSaveMarkSize - 1);  // one line
  const auto read = ReadSaveMark(mark + "[Link0]\r\nOrigin=1\r\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->journal, kJournal);
  EXPECT_EQ(read->nonce, kNonce);
}

// What a mark still tells where part of it was overwritten, and what is no
// mark.
TEST(SaveMark, EitherEndOfTheMarkSaysMark) {
  const std::string mark = MakeSaveMark(kJournal, kNonce);
  const std::string text(600, 'x');
  const struct {
    const char* name;
    std::string bytes;
    bool marked;
    std::string journal;
    bool nonce;
  } kCases[] = {
      {"whole", mark, true, kJournal, true},
      {"its first half over old bytes", mark.substr(0, 256) + text.substr(256), true, kJournal, true},
      {"cut after the journal's path", mark.substr(0, 200), true, kJournal, true},
      {"cut inside the journal's path", mark.substr(0, 90), true, "", false},
      {"new bytes over its head", text.substr(0, 300) + mark.substr(300), true, "", true},
      {"new bytes over all but its last byte", text.substr(0, 511) + mark.substr(511), false, "", false},
      {"an ordinary document", "[RerederurIvad]\r\nLinks=0\r\n\r\n", false, "", false},
      {"the head on the second line", "\r\n" + mark, false, "", false},
      {"empty", "", false, "", false},
      {"a tail with a nonce that is no number", text.substr(0, 479) + " ;linkfix-mark-0123456789abcdeX\r\n", false,
       "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto read = ReadSaveMark(c.bytes);
    ASSERT_EQ(read.has_value(), c.marked);
    if (!read) continue;
    EXPECT_EQ(read->journal, c.journal);
    EXPECT_EQ(read->nonce.has_value(), c.nonce);
    if (read->nonce) {
      EXPECT_EQ(*read->nonce, kNonce);
    }
  }
}

// A path too long for the mark: it holds the journal's name alone; a name
// too long as well: nothing, and the nonce tells which journal it was.
TEST(SaveMark, ALongPathLeavesTheJournalsName) {
  const std::string name = ".doc.ini.linkfix-old-fe00-a72084-0123456789abcdef";
  const std::string path = "/" + std::string(600, 'd') + "/" + name;
  auto read = ReadSaveMark(MakeSaveMark(path, kNonce));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->journal, name);
  read = ReadSaveMark(MakeSaveMark("/d/" + std::string(500, 'n') + "-0123456789abcdef", kNonce));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->journal, "");
  EXPECT_EQ(read->nonce, kNonce);
}

// ---- The moves, under a cut at every moment ----

// The file as the moves leave it, and every state a cut can leave on the
// way: a write of at most the mark's size at the start lands whole or not
// at all; any other may land in part (its first bytes).
struct TModel {
  std::string file, mark, text, old;
  std::vector<std::string> states;
  std::size_t clearing_from = 0;  // the first state of kClearMark's moves

  void Apply(const std::vector<TMarkMove>& moves, bool note = true) {
    for (const TMarkMove& m : moves) {
      const std::size_t b = m.begin, e = m.end;
      switch (m.kind) {
        case TMarkMove::kWriteMark: Write(0, mark, note); break;
        case TMarkMove::kWriteNew: Write(b, text.substr(b, e - b), note); break;
        case TMarkMove::kWriteOld: Write(b, old.substr(b, e - b), note); break;
        case TMarkMove::kCut: file.resize(b, '\0'); break;
        case TMarkMove::kFlush: break;
      }
      if (note) states.push_back(file);
    }
  }
  void Write(std::size_t at, const std::string& bytes, bool note) {
    const bool whole = at == 0 && bytes.size() <= kSaveMarkSize;
    if (note && !whole)
      for (std::size_t part : {std::size_t{1}, bytes.size() / 2, bytes.size() - 1})
        if (part > 0 && part < bytes.size()) states.push_back(Written(at, bytes.substr(0, part)));
    file = Written(at, bytes);
  }
  std::string Written(std::size_t at, const std::string& bytes) const {
    std::string f = file;
    if (f.size() < at + bytes.size()) f.resize(at + bytes.size(), '\0');
    f.replace(at, bytes.size(), bytes);
    return f;
  }
};

std::string Text(std::size_t size, char fill) {
  std::string s;
  for (std::size_t i = 0; i < size; ++i) s += static_cast<char>(fill + static_cast<char>(i % 7));
  return s;
}

TEST(SaveMark, ACutAnywhereLeavesOldNewOrTheMark) {
  const std::size_t kSizes[] = {0, 1, 28, 100, 478, 479, 480, 481, 500, 511, 512, 513, 700, 3000};
  for (std::size_t old_size : kSizes) {
    for (std::size_t new_size : kSizes) {
      for (bool no_reservation : {false, true}) {
        SCOPED_TRACE("old " + std::to_string(old_size) + ", new " + std::to_string(new_size) +
                     (no_reservation ? ", the part beyond the old end first" : ""));
        TModel m;
        m.old = Text(old_size, 'a');
        m.text = Text(new_size, 'A');
        m.mark = MakeSaveMark(kJournal, kNonce);
        m.file = m.old;
        // The save's moves, as the steps of ini/save_policy.h take them.
        m.Apply(MarkMoves(old_size));
        const std::uint64_t marked = MarkedSize(old_size);
        EXPECT_GE(m.file.size(), marked);
        bool tail = false;
        if (no_reservation && new_size > marked) {
          m.Write(marked, m.text.substr(marked), true);
          m.states.push_back(m.file);
          tail = true;
        }
        m.Apply(OverwriteMoves(old_size, new_size, tail));
        m.clearing_from = m.states.size();
        m.Apply(ClearMarkMoves(new_size));
        EXPECT_TRUE(m.file == m.text);
        std::vector<std::string> saved = m.states;
        for (std::size_t i = 0; i < saved.size(); ++i) {
          const std::string& state = saved[i];
          const bool fine = state == m.old || state == m.text || ReadSaveMark(state).has_value();
          ASSERT_TRUE(fine) << state.size() << " bytes";
          // The proof of a cut save: every such state, and no state that
          // was edited since (a byte changed, a line added).
          if (state != m.old && state != m.text) {
            ASSERT_TRUE(IsCutSave(state, m.old, m.text, m.mark)) << state.size() << " bytes";
            for (std::size_t at : {std::size_t{0}, state.size() / 2, state.size() - 1}) {
              std::string edited = state;
              edited[at] = '\x01';
              ASSERT_FALSE(IsCutSave(edited, m.old, m.text, m.mark)) << state.size() << " bytes, at " << at;
            }
            ASSERT_FALSE(IsCutSave(state + "[Edit]\r\n", m.old, m.text, m.mark)) << state.size() << " bytes";
            const std::string other = "/home/u/.doc.ini.linkfix-old-fe00-a72084-0123456789abcdee";
            ASSERT_FALSE(IsCutSave(state, m.old, m.text, MakeSaveMark(other, kNonce - 1)))
                << state.size() << " bytes";
          }
          // Putting the old bytes back from here: every state on the way
          // is fine as well, and the end is the old text exactly.
          if (state == m.old || state == m.text) continue;
          TModel back = m;
          back.file = state;
          back.states.clear();
          back.Apply(PutBackMoves(old_size, i >= m.clearing_from));
          EXPECT_TRUE(back.file == m.old);
          for (const std::string& s : back.states)
            ASSERT_TRUE(s == m.old || ReadSaveMark(s).has_value()) << "putting back: " << s.size() << " bytes";
        }
      }
    }
  }
}

// The mark's moves touch only what they must: the mark alone goes on first,
// and the new text's head, the only write over the mark, comes last.
TEST(SaveMark, TheHeadGoesOverTheMarkLast) {
  EXPECT_EQ(MarkMoves(100), (std::vector<TMarkMove>{{TMarkMove::kWriteMark}, {TMarkMove::kFlush}}));
  for (std::uint64_t size : {0u, 28u, 479u, 480u, 511u, 512u, 4096u}) {
    const std::vector<TMarkMove> clear = ClearMarkMoves(size);
    ASSERT_FALSE(clear.empty());
    EXPECT_EQ(clear.back().kind, TMarkMove::kFlush) << size;
    for (const TMarkMove& m : OverwriteMoves(4096, size, false)) {
      if (m.kind == TMarkMove::kWriteNew) {
        EXPECT_GE(m.begin, kSaveMarkSize) << size;
      }
    }
    const std::vector<TMarkMove> back = PutBackMoves(size, false);
    EXPECT_EQ(back.back().kind, TMarkMove::kFlush) << size;
  }
}

}  // namespace
}  // namespace linkfix
