// How a document is held; shared by the document's own source files, and
// by the tests' support header (tests/document_support.h), only.
//
// The loaded bytes are never copied or changed. A section is a record: its
// name, its body and whether its loaded bytes already stand as the save
// writes them. The name is a span of the loaded bytes or of the arena. The
// body is a span of the loaded bytes (read by the line reader whenever its
// lines are needed), owned lines, or a link; a moved section is a new name
// over the same body. An owned line is a key and a value, each a span of the loaded
// bytes or of the arena, so that a value taken from the loaded bytes, however
// long, is never copied. The arena only grows and never moves what it holds.
// Records sit in fixed chunks in document order (new sections only ever go
// to the end); a removed one is marked, not moved. A loaded section's
// record and a record made after the load have a form each (TLoadedRec,
// TAddedRec): most of a large document's records are loaded ones.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ini/big_block.h"
#include "ini/code_page.h"
#include "ini/file_io.h"
#include "ini/ini_document.h"
#include "ini/ini_lines.h"
#include "ini/ini_number.h"

namespace linkfix {
namespace internal {

// memcpy for views that may be empty (and then hold no pointer at all).
inline char* CopyBytes(char* to, std::string_view from) {
  if (!from.empty()) std::memcpy(to, from.data(), from.size());
  return to + from.size();
}

// One line as the load reads it. A key line is its name and value, split at
// its first "=" and trimmed; a keyless line is `name` alone.
struct TLine {
  std::string_view name;
  std::string_view value;
  bool keyed = false;
};

// Calls f(TLine) for every line kept from raw text by the line reader:
// trimmed, blank lines and comments dropped. The text holds no header;
// text[0, readable) may be looked at.
template <class F>
void WalkRawLines(const char* text, std::size_t begin, std::size_t end, std::size_t readable, F&& f) {
  TLineReader reader(text, begin, end, true, readable);
  for (TLineRead l; reader.Next(l);) {
    if (l.kind == TLineKind::kKey)
      f(TLine{{text + l.name_begin, l.name_end - l.name_begin}, {text + l.value_begin, l.value_end - l.value_begin}, true});
    else if (l.kind == TLineKind::kKeyless)
      f(TLine{{text + l.name_begin, l.name_end - l.name_begin}, {}, false});
  }
}

// The same for lines already in the saved form (every line "name=value" or
// "name" and its CR LF, nothing to trim, then the empty line), which the
// reader would split alike: at each CR, and at a line's first "=".
template <class F>
void WalkSavedLines(const char* text, std::size_t begin, std::size_t end, F&& f) {
  for (const char* p = text + begin; p < text + end;) {
    const char* const cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(text + end - p)));
    if (cr == nullptr || cr == p) return;  // the empty line
    const auto n = static_cast<std::size_t>(cr - p);
    if (const void* eq = std::memchr(p, kKeySeparator, n)) {
      const auto k = static_cast<std::size_t>(static_cast<const char*>(eq) - p);
      f(TLine{{p, k}, {p + k + 1, n - k - 1}, true});
    } else {
      f(TLine{{p, n}, {}, false});
    }
    p = cr + 2;
  }
}

// Makes room for one more element the way push_back would, so that the
// push_back after it cannot fail.
template <class V>
void RoomForOne(V& v) {
  if (v.size() == v.capacity()) v.reserve(v.size() < 8 ? 8 : v.size() * 2);
}

// Bytes that stay where they are put until the arena goes, taken from
// large blocks in order.
class TArena {
 public:
  TArena() = default;
  ~TArena() {
    for (const TBlock& b : blocks_) FreeBlock(b.data, b.size);
  }
  TArena(const TArena&) = delete;
  TArena& operator=(const TArena&) = delete;

  // n bytes at a multiple of align (a power of two no larger than a
  // block's own alignment).
  char* Take(std::size_t n, std::size_t align = 1) {
    const std::size_t pad = cur_ == nullptr ? 0 : (0 - reinterpret_cast<std::uintptr_t>(cur_ + used_)) & (align - 1);
    if (cur_ == nullptr || pad > cap_ - used_ || n > cap_ - used_ - pad) {
      std::size_t size = blocks_.empty() ? std::size_t{64} << 10 : kBigBlock;
      if (n > size) size = n;
      RoomForOne(blocks_);
      char* data = static_cast<char*>(AllocateBlock(size));
      blocks_.push_back(TBlock{data, size});
      cur_ = data;
      used_ = 0;
      cap_ = size;
    } else {
      used_ += pad;
    }
    char* p = cur_ + used_;
    used_ += n;
    return p;
  }
  // A copy of the bytes; never a null view.
  std::string_view Copy(std::string_view s) {
    if (s.empty()) return "";
    return {CopyBytes(Take(s.size()), s) - s.size(), s.size()};
  }

 private:
  struct TBlock {
    char* data;
    std::size_t size;
  };
  std::vector<TBlock> blocks_;
  char* cur_ = nullptr;
  std::size_t used_ = 0, cap_ = 0;
};

// An owned line: a key line's key and value, or a keyless line's text in
// `key` with no value (value.data() is null).
struct TOwnedLine {
  std::string_view key, value;
  bool keyed() const { return value.data() != nullptr; }
};

// A link section's lines (AppendLink): Main=, Origin=, Final= with these
// numbers as FormatNumber writes them, then Point= and the value at
// [point, point + point_len) of the loaded bytes. It sits in its record
// (TAddedRec) beside its name; its lines are made only when the section is
// written into. A rewritten link costs its 32-byte record, where four owned
// lines cost 128 bytes and a name.
struct TLink {
  std::int32_t numbers[3];  // Main, Origin, Final
  std::uint32_t point, point_len;
};

// For the end of a switch that has handled every value of its enum.
[[noreturn]] inline void Unreachable() { std::abort(); }

}  // namespace internal

class TIniDocument {
 public:
  TIniDocument(std::string path, TCodePage code_page) : path_(std::move(path)), cp_(code_page) {}
  ~TIniDocument() = default;
  TIniDocument(const TIniDocument&) = delete;
  TIniDocument& operator=(const TIniDocument&) = delete;

  const std::string& path() const { return path_; }
  const TCodePage& cp() const { return cp_; }

  // ---- sections, by id in document order (removed ones keep their id) ----
  std::size_t rec_count() const { return rec_count_; }
  bool Live(std::size_t id) const { return id < loaded_ ? !loaded(id).removed : !added(id).removed; }
  std::size_t live() const { return live_; }
  // The first live section from id on, or rec_count().
  std::size_t NextLive(std::size_t id) const {
    for (; id < loaded_; ++id)
      if (!loaded(id).removed) return id;
    for (; id < rec_count_; ++id)
      if (!added(id).removed) return id;
    return rec_count_;
  }
  std::string_view Name(std::size_t id) const {
    if (id < loaded_) {
      const TLoadedRec& r = loaded(id);
      return {text_.data() + NameOffset(id, r), r.name_len};
    }
    const TAddedRec& a = added(id);
    if (a.name_len != kFarName) return {a.name, a.name_len};
    const char* name;
    std::memcpy(&name, a.other.far_name, sizeof name);
    return {name, a.other.name_len};
  }

  // Live sections and their names from id `from` on, as many as `room`;
  // `from` moves past the last record looked at. Straight over the records:
  // a walk by FirstSection and NextSection costs a call or two a section.
  // Given a length, only the names of that many bytes.
  std::size_t NamedSections(std::size_t& from, TNamedSection* out, std::size_t room, std::size_t length) const {
    const bool any = length == kAnyLength;
    std::size_t n = 0, id = from;
    while (id < loaded_ && n < room) {
      // A chunk of records at a time: no chunk lookup a record.
      const TLoadedRec* r = loaded_recs_.From(id);
      const std::size_t stop = std::min(loaded_, id + loaded_recs_.LeftFrom(id));
      for (; id < stop && n < room; ++id, ++r)
        if (!r->removed && (any || r->name_len == length))
          out[n++] = {static_cast<TSectionId>(id), {text_.data() + NameOffset(id, *r), r->name_len}};
    }
    for (; id < rec_count_ && n < room; ++id) {
      if (added(id).removed) continue;
      const std::string_view name = Name(id);
      if (any || name.size() == length) out[n++] = {static_cast<TSectionId>(id), name};
    }
    from = id;
    return n;
  }

  // Calls f(TLine) for each line of a section.
  template <class F>
  void ForEachLine(std::size_t id, F&& f) const {
    const TBody body = Body(id);
    if (body == TBody::kLink) {
      const std::string_view* numbers = LinkNumbers(id);
      for (std::size_t i = 0; i < 3; ++i) f(internal::TLine{kLinkLineKeys[i], numbers[i], true});
      f(internal::TLine{kLinkLineKeys[3], Point(added(id).link), true});
      return;
    }
    if (body == TBody::kOwned) {
      for (const internal::TOwnedLine& l : Lines(id))
        f(l.keyed() ? internal::TLine{l.key, l.value, true} : internal::TLine{l.key, {}, false});
      return;
    }
    // A loaded or moved body: its record read once for where its bytes are.
    std::size_t from = id;
    bool saved;
    if (id < loaded_) {
      saved = loaded(id).saved_lines;
    } else {
      from = added(id).other.at;
      saved = added(id).saved_lines;
    }
    const std::size_t begin = BodyBegin(from), end = BodyEnd(from);
    if (saved) internal::WalkSavedLines(text_.data(), begin, end, f);
    else internal::WalkRawLines(text_.data(), begin, end, text_.size(), f);
  }
  // The loaded bytes of a section's lines when they are exactly the saved
  // text of its lines (each with its CR LF, then the empty line); none for
  // a section whose lines are owned or would be written otherwise.
  std::optional<std::string_view> SavedLines(std::size_t id) const {
    const TBody body = Body(id);
    if (body == TBody::kOwned || body == TBody::kLink || !SavedForm(id)) return std::nullopt;
    const TSpan b = Span(id);
    return text_.substr(b.begin, b.end - b.begin);
  }

  // ---- edits ----
  void SetLine(std::size_t id, std::string_view key, std::string_view value);
  TSectionId Append(std::string_view name, std::span<const std::string_view> lines);
  TSectionId AppendKeyLines(std::string_view name, std::span<const TKeyLine> lines);
  TSectionId AppendLink(std::string_view name, const std::int32_t (&numbers)[3], std::string_view point);
  TSectionId Move(std::size_t id, std::string_view name);
  void Remove(std::size_t id);
  TSectionId Find(std::string_view name) const;

  // ---- loading and saving ----
  // Finds the sections. A NUL byte ends the parse with false unless
  // nul_is_text, where it is an ordinary (blank) byte.
  bool Parse(std::string_view text, bool nul_is_text);
  // How many low bits of an offset into the loaded bytes a record holds
  // (32); set before Parse, smaller only where a test reaches what lies
  // beyond them on a small document.
  void SetOffsetBits(unsigned bits) { offset_bits_ = bits; }
  void KeepFile(std::unique_ptr<TDocumentFile> file) { file_ = std::move(file); }
  void KeepCopy(std::string_view text) {
    copy_.reset(new char[text.size() + 1]);
    internal::CopyBytes(copy_.get(), text);
  }
  const char* copy() const { return copy_.get(); }
  const TDocumentFile* file() const { return file_.get(); }
  TDocumentFile* file() { return file_.get(); }

  // The saved text, in pieces; with `views`, every piece of the loaded
  // bytes is handed on as it stands instead of being collected with others.
  void WriteText(TByteSink& sink, bool views = false) const;

  // Does a stored line's key name match the key (given with its folded form)?
  // Returns the value when it does.
  static std::optional<std::string_view> Match(const internal::TLine& line, std::string_view key,
                                               std::string_view folded_key, const TCodePage& cp);

 private:
  // Where a section's lines are.
  enum class TBody : std::uint8_t {
    kLoaded,  // in the loaded bytes, after its own header
    kMoved,   // in the loaded bytes, those of loaded section `at` (whose record stays, removed)
    kOwned,   // owned lines: owned_[at]
    kLink,    // a link: the TLink in its record
  };
  // A loaded section's record: 12 bytes. Its name stands in the loaded
  // bytes at an offset whose low offset_bits_ bits are here; the high part
  // comes from far_, as names stand in document order.
  struct TLoadedRec {
    std::uint32_t name_low;
    std::uint32_t name_len;
    std::uint32_t removed : 1;
    // The body's bytes are the saved text of its lines (read while not owned).
    std::uint32_t saved_lines : 1;
    // The header line is the saved text of its header.
    std::uint32_t saved_header : 1;
    std::uint32_t owned : 1;  // its lines are owned_[at]
    std::uint32_t at : 28;
  };
  static_assert(sizeof(TLoadedRec) == 12);
  // A section made after the load (appended, moved or a link): 32 bytes. A
  // name of up to kInlineName bytes stands in the record itself, a longer
  // one in the arena; a link needs an inline name.
  static constexpr std::size_t kInlineName = 11;
  static constexpr std::uint8_t kFarName = 15;
  struct TOther {
    std::uint32_t at;        // kMoved, kOwned: see TBody
    std::uint32_t name_len;  // a far name's
    char far_name[8];        // a far name's pointer
  };
  struct TAddedRec {
    std::uint8_t body : 2;  // a TBody other than kLoaded
    std::uint8_t removed : 1;
    std::uint8_t saved_lines : 1;  // kMoved: its loaded section's
    std::uint8_t name_len : 4;     // of the name inside, or kFarName
    char name[kInlineName];
    union {
      internal::TLink link;  // kLink
      TOther other;          // any other
    };
  };
  static_assert(sizeof(TAddedRec) == 32);
  static constexpr std::size_t kMaxAt = (std::size_t{1} << 28) - 1;

  TBody Body(std::size_t id) const {
    if (id < loaded_) return loaded(id).owned ? TBody::kOwned : TBody::kLoaded;
    return static_cast<TBody>(added(id).body);
  }
  // kMoved: the loaded section; kOwned: the index in owned_.
  std::size_t At(std::size_t id) const { return id < loaded_ ? loaded(id).at : added(id).other.at; }
  // The loaded bytes of the body (kLoaded, kMoved) are the saved text of its lines.
  bool SavedForm(std::size_t id) const { return id < loaded_ ? loaded(id).saved_lines : added(id).saved_lines; }
  // A loaded section's name, as an offset into the loaded bytes.
  std::size_t NameOffset(std::size_t id) const { return NameOffset(id, loaded(id)); }
  std::size_t NameOffset(std::size_t id, const TLoadedRec& r) const {
    if (id < near_) return r.name_low;
    const auto high = static_cast<std::uint64_t>(std::upper_bound(far_.begin(), far_.end(), id) - far_.begin());
    return static_cast<std::size_t>((high << offset_bits_) | r.name_low);
  }
  // What a record holds of an offset into the loaded bytes: its low
  // offset_bits_ bits.
  std::uint32_t Low(std::size_t offset) const {
    return static_cast<std::uint32_t>(std::uint64_t{offset} & ((std::uint64_t{1} << offset_bits_) - 1));
  }
  // A link's Point is held where its offset is whole in the record.
  std::string_view Point(const internal::TLink& link) const { return {text_.data() + link.point, link.point_len}; }

  // A body in the loaded bytes: [begin, end). A loaded section's lines begin
  // after its header line's break and end at the "[" of the next loaded
  // header (or the text's end): the records need not say it again.
  struct TSpan {
    std::size_t begin, end;
  };
  TSpan Span(std::size_t id) const {
    const std::size_t from = Body(id) == TBody::kMoved ? At(id) : id;
    return TSpan{BodyBegin(from), BodyEnd(from)};
  }
  // After its header line's break. A header in the saved form is "[", the
  // name, "]" and CR LF; any other is read to its end.
  std::size_t BodyBegin(std::size_t id) const {
    const TLoadedRec& r = loaded(id);
    const std::size_t name_end = NameOffset(id, r) + r.name_len;
    return r.saved_header ? name_end + 3 : HeaderLineEnd(name_end);
  }
  std::size_t HeaderLineEnd(std::size_t name_end) const;
  std::size_t BodyEnd(std::size_t id) const { return id + 1 < loaded_ ? Bracket(id + 1) : text_.size(); }
  // The "[" of a loaded header: only blanks stand between it and the name.
  std::size_t Bracket(std::size_t id) const {
    std::size_t p = NameOffset(id);
    while (text_[p - 1] != '[') --p;
    return p - 1;
  }

  // A new last section named `name` holding this link, or owned lines
  // where its name or Point does not fit a link's record.
  TSectionId PushLink(std::string_view name, const std::int32_t (&numbers)[3], std::string_view point);
  // The texts of a link section's numbers, made on its first lookup and
  // kept while the document lives, so that the views a lookup gives stay.
  const std::string_view* LinkNumbers(std::size_t id) const;

  // Owned lines of a section: lines[0, count) in the arena, with room for
  // `room` of them.
  struct TOwned {
    internal::TOwnedLine* lines;
    std::uint32_t count, room;
  };
  static constexpr std::size_t kMaxLines = 0xFFFFFFFFu;
  std::span<const internal::TOwnedLine> Lines(std::size_t id) const {
    const TOwned& o = owned_[At(id)];
    return {o.lines, o.count};
  }
  // Owned lines with room for n, which join the document later (Own).
  internal::TOwnedLine* TakeLines(std::size_t n) {
    return reinterpret_cast<internal::TOwnedLine*>(
        arena_.Take(n * sizeof(internal::TOwnedLine), alignof(internal::TOwnedLine)));
  }
  // A key or value kept by an owned line: as it stands where it is a span
  // of the loaded bytes, else a copy in the arena; never a null view.
  std::string_view Keep(std::string_view s);
  // A key text kept the same way, but shared with one of the last few kept
  // that is spelled alike: sections written by one caller repeat their keys.
  std::string_view KeepKey(std::string_view key);
  // The owned line that key_text "=" value reads as: split at the first
  // "=", as a line of the loaded bytes is.
  internal::TOwnedLine KeyLine(std::string_view key_text, std::string_view value);
  void MakeOwned(std::size_t id);

  // ---- records ----
  // Records in fixed chunks: a first small one, then large ones of a
  // power of two records, a whole number of large pages.
  template <class T, std::size_t kFirst, unsigned kShift>
  class TRecords {
   public:
    TRecords() = default;
    ~TRecords() {
      for (std::size_t i = 0; i < chunks_.size(); ++i) internal::FreeBlock(chunks_[i], Bytes(i));
    }
    TRecords(const TRecords&) = delete;
    TRecords& operator=(const TRecords&) = delete;
    T& operator[](std::size_t i) const {
      return i < kFirst ? chunks_[0][i] : chunks_[1 + ((i - kFirst) >> kShift)][(i - kFirst) & kMask];
    }
    // Record i, and how many records its chunk holds from it on.
    T* From(std::size_t i) const { return &(*this)[i]; }
    std::size_t LeftFrom(std::size_t i) const {
      return i < kFirst ? kFirst - i : (std::size_t{1} << kShift) - ((i - kFirst) & kMask);
    }
    // Room for one more record, so that Push cannot fail.
    void Room() {
      if (next_ == end_) {
        internal::RoomForOne(chunks_);
        const std::size_t n = chunks_.empty() ? kFirst : std::size_t{1} << kShift;
        next_ = static_cast<T*>(internal::AllocateBlock(n * sizeof(T)));
        end_ = next_ + n;
        chunks_.push_back(next_);
      }
    }
    // The next record, after Room.
    T& Push() { return *next_++; }
    // The records after Room, filled in place: where the next goes, how
    // many the chunk has room for, and that n of them were taken.
    T* Next() const { return next_; }
    std::size_t Left() const { return static_cast<std::size_t>(end_ - next_); }
    void Took(std::size_t n) { next_ += n; }

   private:
    static constexpr std::size_t kMask = (std::size_t{1} << kShift) - 1;
    static std::size_t Bytes(std::size_t chunk) { return (chunk == 0 ? kFirst : std::size_t{1} << kShift) * sizeof(T); }
    std::vector<T*> chunks_;
    T* next_ = nullptr;
    T* end_ = nullptr;
  };
  TLoadedRec& loaded(std::size_t id) const { return loaded_recs_[id]; }
  TAddedRec& added(std::size_t id) const { return added_recs_[id - loaded_]; }
  void SetRemoved(std::size_t id) {
    if (id < loaded_) loaded(id).removed = true;
    else added(id).removed = true;
  }
  // Room for one more record, so that a push cannot fail.
  void RoomForRec() {
    if (rec_count_ >= kNoSection - 1) throw std::bad_alloc();
    added_recs_.Room();
  }
  // A new last section made after the load, named `name`; its body is set
  // by the caller. Takes room for the name first.
  TAddedRec& PushAdded(std::string_view name, TBody body);
  // The load's record of the next section, whose name is at
  // [offset, offset + len) of the loaded bytes; `saved`: its header and
  // lines stand in the saved form.
  TLoadedRec& PushLoaded(std::size_t offset, std::size_t len, bool saved = false) {
    if (len > 0xFFFFFFFFu || rec_count_ >= kNoSection - 1) throw std::bad_alloc();
    loaded_recs_.Room();
    if ((std::uint64_t{offset} >> offset_bits_) > far_.size()) MarkFar(offset);
    TLoadedRec& r = loaded_recs_.Push();
    r = TLoadedRec{Low(offset), static_cast<std::uint32_t>(len), 0, saved, saved, 0, 0};
    loaded_ = ++rec_count_;
    ++live_;
    return r;
  }
  // The load's records of n sections passed in the saved form, in one
  // loop: a record costs a few instructions. A name past the reach of the
  // records' offsets, or too long, goes the way of any other.
  void PushSaved(const internal::TNameSpan* names, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
      if (rec_count_ >= kNoSection - 1) throw std::bad_alloc();
      loaded_recs_.Room();
      const std::size_t room = std::min(loaded_recs_.Left(), kNoSection - 1 - rec_count_);
      const std::size_t k = std::min(n, i + room);
      const std::uint64_t reach = (std::uint64_t{far_.size()} + 1) << offset_bits_;
      const std::uint32_t low = Low(~std::size_t{0});
      TLoadedRec* r = loaded_recs_.Next();
      std::size_t j = i;
      for (; j < k; ++j) {
        const std::size_t offset = names[j].begin, len = names[j].end - offset;
        if (offset >= reach || len > 0xFFFFFFFFu) break;
        *r++ = TLoadedRec{static_cast<std::uint32_t>(offset) & low, static_cast<std::uint32_t>(len), 0, 1, 1, 0, 0};
      }
      loaded_recs_.Took(j - i);
      rec_count_ += j - i;
      live_ += j - i;
      loaded_ = rec_count_;
      if (j < k) {
        PushLoaded(names[j].begin, names[j].end - names[j].begin, true);
        ++j;
      }
      i = j;
    }
  }
  // Notes where the names' offsets pass into the next 1 << offset_bits_.
  void MarkFar(std::size_t offset);

  // A new last section named `name` with these owned lines.
  TSectionId AppendOwned(std::string_view name, internal::TOwnedLine* lines, std::size_t count);
  void RoomForAppend(std::string_view name);
  void Unlist(std::size_t id);
  void IndexPush(std::size_t id) const;
  void IndexRemove(std::size_t id) const;
  void IndexBuild() const;
  void IndexGrow() const;
  std::uint32_t IndexSlot(std::string_view folded, std::uint32_t hash) const;

  std::string path_;
  TCodePage cp_;
  std::unique_ptr<TDocumentFile> file_;
  std::unique_ptr<char[]> copy_;
  std::string_view text_;
  // First chunks of 48 and 32 kB, which a small document's heap holds;
  // then 6 MB and 2 MB chunks: 3 and 1 large pages.
  TRecords<TLoadedRec, 4096, 19> loaded_recs_;
  TRecords<TAddedRec, 1024, 16> added_recs_;
  unsigned offset_bits_ = 32;
  // far_[k]: the first loaded section whose name's offset is at least
  // (k + 1) << offset_bits_.
  std::vector<std::uint32_t> far_;
  std::size_t near_ = SIZE_MAX;  // far_[0], where there is one
  std::size_t rec_count_ = 0;
  std::size_t loaded_ = 0;
  std::size_t live_ = 0;
  std::vector<TOwned> owned_;
  internal::TArena arena_;
  std::string_view kept_keys_[8];
  struct TNumberTexts {
    char bytes[3][kFormattedNumberMax];
    std::string_view texts[3];
  };
  mutable std::unordered_map<std::size_t, TNumberTexts> link_numbers_;
  std::size_t next_kept_key_ = 0;

  // Folded-name index, built on the first lookup by name: hash -> the last
  // live section of that name; earlier ones chain through prev_same_.
  struct Slot { std::uint32_t id; std::uint32_t hash; };
  mutable std::vector<Slot> index_;
  mutable std::vector<std::uint32_t> prev_same_;
  mutable std::size_t index_used_ = 0;
  mutable bool indexed_ = false;
  mutable std::string fold_;
};

}  // namespace linkfix
