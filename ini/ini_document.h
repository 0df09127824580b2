// The INI document: the sections and lines of one document file, the load
// that reads them, the save that writes them back, and the operations that
// find, read, write and remove sections and keys.
//
// Calling sequence (the program's one run):
//
//   TIniDocumentPtr doc = LoadDocument(path, code_page);
//   std::int32_t n = ReadNumber(*doc, "RerederurIvad", "Links", 0);
//   ... ReadValue / WriteValue / ReadNumber / WriteNumber / RemoveSection ...
//   SaveDocument(*doc);
//   doc.reset();   // releases the document, and with it the file
//
// Text is bytes in the system's ANSI code page; nothing is converted. Names
// match when their upper-cased forms are equal (TCodePage::FoldName); where a
// name occurs more than once, the last one is found. Writing creates what is
// missing: a new section goes to the end of the document, a new line to the
// end of its section, and a found line is replaced where it stands. Nothing
// is ever reordered.
//
// Errors (ini/errors.h), raised where they happen and never caught here:
//   LoadDocument  EFOpenError     an existing file cannot be opened or read
//                 EFormatError    the file holds a NUL byte or starts with a
//                                 byte-order mark: it is no text document
//                 EFChangedError  the file was cut short while it was read
//                 std::bad_alloc  the file's bytes or its sections do not fit
//                                 in memory
//   SaveDocument  EFCreateError   the file cannot be created or replaced
//                 EWriteError     the text cannot be written in full
//                 EFChangedError  another program changed the file after the
//                                 load; its bytes are kept
//   any other     std::bad_alloc  memory ran out
// The program reports std::bad_alloc as EOutOfMemory; nothing here raises
// that class itself.
// A failed save leaves the file as it was. No operation fails on content:
// an absent section or key, or a value that is no number, gives the default.
//
// The load reads the file once into memory of the document's own (a
// snapshot); nothing after it reads the file. The file stays open (and,
// where the platform locks, locked) from the load until the document is
// released or a check lets it go (LetGoOfFile), so that the save can tell
// whether it is still the file that was read; on Windows the save itself
// gives it up just before it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ini/code_page.h"
#include "ini/errors.h"
#include "ini/ini_number.h"

namespace linkfix {

class TIniDocument;
struct TIniDocumentRelease {
  void operator()(TIniDocument* doc) const noexcept;
};
// Owns a document; releasing it releases its sections, lines and file.
using TIniDocumentPtr = std::unique_ptr<TIniDocument, TIniDocumentRelease>;

// ---- load and save --------------------------------------------------------

// Loads the document at path. An empty path, no file there, or only a folder
// gives an empty document (whose save creates the file).
TIniDocumentPtr LoadDocument(const std::string& path, const TCodePage& code_page);
// Writes the document's text to the path it was loaded from, replacing the
// file as a whole or not at all. The document is not changed.
void SaveDocument(const TIniDocument& doc);

// For a caller that only reads (a check): closes the file the document was
// loaded from and gives up its lock, and gives the bytes the load read,
// valid while the document lives; none where no file was there. The
// document must not be saved after it.
std::optional<std::string_view> LetGoOfFile(TIniDocument& doc);
// The bytes the load read, valid while the document lives; none where no
// file was there (or the document was parsed from memory).
std::optional<std::string_view> LoadedBytes(const TIniDocument& doc);

// A document read from bytes in memory (a copy is kept), by the same rules
// as the load; its path is empty. NUL bytes are ordinary bytes here.
TIniDocumentPtr ParseDocument(std::string_view text, const TCodePage& code_page);
// Whether the saved text would be exactly these bytes; stops making the text
// at the first difference and keeps no copy of it.
bool DocumentTextIs(const TIniDocument& doc, std::string_view bytes);

const TCodePage& DocumentCodePage(const TIniDocument& doc);

// ---- the operations, by name ----------------------------------------------

std::string ReadValue(const TIniDocument& doc, std::string_view section, std::string_view key,
                      std::string_view default_value);
void WriteValue(TIniDocument& doc, std::string_view section, std::string_view key, std::string_view value);
std::int32_t ReadNumber(const TIniDocument& doc, std::string_view section, std::string_view key,
                        std::int32_t default_value);
void WriteNumber(TIniDocument& doc, std::string_view section, std::string_view key, std::int32_t value);
void RemoveSection(TIniDocument& doc, std::string_view section);

// ---- sections in hand -----------------------------------------------------
// For callers that walk the document or touch one section many times. A
// section id stays valid until that section is removed; the views returned
// stay valid until the next edit of the document.

using TSectionId = std::uint32_t;
inline constexpr TSectionId kNoSection = 0xFFFFFFFFu;

// Sections in document order: FirstSection, then NextSection until kNoSection.
TSectionId FirstSection(const TIniDocument& doc);
TSectionId NextSection(const TIniDocument& doc, TSectionId section);
std::string_view SectionName(const TIniDocument& doc, TSectionId section);
// The same walk a batch at a time, for a caller that looks at every name of
// a large document: fills `out` with the live sections from id `from` on,
// in document order, and returns how many it gave (0 at the end); `from`
// moves past the last one looked at. Given a length, only the names of that
// many bytes: a caller that seeks one name (names of another length never
// match, folded or not) then reads a few bytes of a record it passes.
struct TNamedSection {
  TSectionId id;
  std::string_view name;
};
inline constexpr std::size_t kAnyLength = ~std::size_t{0};
std::size_t NextNamedSections(const TIniDocument& doc, std::size_t& from, std::span<TNamedSection> out,
                              std::size_t length = kAnyLength);

// The value of the key in this section, or none.
std::optional<std::string_view> FindValue(const TIniDocument& doc, TSectionId section, std::string_view key);
// Keys made ready once for many FindValues calls on one document.
class TKeySet {
 public:
  TKeySet(const TIniDocument& doc, std::span<const std::string_view> keys);
  TKeySet(const TIniDocument& doc, std::initializer_list<std::string_view> keys)
      : TKeySet(doc, std::span<const std::string_view>(keys.begin(), keys.size())) {}
  std::size_t size() const { return keys_.size(); }

 private:
  friend bool FindValues(const TIniDocument&, TSectionId, const TKeySet&, std::span<std::optional<std::string_view>>);
  std::vector<std::string> keys_, folded_;
  // A key of at most 8 bytes as one word (TCodePage::ShortWord), spelled
  // and folded: a line's name is then one word, compared with both.
  std::vector<std::uint64_t> words_, folded_words_;
  bool distinct_ = true;  // no two keys the same once folded
  // Each key is a whole line name as spelled: no "=" in it, and no stray
  // lead byte at its end.
  bool plain_ = true;
};
// The values of several keys in one walk over the section's lines: for
// each key, what FindValue gives. `values` holds one entry a key. Returns
// what HoldsOnlyKeys says, from the same walk.
bool FindValues(const TIniDocument& doc, TSectionId section, const TKeySet& keys,
                std::span<std::optional<std::string_view>> values);
// Whether the section's lines are exactly the keys, each once, in their
// order and spelled as given, and no other line, and its loaded bytes are
// their saved form (each line and its CR LF, then the empty line). False for
// lines written to or added, and where a name ends in a stray lead byte.
bool HoldsOnlyKeys(const TIniDocument& doc, TSectionId section, const TKeySet& keys);
std::int32_t ReadNumber(const TIniDocument& doc, TSectionId section, std::string_view key,
                        std::int32_t default_value);
void WriteValue(TIniDocument& doc, TSectionId section, std::string_view key, std::string_view value);
// Removes this very section, whichever of its name it is.
void RemoveSection(TIniDocument& doc, TSectionId section);
// A new last section with these lines, as a header and its lines at the end
// of the file would make; no lookup is involved. Returns its id.
TSectionId AppendSection(TIniDocument& doc, std::string_view name, std::initializer_list<std::string_view> lines = {});
// A key line given as its key and value: the line key "=" value.
struct TKeyLine {
  std::string_view key, value;
};
// The same with key lines given as key and value. A value that is a view
// of the document's loaded bytes (as FindValue gives) is not copied.
TSectionId AppendSection(TIniDocument& doc, std::string_view name, std::span<const TKeyLine> lines);
// The keys of a link section, in the order AppendLink writes them.
inline constexpr std::string_view kLinkLineKeys[] = {"Main", "Origin", "Final", "Point"};
// A new last section with the lines Main=, Origin=, Final= (the numbers as
// WriteNumber writes them) and Point= (the value): what AppendSection with
// those four key lines gives, to every lookup and to the save. It is held
// as its three numbers and the span of its Point value, which is not
// copied where it is a view of the loaded bytes; its lines are made only
// when something writes into it.
TSectionId AppendLink(TIniDocument& doc, std::string_view name, std::int32_t main, std::int32_t origin,
                      std::int32_t final, std::string_view point);
// A new last section named `name` holding the lines of `section`, which is
// removed: what AppendSection with its lines and then RemoveSection give,
// without a copy of lines that are still where the load found them.
// Returns the new section's id.
TSectionId MoveSection(TIniDocument& doc, TSectionId section, std::string_view name);

}  // namespace linkfix
