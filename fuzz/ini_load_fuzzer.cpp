// The loader on arbitrary bytes: the parse must build what the plain model
// builds and save the very bytes the model saves, meet the loaded-document
// invariants, and load its own output back to the same sections and bytes.
// Section lookup through the folded-name index must agree with a linear scan.
// The same bytes read from a file by LoadDocument give the same document,
// unless they hold a NUL or begin with a byte-order mark, which it refuses.
// The SSE2 block masks are the byte-at-a-time ones on every block, and the
// saved-run masks of every road too; every road reads alike.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_util.h"
#include "ini/ini_scan.h"
#include "ini/save_mark.h"

using namespace linkfix;
using namespace linkfix::fuzz;

namespace {

constexpr internal::TScanRoad kRoads[] = {internal::TScanRoad::kScalar, internal::TScanRoad::kSse2,
                                          internal::TScanRoad::kAvx2};

void CheckInvariants(const Shape& shape) {
  for (const auto& [name, lines] : shape) {
    FUZZ_CHECK(Trim(name) == name);
    FUZZ_CHECK(name.find_first_of("\r\n") == std::string::npos);
    for (const std::string& line : lines) {
      FUZZ_CHECK(!line.empty() && !IsBlank(line.front()) && !IsBlank(line.back()));
      FUZZ_CHECK(line.front() != ';');
      FUZZ_CHECK(!(line.front() == '[' && line.back() == ']' && line.size() >= 2));
      FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
      std::size_t eq = line.find('=');
      if (eq != std::string::npos) {
        FUZZ_CHECK(Trim(line.substr(0, eq)) == line.substr(0, eq));
        FUZZ_CHECK(Trim(line.substr(eq + 1)) == line.substr(eq + 1));
      }
    }
  }
}

// FindSection gives the last section whose folded name matches.
void CheckLookups(const TIniDocument& doc) {
  const TCodePage& cp = DocumentCodePage(doc);
  std::vector<std::pair<TSectionId, std::string>> all;
  for (TSectionId s = FirstSection(doc); s != kNoSection; s = NextSection(doc, s))
    all.emplace_back(s, cp.FoldName(SectionName(doc, s)));
  for (std::size_t i = 0; i < all.size() && i < 64; ++i) {
    TSectionId want = kNoSection;
    for (const auto& [section, folded] : all)
      if (folded == all[i].second) want = section;
    std::string_view name = SectionName(doc, all[i].first);
    FUZZ_CHECK(FindSection(doc, name) == want);
    std::string lower(name);
    cp.LowerInPlace(lower.data(), lower.size());
    if (cp.FoldName(lower) == all[i].second) FUZZ_CHECK(FindSection(doc, lower) == want);
  }
}

// LoadDocument on a file holding the bytes (an in-memory file, so that each
// input costs no disk).
void CheckLoadDocument(std::string_view bytes, const Shape& shape) {
  static const int fd = ::memfd_create("linkfix-fuzz.ini", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  FUZZ_CHECK(fd >= 0 && ::ftruncate(fd, 0) == 0);
  FUZZ_CHECK(::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
  const bool refused = bytes.find('\0') != std::string_view::npos || bytes.starts_with("\xEF\xBB\xBF") ||
                       bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
  // A document whose head or tail is the mark of an interrupted save is
  // refused before anything else is asked of it (where a NUL cut the read
  // short of the mark's tail, it is no text instead).
  const bool marked = ReadSaveMark(bytes).has_value();
  try {
    auto doc = LoadDocument(path, TCodePage::ForId(932));
    FUZZ_CHECK(!refused && !marked);
    FUZZ_CHECK(ShapeOf(*doc) == shape);
  } catch (const EFormatError&) {
    FUZZ_CHECK(refused);
  } catch (const EJournalFoundError&) {
    FUZZ_CHECK(marked);
  } catch (const EFDamagedError&) {
    FUZZ_CHECK(marked);
  }
}

// Keys found together are what one lookup a key gives, section by
// section; a section said to hold only the keys holds them, in order, and
// nothing else, in the saved form, and one that does so is said to.
void CheckKeySet(const TIniDocument& doc, std::span<const std::string_view> names) {
  const TCodePage& cp = DocumentCodePage(doc);
  const TKeySet keys(doc, names);
  std::vector<std::optional<std::string_view>> got(names.size());
  for (TSectionId s = FirstSection(doc); s != kNoSection; s = NextSection(doc, s)) {
    const bool only = FindValues(doc, s, keys, got);
    for (std::size_t k = 0; k < names.size(); ++k) FUZZ_CHECK(got[k] == FindValue(doc, s, names[k]));
    FUZZ_CHECK(only == HoldsOnlyKeys(doc, s, keys));
    const std::vector<std::string> lines = SectionLines(doc, s);
    bool spelled = lines.size() == names.size() && SavedLinesText(doc, s).has_value();
    for (std::size_t k = 0; spelled && k < names.size(); ++k) {
      const bool stray = cp.IsDoubleByte() && cp.IsLeadByte(static_cast<unsigned char>(names[k].back()));
      spelled = got[k] && !stray && lines[k] == std::string(names[k]) + "=" + std::string(*got[k]);
    }
    FUZZ_CHECK(only == spelled);
  }
}

void CheckKeySets(const TIniDocument& doc) {
  static constexpr std::string_view kKeys[] = {"k", "Ab", "x\x81"}, kOther[] = {"=", "k", "K"};
  CheckKeySet(doc, kKeys);
  CheckKeySet(doc, kOther);
}

// The SSE2 masks and the byte-at-a-time ones agree on the blocks the input
// holds, the last one padded as the reader pads it: at every offset of a
// short input, at steps of 61 bytes (so that the offsets in a block vary)
// in a long one.
void CheckMaskRoads(std::string_view bytes) {
  const std::size_t step = bytes.size() < 1024 ? 1 : 61;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    char block[64];
    const std::size_t n = bytes.size() - at < 64 ? bytes.size() - at : 64;
    std::memcpy(block, bytes.data() + at, n);
    std::memset(block + n, ' ', 64 - n);
    for (bool nul_stops : {false, true}) {
      const internal::TBlockMasks fast = internal::BlockMasks(block, nul_stops),
                                  plain = internal::ScalarBlockMasks(block, nul_stops);
      FUZZ_CHECK(fast.stop == plain.stop && fast.eq == plain.eq);
      const internal::THeaderMasks fast_h = internal::HeaderMasks(block, nul_stops),
                                   plain_h = internal::ScalarHeaderMasks(block, nul_stops);
      FUZZ_CHECK(fast_h.bracket == plain_h.bracket && fast_h.nul == plain_h.nul);
    }
    // The saved-run masks, which look at the three bytes before the block
    // too: those of the input where it has them.
    char with_before[3 + 64];
    std::memset(with_before, '\n', 3);
    for (std::size_t k = 1; k <= 3 && k <= at; ++k) with_before[3 - k] = bytes[at - k];
    std::memcpy(with_before + 3, block, 64);
    const internal::TSavedBlock plain_saved = internal::ScalarSavedBlock(with_before + 3);
    for (internal::TScanRoad road : kRoads) {
      if (!internal::HasScanRoad(road)) continue;
      const internal::TSavedBlock fast = internal::SavedBlock(road, with_before + 3);
      FUZZ_CHECK(fast.bad == plain_saved.bad && fast.marks.header == plain_saved.marks.header &&
                 fast.marks.cr == plain_saved.marks.cr);
    }
  }
}

// Every road of the saved-run scan reads the input as the model does, as
// text and from a file (where a NUL stops).
void CheckScanRoads(std::string_view bytes, const Shape& shape, const std::string& saved) {
  const internal::TScanRoad was = internal::ScanRoad();
  for (internal::TScanRoad road : kRoads) {
    if (!internal::HasScanRoad(road)) continue;
    internal::SetScanRoad(road);
    auto doc = Parse(bytes, TCodePage::ForId(932));
    FUZZ_CHECK(ShapeOf(*doc) == shape);
    FUZZ_CHECK(DocumentText(*doc) == saved);
    TIniDocument file_doc("", TCodePage::ForId(932));
    FUZZ_CHECK(file_doc.Parse(bytes, false) == (bytes.find('\0') == std::string_view::npos));
  }
  internal::SetScanRoad(was);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckMaskRoads(bytes);
  for (unsigned id : {932u, 1252u}) {
    auto doc = Parse(bytes, TCodePage::ForId(id));
    Shape shape = ShapeOf(*doc);
    FUZZ_CHECK(shape == ModelLoad(bytes));
    CheckInvariants(shape);
    CheckLookups(*doc);
    CheckKeySets(*doc);

    std::string saved = DocumentText(*doc);
    FUZZ_CHECK(saved == ModelSaved(bytes));
    auto again = Parse(saved, DocumentCodePage(*doc));
    FUZZ_CHECK(ShapeOf(*again) == shape);
    FUZZ_CHECK(DocumentText(*again) == saved);
    if (id == 932) {
      CheckLoadDocument(bytes, shape);
      CheckScanRoads(bytes, shape, saved);
    }
  }
  return 0;
}
