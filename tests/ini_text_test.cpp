// The text form: how file bytes become sections and lines, and the fixed
// layout they are saved in.
#include <gtest/gtest.h>

#include <random>

#include "ini/ini_scan.h"
#include "test_util.h"
#include "tests/ini_model.h"

namespace linkfix {
namespace {

using test::Parse;

constexpr internal::TScanRoad kRoads[] = {internal::TScanRoad::kScalar, internal::TScanRoad::kSse2,
                                          internal::TScanRoad::kAvx2};

// f() on each road of the saved-run scan this processor has, in turn.
template <class F>
void OnEveryScanRoad(F&& f) {
  const internal::TScanRoad was = internal::ScanRoad();
  for (internal::TScanRoad road : kRoads) {
    if (!internal::HasScanRoad(road)) continue;
    internal::SetScanRoad(road);
    SCOPED_TRACE(testing::Message() << "scan road " << static_cast<int>(road));
    f();
  }
  internal::SetScanRoad(was);
}

struct TCase {
  const char* name;
  std::string_view in, saved;
};

// Each case: the file's bytes and the text the document saves as.
const TCase kCases[] = {
      {"empty file", "", ""},
      {"blank lines and comments only", "\r\n  \n;c\r\n\t;x\n", ""},
      {"LF alone", "[a]\nk=v\n", "[a]\r\nk=v\r\n\r\n"},
      {"CR alone", "[a]\rk=v\r", "[a]\r\nk=v\r\n\r\n"},
      {"LF CR is two breaks", "[a]\n\rk=v", "[a]\r\nk=v\r\n\r\n"},
      {"last line without a break", "[a]\r\nk=v", "[a]\r\nk=v\r\n\r\n"},
      {"blanks trimmed everywhere", "  [ a b ]  \r\n\t k  =  v w \t\r\n", "[a b]\r\nk=v w\r\n\r\n"},
      {"control bytes trimmed, Ctrl-Z at the end", "[a]\r\n\x01k=v\x1f\r\n\x1a", "[a]\r\nk=v\r\n\r\n"},
      {"lines before the first header dropped", "k=v\r\nfree text\r\n[a]\r\nx=1\r\n", "[a]\r\nx=1\r\n\r\n"},
      {"comment only at the start", "[a]\r\n;gone\r\nk=v;kept\r\n  ; gone too\r\n", "[a]\r\nk=v;kept\r\n\r\n"},
      {"# starts no comment", "[a]\r\n#k=v\r\n", "[a]\r\n#k=v\r\n\r\n"},
      {"split at the first =", "[a]\r\nk = b = c\r\n", "[a]\r\nk=b = c\r\n\r\n"},
      {"empty key name", "[a]\r\n = v\r\n", "[a]\r\n=v\r\n\r\n"},
      {"empty value", "[a]\r\nk =  \r\n", "[a]\r\nk=\r\n\r\n"},
      {"keyless line kept", "[a]\r\n  just text  \r\n", "[a]\r\njust text\r\n\r\n"},
      {"empty section name", "[   ]\r\nk=v\r\n", "[]\r\nk=v\r\n\r\n"},
      // The save writes "[]" for the empty name: it must read back as a header.
      {"[] is a header", "[a]\r\nk=1\r\n[]\r\nk=2\r\n", "[a]\r\nk=1\r\n\r\n[]\r\nk=2\r\n\r\n"},
      {"[ without ] is a line", "[a]\r\n[b\r\n[c = d\r\n", "[a]\r\n[b\r\n[c=d\r\n\r\n"},
      {"[ without ] before any header is dropped", "[b\r\n[a]\r\n", "[a]\r\n\r\n"},
      {"lone [ is no header", "[a]\r\n[\r\n", "[a]\r\n[\r\n\r\n"},
      {"doubled brackets keep the inner pair", "[[a]]\r\n", "[[a]]\r\n\r\n"},
      {"repeated sections and keys kept", "[a]\r\nk=1\r\nK=2\r\n[A]\r\nk=3\r\n",
       "[a]\r\nk=1\r\nK=2\r\n\r\n[A]\r\nk=3\r\n\r\n"},
      {"section without lines", "[a]\r\n[b]\r\n", "[a]\r\n\r\n[b]\r\n\r\n"},
      {"letter case kept", "[MiXed]\r\nKeY=VaLuE\r\n", "[MiXed]\r\nKeY=VaLuE\r\n\r\n"},
      {"full-width space is not trimmed", "[a]\r\n\x81\x40k=v\x81\x40\r\n", "[a]\r\n\x81\x40k=v\x81\x40\r\n\r\n"},
      {"Shift-JIS passes through", "[\x90\xdd\x92\xe8]\r\n\x96\xbc\x91\x4f=\x92\x6c\r\n",
       "[\x90\xdd\x92\xe8]\r\n\x96\xbc\x91\x4f=\x92\x6c\r\n\r\n"},
      // The header test looks at the last byte alone: a character whose
      // second byte is 0x5D ends the header.
      {"trail byte 5D ends a header", "[\x83\x5D\r\nk=v\r\n", "[\x83]\r\nk=v\r\n\r\n"},
      {"mixed breaks in one section", "[a]\r\nk=1\r\nj=2\nz=3\r\ny=4\r\n[b]\r\nq=1\r\n",
       "[a]\r\nk=1\r\nj=2\r\nz=3\r\ny=4\r\n\r\n[b]\r\nq=1\r\n\r\n"},
      {"LF breaks and blanks around =", "[a]\nk = 1\nj =2\nz=3\n", "[a]\r\nk=1\r\nj=2\r\nz=3\r\n\r\n"},
      {"high bytes and DEL are not trimmed", "[a]\r\n\x7fk=v\xff\r\n", "[a]\r\n\x7fk=v\xff\r\n\r\n"},
      // One departure from the saved form each, in a section that is
      // otherwise already saved as it stands.
      {"saved form kept", "[a]\r\nk=v\r\nfree\r\n\r\n", "[a]\r\nk=v\r\nfree\r\n\r\n"},
      {"blank before =", "[a]\r\nk =v\r\n\r\n", "[a]\r\nk=v\r\n\r\n"},
      {"blank after =", "[a]\r\nk= v\r\n\r\n", "[a]\r\nk=v\r\n\r\n"},
      {"TAB after =", "[a]\r\nk=\tv\r\n\r\n", "[a]\r\nk=v\r\n\r\n"},
      {"blank beside a later = stays", "[a]\r\nk=v =w\r\n\r\n", "[a]\r\nk=v =w\r\n\r\n"},
      {"trailing blank", "[a]\r\nk=v \r\n\r\n", "[a]\r\nk=v\r\n\r\n"},
      {"trailing blank on a keyless line", "[a]\r\nfree\t\r\n\r\n", "[a]\r\nfree\r\n\r\n"},
      {"leading blank", "[a]\r\n k=v\r\n\r\n", "[a]\r\nk=v\r\n\r\n"},
      {"comment among saved lines", "[a]\r\nk=v\r\n;c\r\n\r\n", "[a]\r\nk=v\r\n\r\n"},
      {"comment with = after it", "[a]\r\n;k=v\r\n\r\n", "[a]\r\n\r\n"},
      {"blank line of blanks", "[a]\r\nk=v\r\n \r\n", "[a]\r\nk=v\r\n\r\n"},
      {"LF-only empty line", "[a]\r\nk=v\r\n\n", "[a]\r\nk=v\r\n\r\n"},
      {"CR-only empty line", "[a]\r\nk=v\r\n\r", "[a]\r\nk=v\r\n\r\n"},
      {"lone CR inside a line", "[a]\r\nk=v\rw=x\r\n\r\n", "[a]\r\nk=v\r\nw=x\r\n\r\n"},
      {"no empty line at the end", "[a]\r\nk=v\r\n[b]\r\n\r\n", "[a]\r\nk=v\r\n\r\n[b]\r\n\r\n"},
      {"two empty lines", "[a]\r\nk=v\r\n\r\n\r\n", "[a]\r\nk=v\r\n\r\n"},
      {"empty line in the middle", "[a]\r\nk=v\r\n\r\nw=x\r\n\r\n", "[a]\r\nk=v\r\nw=x\r\n\r\n"},
      {"blanks before the next header", "[a]\r\nk=v\r\n\r\n  [b]\r\nk=v\r\n\r\n",
       "[a]\r\nk=v\r\n\r\n[b]\r\nk=v\r\n\r\n"},
      {"header with blanks, lines saved", "[ a ]\r\nk=v\r\n\r\n", "[a]\r\nk=v\r\n\r\n"},
      {"blank after [", "[ a]\r\nk=v\r\n\r\n", "[a]\r\nk=v\r\n\r\n"},
      {"blank before ]", "[a ]\r\nk=v\r\n\r\n", "[a]\r\nk=v\r\n\r\n"},
      {"header ended by LF", "[a]\nk=v\r\n\r\n", "[a]\r\nk=v\r\n\r\n"},
      {"] inside a line is no header", "[a]\r\n[b]c=d\r\n[e]f\r\n\r\n", "[a]\r\n[b]c=d\r\n[e]f\r\n\r\n"},
      {"= on the next line only", "[a]\r\nab\r\n=b\r\nc\r\nd = e\r\n", "[a]\r\nab\r\n=b\r\nc\r\nd=e\r\n\r\n"},
      {"header with blanks beside =", "[a = b]\r\nk=v\r\n\r\n", "[a = b]\r\nk=v\r\n\r\n"},
      {"[ line with blanks beside =", "[a]\r\n[b = c\r\n\r\n", "[a]\r\n[b=c\r\n\r\n"},
      {"empty key and value", "[a]\r\n=\r\n\r\n", "[a]\r\n=\r\n\r\n"},
      {"NUL is a blank byte", std::string_view("[a]\r\n\0k=v\0\r\n\0\r\n", 15), "[a]\r\nk=v\r\n\r\n"},
      {"NUL inside a line", std::string_view("[a]\r\nk\0=v\r\n[\0b]\r\n", 16), "[a]\r\nk=v\r\n\r\n[b]\r\n\r\n"},
};

TEST(IniText, LoadThenSaveNormalises) {
  OnEveryScanRoad([] {
    for (const auto& c : kCases) {
      EXPECT_EQ(DocumentText(*Parse(c.in)), c.saved) << c.name;
      EXPECT_EQ(test::ModelSaved(c.in), c.saved) << c.name << " (the model)";
    }
  });
}

// The reader takes the text in 64-byte blocks, the last one padded, and a
// section's lines in blocks of their own when they are read again. Every
// case goes through every position among them: alone or after a prefix (a
// clean section, or a line before any header) of every length from 10 to
// 80 bytes, so that its bytes straddle a block's border; followed by
// nothing, by a short clean section or line (so that its lines fall in the
// padded last block) or by a clean section of more than 64 bytes. Saved
// bytes and lines must be those of the plain model.
TEST(IniText, EveryRoadReadsTheTableAsTheModelDoes) {
  std::vector<std::string> befores = {""};
  for (bool in_section : {true, false}) {
    for (std::size_t length = 10; length <= 80; ++length) {
      // A section "[p]" with one line, or one line before any header,
      // `length` bytes in all.
      std::string before = in_section ? "[p]\r\n" : "";
      const std::size_t tail = in_section ? 4 : 2;  // CR LF, and CR LF of the empty line
      before += std::string(length - before.size() - tail, 'x') + (in_section ? "\r\n\r\n" : "\r\n");
      befores.push_back(before);
    }
  }
  const std::string afters[] = {
      "",
      // A short section, with and without a break that ends the case's last line.
      "\r\n[z]\r\nk=" + std::string(12, 'v') + "\r\n\r\n",
      "[z]\r\nk=" + std::string(12, 'v') + "\r\n\r\n",
      // One more line in the case's last section, so that reading that
      // section's lines again ends in a padded block of its own.
      "\r\nx=" + std::string(20, 'y') + "\r\n",
      "\r\n[z]\r\nk=" + std::string(64, 'v') + "\r\n\r\n",
  };
  OnEveryScanRoad([&] {
  for (const auto& c : kCases) {
    for (const std::string& before : befores) {
      for (const std::string& after : afters) {
        const std::string text = before + std::string(c.in) + after;
        auto doc = Parse(text);
        ASSERT_EQ(DocumentText(*doc), test::ModelSaved(text))
            << c.name << ", " << before.size() << " bytes before, " << after.size() << " after";
        ASSERT_EQ(test::ShapeOf(*doc), test::ModelLoad(text))
            << c.name << ", " << before.size() << " bytes before, " << after.size() << " after";
        // Names past the reach of a record's offset: a new reach every 8 bytes.
        auto narrow = ParseWithOffsetBits(text, test::Sjis(), 3);
        ASSERT_EQ(DocumentText(*narrow), test::ModelSaved(text)) << c.name << ", 3-bit offsets";
        ASSERT_EQ(test::ShapeOf(*narrow), test::ModelLoad(text)) << c.name << ", 3-bit offsets";
      }
    }
  }
  });
}

// Lines longer than a block, in every form, starting at every offset of a
// block: a line's stop, its first "=" and its blanks each fall in another
// block than its start, and a later "=" in a later one still.
TEST(IniText, LongLinesInEveryFormAcrossBlocks) {
  const std::string x(70, 'x'), sp(70, ' ');
  const std::string kLines[] = {
      "k" + x + "=" + x + "=" + x,        // "=" in the second block, another in the third
      "k=" + x + "=" + x,                 // "=" in the first block, another in the second
      sp + "k" + sp + "=" + sp + "v" + sp,  // blanks across every border
      "[" + sp + "name=" + x + sp + "]",  // a header with "=" and blanks
      "[" + x + "]",                      // a header in the saved form
      ";" + x + "=" + x,                  // a comment
      x + x + x,                          // a keyless line
      sp + sp,                            // a blank line
  };
  for (const std::string& line : kLines) {
    for (std::string_view end : {"\r\n", "\n", "\r", ""}) {
      for (std::size_t shift = 0; shift < 64; ++shift) {
        const std::string text = "[p]\r\n" + std::string(shift, 'y') + "\r\n" + line + std::string(end) + "z=1\r\n";
        auto doc = Parse(text);
        ASSERT_EQ(DocumentText(*doc), test::ModelSaved(text)) << line.substr(0, 4) << " " << shift;
        ASSERT_EQ(test::ShapeOf(*doc), test::ModelLoad(text)) << line.substr(0, 4) << " " << shift;
      }
    }
  }
}

// The SSE2 masks are the byte-at-a-time ones, for every byte value at
// every position of a block and for blocks of the bytes that matter mixed.
TEST(IniText, BlockMasksOfBothRoadsAgree) {
  std::vector<std::string> blocks;
  for (unsigned v = 0; v < 256; ++v) {
    std::string b(64, 'a');
    for (std::size_t i = v % 7; i < 64; i += 7) b[i] = static_cast<char>(v);
    blocks.push_back(b);
  }
  std::mt19937 random(31);
  const std::string_view alphabet("[[\r\n\r\n==  ;\t\0\x1f\x20\x21\x80\xff]ak", 19);
  for (int n = 0; n < 4000; ++n) {
    std::string b(64, ' ');
    for (char& c : b) c = alphabet[random() % alphabet.size()];
    blocks.push_back(b);
  }
  for (const std::string& b : blocks) {
    // The saved-run masks of every road, which look at the three bytes
    // before the block too: here the block's own last three.
    const std::string with_before = b.substr(61) + b;
    const internal::TSavedBlock plain_saved = internal::ScalarSavedBlock(with_before.data() + 3);
    for (internal::TScanRoad road : kRoads) {
      if (!internal::HasScanRoad(road)) continue;
      const internal::TSavedBlock fast = internal::SavedBlock(road, with_before.data() + 3);
      ASSERT_EQ(fast.bad, plain_saved.bad) << static_cast<int>(road);
      ASSERT_EQ(fast.marks.header, plain_saved.marks.header) << static_cast<int>(road);
      ASSERT_EQ(fast.marks.cr, plain_saved.marks.cr) << static_cast<int>(road);
    }
    for (bool nul_stops : {false, true}) {
      const internal::TBlockMasks fast = internal::BlockMasks(b.data(), nul_stops),
                                  plain = internal::ScalarBlockMasks(b.data(), nul_stops);
      ASSERT_EQ(fast.stop, plain.stop);
      ASSERT_EQ(fast.eq, plain.eq);
      const internal::THeaderMasks fast_h = internal::HeaderMasks(b.data(), nul_stops),
                                   plain_h = internal::ScalarHeaderMasks(b.data(), nul_stops);
      ASSERT_EQ(fast_h.bracket, plain_h.bracket);
      ASSERT_EQ(fast_h.nul, plain_h.nul);
    }
  }
}

// Where a section is not in the saved form (or before any header) the load
// looks only at each "[" and the blanks before it. Every form of line that
// is or is almost a header, ended every way, after a line of every length
// (so that its "[", its blanks and the break before it fall at every offset
// of a block, 63, 64 and 65 among them, and at a block's first byte), read
// as the plain model reads it.
TEST(IniText, HeadersFoundByTheirBracketAtEveryOffset) {
  const std::string kForms[] = {
      "[h]",  " [h]",  "\t \x1a[h]", std::string(70, ' ') + "[h]", "[h",    "x[h]",  "[h] x", ";[h]",
      "k=[h]", "[",    "[]",          "[ h ]",                     "\x81[h]", "[[h]]", "[h] ",  "[h]\r",
  };
  const std::string kBefore[] = {"[p]\n", "[p]\r\n k=v\r\n", "", "[p]\r\n"};  // not saved; no header; saved
  OnEveryScanRoad([&] {
  for (const std::string& form : kForms) {
    for (std::string_view end : {"\r\n", "\n", "\r", ""}) {
      for (std::string_view brk : {"\n", "\r\n", "\r"}) {
        for (const std::string& before : kBefore) {
          for (std::size_t shift = 0; shift <= 130; ++shift) {
            const std::string text = before + std::string(shift, 'x') + std::string(brk) + form + std::string(end) + "z=1\r\n";
            SCOPED_TRACE(testing::Message() << "form " << form.substr(0, 6) << ", shift " << shift << ", before "
                                            << before.size());
            auto doc = Parse(text);
            ASSERT_EQ(test::ShapeOf(*doc), test::ModelLoad(text));
            ASSERT_EQ(DocumentText(*doc), test::ModelSaved(text));
            // From a file, where a NUL stops: the same, and a NUL anywhere refused.
            TIniDocument file_doc("", test::Sjis());
            ASSERT_TRUE(file_doc.Parse(text, false));
            ASSERT_EQ(test::ShapeOf(file_doc), test::ModelLoad(text));
          }
        }
      }
    }
  }
  });
}

// Runs of sections in the saved form are passed by whole blocks, up to
// where a line breaks a rule of that form. Each line that breaks one (or
// keeps every rule where a near one does not) stands after a line of every
// length, so that its bytes, its break and its neighbours fall at every
// offset of a block (a CR at 63 and its LF at 64, a blank at 63 before a CR
// at 64, "=" at 63 or 64 with a blank beside it, a header's "[" at 0, 63,
// 64, an empty line across a border), followed by a run of saved sections
// that ends at every offset of the last block; read as the plain model
// reads it, on every road, and with the records' offsets of a few bits.
TEST(IniText, SavedRunsBrokenAtEveryBlockBorder) {
  const std::string kLines[] = {
      "k=v",   "k =v",      "k= v",   "k=v ",   " k=v",   "\tk",      ";c",     "[x",    "k\rw",   "k\nw",
      "k=v=w", "k=v =w",    "=v",     "k=",     "x",      "k=\x01v",  "\x81[h]", "[h] x", "k\r\r\nw",
      std::string("k\0v", 3), std::string("k=\0", 3),
      // The section ends here: the next line is a header, or is meant to be.
      "\r\n[h]", "\r\n[]", "\r\n[ h]", "\r\n[h ]", "\r\n[h", "\r\n [h]", "\r\n;[h]", "[h]", "\r\n\r\n[h]",
      "\r\n[h]\r", "\r\n[h]\n", "\r\n[" + std::string(70, 'n') + "]", "\r\n[h]\r\n[i]",
  };
  const std::string saved = "[s]\r\nk=1\r\nfree text\r\n\r\n";
  // After the line, no blank but the line's own: a block whose only blank
  // is the byte before it.
  std::string tail;
  for (int i = 0; i < 5; ++i) tail += "[s]\r\nk=1\r\nfree\r\n\r\n";
  OnEveryScanRoad([&] {
    for (std::size_t n = 0; n < std::size(kLines); ++n) {
      const std::string& line = kLines[n];
      for (std::size_t shift = 1; shift <= 130; ++shift) {
        for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{3}, tail.size()}) {
          const std::string text =
              saved + "[p]\r\n" + std::string(shift, 'y') + "\r\n" + line + "\r\nz=1\r\n\r\n" + tail.substr(0, after);
          SCOPED_TRACE(testing::Message() << "line " << n << ", shift " << shift << ", after " << after);
          auto doc = Parse(text);
          ASSERT_EQ(DocumentText(*doc), test::ModelSaved(text));
          ASSERT_EQ(test::ShapeOf(*doc), test::ModelLoad(text));
          auto narrow = ParseWithOffsetBits(text, test::Sjis(), 3);
          ASSERT_EQ(DocumentText(*narrow), test::ModelSaved(text));
          ASSERT_EQ(test::ShapeOf(*narrow), test::ModelLoad(text));
          TIniDocument file_doc("", test::Sjis());
          ASSERT_EQ(file_doc.Parse(text, false), line.find('\0') == std::string::npos);
        }
      }
    }
  });
}

// The save of an untouched document in the saved form is one piece of the
// loaded bytes as they stand; a section removed or moved from the middle
// splits it there, and each part is still the loaded bytes.
TEST(IniText, SavedRunGoesOutAsOnePieceOfTheLoadedBytes) {
  struct TPieces : TByteSink {
    std::vector<std::string_view> pieces;  // where each stands (a collected one does not stay)
    std::string text;
    void Write(const char* data, std::size_t size) override {
      pieces.emplace_back(data, size);
      text.append(data, size);
    }
  };
  std::string text;
  for (int i = 0; i < 40; ++i) text += "[s" + std::to_string(i) + "]\r\nk=" + std::string(static_cast<std::size_t>(i), 'v') + "\r\n\r\n";
  const std::string middle = "[s20]\r\nk=" + std::string(20, 'v') + "\r\n\r\n";
  const std::size_t at = text.find(middle);
  OnEveryScanRoad([&] {
    auto doc = Parse(text);
    const std::string_view loaded(doc->copy(), text.size());
    TPieces whole;
    doc->WriteText(whole, true);
    ASSERT_EQ(whole.pieces.size(), 1u);
    EXPECT_EQ(whole.pieces[0].data(), loaded.data());
    EXPECT_EQ(whole.pieces[0].size(), loaded.size());

    RemoveSection(*doc, "s20");
    TPieces removed;
    doc->WriteText(removed, true);
    ASSERT_EQ(removed.pieces.size(), 2u);
    EXPECT_EQ(removed.pieces[0].data(), loaded.data());
    EXPECT_EQ(removed.pieces[0].size(), at);
    EXPECT_EQ(removed.pieces[1].data(), loaded.data() + at + middle.size());
    EXPECT_EQ(removed.pieces[1].size(), loaded.size() - at - middle.size());

    auto moved = Parse(text);
    const std::string_view moved_loaded(moved->copy(), text.size());
    MoveSection(*moved, FindSection(*moved, "s20"), "m");
    TPieces pieces;
    moved->WriteText(pieces, true);
    ASSERT_GE(pieces.pieces.size(), 2u);
    EXPECT_EQ(pieces.pieces[0].data(), moved_loaded.data());
    EXPECT_EQ(pieces.pieces[0].size(), at);
    EXPECT_EQ(pieces.pieces[1].data(), moved_loaded.data() + at + middle.size());
    EXPECT_EQ(pieces.pieces[1].size(), moved_loaded.size() - at - middle.size());
    EXPECT_EQ(pieces.text, text.substr(0, at) + text.substr(at + middle.size()) + "[m]" + middle.substr(5));
  });
  // A run across the border of the records' first chunk (4,096 of them),
  // and one that a section removed there splits.
  std::string many;
  std::size_t border = 0;
  for (int i = 0; i < 5000; ++i) {
    if (i == 4096) border = many.size();
    many += "[s" + std::to_string(i) + "]\r\nk=1\r\n\r\n";
  }
  const std::size_t next = many.find("[s4097]");
  OnEveryScanRoad([&] {
    auto doc = Parse(many);
    const std::string_view loaded(doc->copy(), many.size());
    TPieces whole;
    doc->WriteText(whole, true);
    ASSERT_EQ(whole.pieces.size(), 1u);
    EXPECT_EQ(whole.pieces[0].size(), loaded.size());
    RemoveSection(*doc, "s4096");
    TPieces split;
    doc->WriteText(split, true);
    ASSERT_EQ(split.pieces.size(), 2u);
    EXPECT_EQ(split.pieces[0].size(), border);
    EXPECT_EQ(split.pieces[1].data(), loaded.data() + next);
    EXPECT_EQ(split.text, many.substr(0, border) + many.substr(next));
  });
}

// A NUL in a file is refused wherever it stands: among lines passed unread,
// in the block of a header, before any header, in the last bytes.
TEST(IniText, NulInAFileIsFoundAmongLinesPassedUnread) {
  std::string text = "; c\n[p]\nk = v\n" + std::string(100, 'x') + "\n  [q]\r\nk=v\r\n\r\n[r]\nx\n";
  // And among sections in the saved form, passed by whole blocks.
  text += "[s]\r\nk=v\r\n\r\n";
  for (int i = 0; i < 8; ++i) text += "[t" + std::to_string(i) + "]\r\nkey=value\r\nfree\r\n\r\n";
  OnEveryScanRoad([&] {
    for (std::size_t at = 0; at <= text.size(); ++at) {
      std::string bytes = text;
      bytes.insert(at, 1, '\0');
      TIniDocument doc("", test::Sjis());
      ASSERT_FALSE(doc.Parse(bytes, false)) << at;
      // Where a NUL is text, it is a blank byte.
      auto as_text = Parse(bytes);
      ASSERT_EQ(DocumentText(*as_text), test::ModelSaved(bytes)) << at;
      ASSERT_EQ(test::ShapeOf(*as_text), test::ModelLoad(bytes)) << at;
    }
    TIniDocument doc("", test::Sjis());
    EXPECT_TRUE(doc.Parse(text, false));
  });
}

// A section whose lines are saved as they stand keeps them; its header is
// written anew when it is not in the saved form.
TEST(IniText, SaveRewritesAHeaderAndCopiesTheLines) {
  const std::string lines = "k=v\r\n" + std::string(70, 'w') + "=1\r\n\r\n";
  EXPECT_EQ(DocumentText(*Parse("[x]\r\n\r\n [ a ] \r\n" + lines)), "[x]\r\n\r\n[a]\r\n" + lines);
  EXPECT_EQ(DocumentText(*Parse("[a]\n" + lines + "[b]\r\n\r\n")), "[a]\r\n" + lines + "[b]\r\n\r\n");
}

// Sections saved as they stand go out in runs; a removed section between
// two of them breaks the run.
TEST(IniText, RemovedSectionLeavesItsNeighboursWhole) {
  const std::string a = "[a]\r\nk=1\r\n\r\n", b = "[b]\r\nk=2\r\n\r\n", c = "[c]\r\nk=3\r\n\r\n";
  const struct { const char* remove; std::string saved; } kRemovals[] = {
      {"a", b + c}, {"b", a + c}, {"c", a + b}};
  for (const auto& r : kRemovals) {
    auto doc = Parse(a + b + c);
    RemoveSection(*doc, r.remove);
    EXPECT_EQ(DocumentText(*doc), r.saved) << r.remove;
  }
}

TEST(IniText, LinesKeepTheirKindAndOrder) {
  auto doc = Parse("x=0\r\n[one]\r\nb = 2\r\nfree\r\na=1\r\n[two]\r\n[one]\r\nc=3\r\n");
  EXPECT_EQ(test::ShapeOf(*doc), (test::Shape{{"one", {"b=2", "free", "a=1"}}, {"two", {}}, {"one", {"c=3"}}}));
}

TEST(IniText, SaveLayoutHasTheDocumentedSize) {
  TIniDocumentPtr doc_ptr = ParseDocument("", test::Sjis());
  TIniDocument& doc = *doc_ptr;
  WriteNumber(doc, "RerederurIvad", "Links", 0);
  EXPECT_EQ(DocumentText(doc), "[RerederurIvad]\r\nLinks=0\r\n\r\n");
  EXPECT_EQ(DocumentText(doc).size(), 28u);
}

TEST(IniText, SavedTextLoadsAndSavesToTheSameBytes) {
  std::string messy = test::Fixture("messy.ini");
  ASSERT_FALSE(messy.empty());
  std::string once = DocumentText(*Parse(messy));
  auto again = Parse(once);
  EXPECT_EQ(test::ShapeOf(*again), test::ShapeOf(*Parse(messy)));
  EXPECT_EQ(DocumentText(*again), once);
}

// Written lines and new sections larger than a block of the memory that
// holds them.
TEST(IniText, WrittenLinesLargerThanABlock) {
  const std::string big(5 << 20, 'v');
  auto doc = Parse("[a]\r\nk=1\r\n\r\n");
  WriteValue(*doc, "a", "big", big);
  AppendSection(*doc, "b", {"x=" + big});
  WriteValue(*doc, "a", "k", "2");
  EXPECT_EQ(DocumentText(*doc), "[a]\r\nk=2\r\nbig=" + big + "\r\n\r\n[b]\r\nx=" + big + "\r\n\r\n");
}

// Lines of every length at a border of the written lines' storage, in the
// sections that hold them once written to: a loaded section whose lines are
// copied when another key is written, a moved section written to, a line
// replaced and one added, and a new section. The lines after each long one
// are read through it, and everything saves as it was given.
TEST(IniText, WrittenLinesAtEveryStorageBorder) {
  for (std::size_t length : test::kStorageBorders) {
    const std::string keyless = test::Letters(length);
    const std::string keyed = "k=" + test::Letters(length - 2);
    const std::string value = test::Letters(length - 4);  // "new=" + value: length bytes
    const std::string a = "[a]\r\n" + keyed + "\r\n" + keyless + "\r\nz=1\r\n\r\n";
    const std::string b = "[b]\r\n" + keyless + "\r\nz=1\r\n" + keyed + "\r\ny=1\r\n\r\n";
    const std::string c = "[c]\r\ny=1\r\n\r\n";
    auto doc = Parse(a + b + c);
    WriteValue(*doc, "a", "z", "2");
    MoveSection(*doc, FindSection(*doc, "b"), "m");
    WriteValue(*doc, "m", "y", "2");
    WriteValue(*doc, "c", "new", value);
    WriteValue(*doc, "c", "y", "2");
    WriteValue(*doc, "c", "new", value + "!");
    AppendSection(*doc, "d", {keyless, keyed, "z=1"});
    WriteValue(*doc, "d", "z", "2");
    EXPECT_EQ(ReadValue(*doc, "a", "z", ""), "2") << length;
    EXPECT_EQ(ReadValue(*doc, "m", "k", ""), keyed.substr(2)) << length;
    EXPECT_EQ(ReadValue(*doc, "c", "new", ""), value + "!") << length;
    const std::string want = "[a]\r\n" + keyed + "\r\n" + keyless + "\r\nz=2\r\n\r\n" +
                             "[c]\r\ny=2\r\nnew=" + value + "!\r\n\r\n" +
                             "[m]\r\n" + keyless + "\r\nz=1\r\n" + keyed + "\r\ny=2\r\n\r\n" +
                             "[d]\r\n" + keyless + "\r\n" + keyed + "\r\nz=2\r\n\r\n";
    const std::string saved = DocumentText(*doc);
    EXPECT_TRUE(saved == want) << length << ": saved " << saved.size() << " bytes, " << want.size() << " wanted";
  }
}

// Values of a page and more are not copied when a line is written with a
// value of the loaded bytes: the line keeps where the value is. Every edit
// that stores lines, at the length where that begins and far beyond it:
// each line reads and saves as it would with a copy.
TEST(IniText, LongValuesWrittenFromTheLoadedBytes) {
  for (std::size_t length : {std::size_t{4095}, std::size_t{4096}, std::size_t{4097}, std::size_t{70000}}) {
    SCOPED_TRACE(length);
    const std::string v = test::Letters(length);
    const std::string a = "[a]\r\nk = " + v + " \r\nz=1\r\n\r\n", b = "[b]\r\nx=1\r\n\r\n";
    auto doc = Parse(a + b);
    const std::string_view loaded = *FindValue(*doc, FindSection(*doc, "a"), "k");
    // New sections with the value as it is loaded, and with a key that
    // holds "=" (the line splits at that one).
    const TKeyLine n_lines[] = {{"p", loaded}, {"q", "1"}};
    AppendSection(*doc, "n", n_lines);
    const TKeyLine e_lines[] = {{"p=r", loaded}};
    AppendSection(*doc, "e", e_lines);
    // A loaded section given a line with it, then another line changed:
    // the line moves within the section's lines.
    WriteValue(*doc, FindSection(*doc, "b"), "y", loaded);
    WriteValue(*doc, "b", "x", "2");
    // A new section moved and written to; a loaded one written to, which
    // takes its own lines; the value's own section dropped after all that.
    MoveSection(*doc, FindSection(*doc, "n"), "m");
    WriteValue(*doc, "m", "q", "2");
    WriteValue(*doc, "a", "z", "2");
    AppendSection(*doc, "c", {"w=1"});
    WriteValue(*doc, "c", "v", *FindValue(*doc, FindSection(*doc, "a"), "k"));
    RemoveSection(*doc, "a");
    EXPECT_EQ(ReadValue(*doc, "e", "p", ""), "r=" + v);
    EXPECT_EQ(ReadValue(*doc, "m", "p", ""), v);
    EXPECT_EQ(ReadValue(*doc, "b", "y", ""), v);
    const std::string want = "[b]\r\nx=2\r\ny=" + v + "\r\n\r\n[e]\r\np=r=" + v + "\r\n\r\n[m]\r\np=" + v +
                             "\r\nq=2\r\n\r\n[c]\r\nw=1\r\nv=" + v + "\r\n\r\n";
    const std::string saved = DocumentText(*doc);
    EXPECT_TRUE(saved == want) << saved.size() << " bytes saved, " << want.size() << " wanted";
    // The line given the value replaced by a short one.
    WriteValue(*doc, "b", "y", "s");
    EXPECT_EQ(ReadValue(*doc, "b", "y", ""), "s");
  }
}

// New sections that take a block of the written lines' memory to the byte:
// the first block (64 KiB) and a later one (2 MiB), one byte short, full,
// and one byte over. A new section takes its name and each line after the
// number that gives its length (twice it: 3 bytes for the first block's
// line, 4 for the later one's) in one piece; the first one also takes the
// first 4 KiB of the table that says where sections' lines are, before them.
TEST(IniText, NewSectionsThatFillABlock) {
  constexpr std::size_t kTableChunk = 4096;
  for (std::size_t block : {std::size_t{64} << 10, std::size_t{2} << 20}) {
    const bool first = block == (std::size_t{64} << 10);
    const std::size_t before = first ? kTableChunk : 0, length_bytes = first ? 3 : 4;
    for (std::size_t taken = block - 1; taken <= block + 1; ++taken) {
      const std::string line = test::Letters(taken - before - 1 - length_bytes);
      auto doc = Parse("[s]\r\nk=v\r\n\r\n");
      // A later block: the first one is taken by a small section.
      if (block > (64 << 10)) AppendSection(*doc, "f", {"k=v"});
      AppendSection(*doc, "a", {line});
      AppendSection(*doc, "b", {"k=v"});
      const std::string want = std::string("[s]\r\nk=v\r\n\r\n") + (block > (64 << 10) ? "[f]\r\nk=v\r\n\r\n" : "") +
                               "[a]\r\n" + line + "\r\n\r\n[b]\r\nk=v\r\n\r\n";
      const std::string saved = DocumentText(*doc);
      EXPECT_TRUE(saved == want) << taken << " bytes: saved " << saved.size() << ", " << want.size() << " wanted";
    }
  }
}

// Lines far longer than any window: a long key line and lines of every
// length around the windows' sizes, ended by CR alone.
TEST(IniText, LongLinesComeOutWhole) {
  std::string big = "[s]\n" + std::string(300, 'k') + " \t= " + std::string(70000, 'v') + "\n";
  for (int i = 0; i < 200; ++i) big += std::string(129 + i, 'a' + static_cast<char>(i % 26)) + "\r";
  auto doc = Parse(big);
  auto lines = SectionLines(*doc, FirstSection(*doc));
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines[0], std::string(300, 'k') + "=" + std::string(70000, 'v'));
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(lines[static_cast<std::size_t>(i) + 1], std::string(129 + static_cast<std::size_t>(i), 'a' + static_cast<char>(i % 26)));
}

}  // namespace
}  // namespace linkfix
