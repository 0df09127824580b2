// The INI document the repair works on: an ordered list of sections, each
// with an ordered list of lines, loaded from and saved to one file.
//
// Lookups are by folded name through an index, so finding a section costs the
// same in a document of a million sections as in one of ten, and removing one
// does not shift the others. Loaded lines stay in the file's own buffer
// (normalised in place); only sections that are written to get storage of
// their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ini/code_page.h"
#include "ini/errors.h"
#include "ini/file_io.h"
#include "ini/ini_number.h"

namespace linkfix {

class TIniDocument;

// One section. Read-only from outside; edits go through the document.
class TIniSection {
 public:
  std::string_view name() const { return {name_, name_len_}; }
  std::vector<std::string_view> lines() const;

  // How the lines are stored. Loaded sections keep their lines inside the
  // document's buffer, joined by CR LF where the file left room for it, else
  // by LF (a loaded line never holds CR or LF). Owned sections have one heap
  // block holding the name, then each line as a varint length and its bytes.
  enum class Form : unsigned char { kOwned, kLoadedLf, kLoadedCrlf };

 private:
  friend class TIniDocument;

  const char* name_ = nullptr;
  const char* lines_ = nullptr;
  std::size_t lines_len_ = 0;
  std::size_t capacity_ = 0;  // heap block size of an owned section
  std::uint32_t name_len_ = 0;
  std::uint32_t id_ = 0;
  std::uint32_t prev_ = 0, next_ = 0;  // document order
  std::uint32_t prev_same_ = 0;        // earlier live section of the same folded name
  Form form_ = Form::kOwned;
  bool live_ = false;
};


class TIniDocument {
 public:
  explicit TIniDocument(std::string path, TCodePage code_page = TCodePage::ForId(1252));
  ~TIniDocument();
  TIniDocument(const TIniDocument&) = delete;
  TIniDocument& operator=(const TIniDocument&) = delete;

  const std::string& path() const { return path_; }
  const TCodePage& code_page() const { return code_page_; }

  // Live sections in document order.
  class const_iterator {
   public:
    const TIniSection& operator*() const;
    const TIniSection* operator->() const { return &**this; }
    const_iterator& operator++();
    bool operator==(const const_iterator& o) const { return id_ == o.id_; }
   private:
    friend class TIniDocument;
    const_iterator(const TIniDocument* doc, std::uint32_t id) : doc_(doc), id_(id) {}
    const TIniDocument* doc_;
    std::uint32_t id_;
  };
  const_iterator begin() const { return {this, head_}; }
  const_iterator end() const;
  std::size_t section_count() const { return live_count_; }

  // Internal steps of the lookups.
  const TIniSection* FindSection(std::string_view name) const;
  TIniSection* FindSection(std::string_view name) {
    return const_cast<TIniSection*>(static_cast<const TIniDocument*>(this)->FindSection(name));
  }
  // The line that key lookup finds in a section, or none.
  static std::optional<std::string_view> FindKey(const TIniSection& section, std::string_view key,
                                                 const TCodePage& code_page);
  // The values that key lookup finds for several keys (given with their
  // folded forms), in one walk over the section's lines; none where a key
  // is not found.
  static void FindValues(const TIniSection& section, std::span<const std::string_view> keys,
                         std::span<const std::string> folded_keys, std::span<std::optional<std::string_view>> values,
                         const TCodePage& code_page);

  // Edits; the free functions below are the usual way to call them.
  void WriteLine(std::string_view section, std::string_view key, std::string_view line);
  void WriteLine(TIniSection& section, std::string_view key, std::string_view line) { SetLine(section, key, line); }
  void Remove(const TIniSection& section);
  TIniSection& Append(std::string_view name, std::initializer_list<std::string_view> lines = {});

  // Text form. ParseText takes the file's bytes (normalised in place);
  // WriteText hands the saved text to a sink in pieces.
  void ParseText(std::unique_ptr<char[]> bytes, std::size_t size);
  void ParseText(std::string_view bytes);
  void WriteText(TByteSink& sink) const;
  std::string Text() const;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  std::uint32_t FindId(std::string_view name) const;
  std::uint32_t LinkSection(const char* name, std::size_t name_len, TIniSection::Form form);
  void Unlink(std::uint32_t id);
  void MakeOwned(TIniSection& s);
  void SetLine(TIniSection& s, std::string_view key, std::string_view line);
  void Splice(TIniSection& s, std::size_t at, std::size_t old, std::string_view line);
  void AppendOwnedSection(std::string_view name, std::initializer_list<std::string_view> lines);
  void BuildIndex() const;

  friend std::unique_ptr<TIniDocument> LoadDocument(const std::string&, const TCodePage&);
  friend void SaveDocument(const TIniDocument&);
  std::string path_;
  TCodePage code_page_;
  std::unique_ptr<TDocumentFile> file_;
  std::unique_ptr<char[]> buffer_;
  // Sections by id, in chunks, so that ids stay valid as it grows and
  // reaching one is a shift and a mask.
  class TSlots {
   public:
    TIniSection& operator[](std::uint32_t id) { return chunks_[id >> kShift][id & kMask]; }
    const TIniSection& operator[](std::uint32_t id) const { return chunks_[id >> kShift][id & kMask]; }
    std::size_t size() const { return size_; }
    void emplace_back() {
      if ((size_ & kMask) == 0) chunks_.emplace_back(new TIniSection[kMask + 1]);
      ++size_;
    }
    template <class F>
    void ForEach(F&& f) {
      for (std::size_t i = 0; i < size_; ++i) f((*this)[static_cast<std::uint32_t>(i)]);
    }

   private:
    static constexpr unsigned kShift = 12;
    static constexpr std::uint32_t kMask = (1u << kShift) - 1;
    std::vector<std::unique_ptr<TIniSection[]>> chunks_;
    std::size_t size_ = 0;
  };
  TSlots slots_;
  std::vector<std::uint32_t> free_;
  std::uint32_t head_ = kNone, tail_ = kNone;
  std::size_t live_count_ = 0;
  std::size_t owned_count_ = 0;

  // Open-addressing index: folded-name hash -> the last live section of that
  // name; earlier ones chain through prev_same_. Built on the first lookup.
  struct Slot { std::uint32_t id; std::uint32_t hash; };
  mutable std::vector<Slot> index_;
  mutable std::size_t index_used_ = 0;  // live entries and tombstones
  mutable bool indexed_ = false;
  mutable std::string fold_a_;
  std::uint32_t IndexSlot(std::string_view folded, std::uint32_t hash) const;
  std::uint32_t HashOf(std::string_view folded) const;
  void IndexRemove(std::uint32_t id) const;
  void IndexPush(std::uint32_t id) const;
  void IndexGrow() const;
};

// Loads the document at path. No file there (or only a folder) gives an empty
// document. Raises EFOpenError, or EFormatError for a file that is no text.
std::unique_ptr<TIniDocument> LoadDocument(const std::string& path, const TCodePage& code_page);
// Writes the document's text to its path, replacing the file as a whole or
// not at all. Raises EFCreateError or EWriteError.
void SaveDocument(const TIniDocument& document);

std::string ReadValue(const TIniDocument& doc, std::string_view section, std::string_view key,
                      std::string_view default_value);
void WriteValue(TIniDocument& doc, std::string_view section, std::string_view key, std::string_view value);
std::int32_t ReadNumber(const TIniDocument& doc, std::string_view section, std::string_view key,
                        std::int32_t default_value);
void WriteNumber(TIniDocument& doc, std::string_view section, std::string_view key, std::int32_t value);
void RemoveSection(TIniDocument& doc, std::string_view section);

// The same operations on a section the caller already holds (as found by
// FindSection), for callers that touch one section many times.
std::optional<std::string_view> FindValue(const TIniDocument& doc, const TIniSection* section,
                                          std::string_view key);
std::int32_t ReadNumber(const TIniDocument& doc, const TIniSection* section, std::string_view key,
                        std::int32_t default_value);
void WriteValue(TIniDocument& doc, TIniSection& section, std::string_view key, std::string_view value);
// Removes this very section, whichever of its name it is.
void RemoveSection(TIniDocument& doc, const TIniSection& section);
// A new last section with these lines, as a header and its lines at the end
// of the file would make; no lookup is involved.
TIniSection& AppendSection(TIniDocument& doc, std::string_view name,
                           std::initializer_list<std::string_view> lines = {});

}  // namespace linkfix
