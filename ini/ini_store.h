// How a document is held; shared by the document's own source files, and
// by the tests' support header (tests/document_support.h), only.
//
// The loaded bytes are never copied or changed: a loaded section is a record
// of where its name stands in them, and its lines are read from the bytes
// between its header and the next one by the line reader whenever they are
// needed; the values of the keys the load was told to note are found from
// what it noted, without reading the lines again. Sections that are
// written to, and new ones (but for a section moved whole, whose lines stay
// in the loaded bytes), keep their lines in one arena that only grows, and
// where they are there in a table of their own; a long value taken from the
// loaded bytes stays there, the line told where it is. Records sit in fixed chunks
// in document order (new sections only ever go to the end); a removed one is
// marked, not moved.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ini/big_block.h"
#include "ini/code_page.h"
#include "ini/file_io.h"
#include "ini/ini_document.h"
#include "ini/ini_lines.h"

namespace linkfix {
namespace internal {

// memcpy for views that may be empty (and then hold no pointer at all).
inline char* CopyBytes(char* to, std::string_view from) {
  if (!from.empty()) std::memcpy(to, from.data(), from.size());
  return to + from.size();
}

// LEB128 numbers, the lengths and places in owned lines' entries.
inline std::size_t VarintSize(std::size_t v) {
  std::size_t n = 1;
  while (v >= 0x80) { v >>= 7; ++n; }
  return n;
}
inline char* PutVarint(char* p, std::size_t v) {
  while (v >= 0x80) { *p++ = static_cast<char>((v & 0x7F) | 0x80); v >>= 7; }
  *p++ = static_cast<char>(v);
  return p;
}
inline const char* GetVarint(const char* p, std::size_t& v) {
  v = 0;
  for (unsigned shift = 0;; shift += 7) {
    auto b = static_cast<unsigned char>(*p++);
    v |= static_cast<std::size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return p;
  }
}

// One line as the load reads it. A key line is its name and value, split at
// its first "=" and trimmed; a keyless line is `name` alone. Both are views
// of the stored bytes, which hold the line as name, "=", value.
struct TLine {
  std::string_view name;
  std::string_view value;
  bool keyed = false;
};

// Calls f(TLine) for every line kept from raw text by the line reader:
// trimmed, blank lines and comments dropped. The text holds no header.
template <class F>
void WalkRawLines(const char* text, std::size_t begin, std::size_t end, F&& f) {
  TLineReader reader(text, begin, end, true);
  for (TLineRead l; reader.Next(l);) {
    if (l.kind == TLineKind::kKey)
      f(TLine{{text + l.name_begin, l.name_end - l.name_begin}, {text + l.value_begin, l.value_end - l.value_begin}, true});
    else if (l.kind == TLineKind::kKeyless)
      f(TLine{{text + l.name_begin, l.name_end - l.name_begin}, {}, false});
  }
}

// Owned lines are entries, one after another. An entry starts with an
// LEB128 number: the length of the bytes stored after it, times two, plus
// one where the line's value is a view. The stored bytes are the line as
// the load would read it (name "=" value, or a keyless line); for a view,
// the name and "=" only, and after them two more LEB128 numbers: where the
// value stands in the loaded bytes and its length. A long value taken from
// the loaded bytes is a view rather than a copy, so that a link that keeps
// a value of a gigabyte costs no second gigabyte (TIniDocument::views_
// keeps those bytes from being given back).
inline constexpr std::size_t kViewMin = 4096;

// A line to store: a key line (key text and value), or a whole line.
struct TStoredLine {
  std::string_view name;   // the key text, or the whole line
  std::string_view value;  // a key line's value
  bool keyed;
  std::size_t view_at;     // where a value stored as a view is; kNoView for a copy
};
inline constexpr std::size_t kNoView = ~std::size_t{0};

// An entry's size, and the entry written at p; returns where it ends.
inline std::size_t EntrySize(const TStoredLine& l) {
  if (l.view_at != kNoView) {
    const std::size_t n = l.name.size() + 1;
    return VarintSize(2 * n + 1) + n + VarintSize(l.view_at) + VarintSize(l.value.size());
  }
  const std::size_t n = l.name.size() + (l.keyed ? 1 + l.value.size() : 0);
  return VarintSize(2 * n) + n;
}
inline char* PutEntry(char* p, const TStoredLine& l) {
  if (l.view_at != kNoView) {
    p = CopyBytes(PutVarint(p, 2 * (l.name.size() + 1) + 1), l.name);
    *p++ = kKeySeparator;
    return PutVarint(PutVarint(p, l.view_at), l.value.size());
  }
  p = PutVarint(p, 2 * (l.name.size() + (l.keyed ? 1 + l.value.size() : 0)));
  p = CopyBytes(p, l.name);
  if (!l.keyed) return p;
  *p++ = kKeySeparator;
  return CopyBytes(p, l.value);
}

// Calls f(TLine, entry_begin, entry_end) for every line of an owned block;
// text: the loaded bytes, where views are.
template <class F>
void WalkOwnedLines(const char* block, std::size_t len, const char* text, F&& f) {
  for (const char* p = block; p < block + len;) {
    std::size_t h;
    const char* data = GetVarint(p, h);
    std::string_view line(data, h >> 1);
    const char* next = data + line.size();
    if ((h & 1) != 0) {
      std::size_t at, size;
      next = GetVarint(GetVarint(next, at), size);
      f(TLine{line.substr(0, line.size() - 1), {text + at, size}, true}, p, next);
    } else if (std::size_t eq = line.find(kKeySeparator); eq == std::string_view::npos) {
      f(TLine{line, {}, false}, p, next);
    } else {
      f(TLine{line.substr(0, eq), line.substr(eq + 1), true}, p, next);
    }
    p = next;
  }
}

// Makes room for one more element the way push_back would, so that the
// push_back after it cannot fail.
template <class V>
void RoomForOne(V& v) {
  if (v.size() == v.capacity()) v.reserve(v.size() < 8 ? 8 : v.size() * 2);
}

// Bytes that stay where they are put until the arena goes, taken from
// large blocks in order; the block taken last may grow where it stands.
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
  // Makes [p, p + len), when it was taken last, new_len long where it
  // stands; false when it cannot.
  bool Resize(const char* p, std::size_t len, std::size_t new_len) {
    if (cur_ == nullptr || p + len != cur_ + used_) return false;
    if (new_len > len && new_len - len > cap_ - used_) return false;
    used_ = used_ - len + new_len;
    return true;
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

// For the end of a switch that has handled every value of its enum.
[[noreturn]] inline void Unreachable() { std::abort(); }

// Entries that stay where they are put, in chunks taken from an arena: growing
// copies nothing, and the room left unused is at most one small chunk.
template <class T>
class TChunkedTable {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return chunks_[i >> kShift][i & kMask]; }
  const T& operator[](std::size_t i) const { return chunks_[i >> kShift][i & kMask]; }
  // Room for one more entry, so that the Push after it cannot fail.
  void RoomForOne(TArena& arena) {
    if (size_ < chunks_.size() << kShift) return;
    internal::RoomForOne(chunks_);
    T* const chunk = reinterpret_cast<T*>(arena.Take(sizeof(T) << kShift, alignof(T)));
    std::uninitialized_default_construct_n(chunk, std::size_t{1} << kShift);  // no work: T is trivial
    chunks_.push_back(chunk);
  }
  // Returns the new entry's index.
  std::size_t Push(const T& v) {
    (*this)[size_] = v;
    return size_++;
  }

 private:
  static constexpr unsigned kShift = 8;
  static constexpr std::size_t kMask = (std::size_t{1} << kShift) - 1;
  std::vector<T*> chunks_;
  std::size_t size_ = 0;
};

}  // namespace internal

class TIniDocument {
 public:
  TIniDocument(std::string path, TCodePage code_page) : path_(std::move(path)), cp_(code_page) {}
  ~TIniDocument() {
    for (std::size_t i = 0; i < chunks_.size(); ++i) internal::FreeBlock(chunks_[i], ChunkBytes(i));
    for (TNoted* chunk : note_chunks_) internal::FreeBlock(chunk, internal::kBigBlock);
  }
  TIniDocument(const TIniDocument&) = delete;
  TIniDocument& operator=(const TIniDocument&) = delete;

  const std::string& path() const { return path_; }
  const TCodePage& cp() const { return cp_; }

  // ---- sections, by id in document order (removed ones keep their id) ----
  std::size_t rec_count() const { return rec_count_; }
  bool Live(std::size_t id) const { return !rec(id).removed; }
  std::size_t live() const { return live_; }
  std::string_view Name(std::size_t id) const {
    const TRec& r = rec(id);
    switch (r.form) {
      case TForm::kLoaded:
      case TForm::kWritten:
        return {text_.data() + r.name.offset, r.name_len};
      case TForm::kAppended:
      case TForm::kMoved:
        return {r.name.arena, r.name_len};
    }
    internal::Unreachable();
  }

  // Calls f(TLine) for each line of a live section.
  template <class F>
  void ForEachLine(std::size_t id, F&& f) const {
    const TRec& r = rec(id);
    switch (r.form) {
      case TForm::kLoaded:
      case TForm::kMoved: {
        const TBody b = Body(id);
        internal::WalkRawLines(text_.data(), b.begin, b.end, f);
        return;
      }
      case TForm::kWritten:
      case TForm::kAppended: {
        const TOwned& o = Owned(r);
        internal::WalkOwnedLines(o.at, o.len, text_.data(), [&](const internal::TLine& l, const char*, const char*) { f(l); });
        return;
      }
    }
    internal::Unreachable();
  }
  // The loaded bytes of a section's lines when they are exactly the saved
  // text of its lines (each with its CR LF, then the empty line); none for
  // a section whose lines are owned or would be written otherwise.
  std::optional<std::string_view> SavedLines(std::size_t id) const {
    const TRec& r = rec(id);
    switch (r.form) {
      case TForm::kLoaded:
      case TForm::kMoved: {
        if (!r.clean) return std::nullopt;
        const TBody b = Body(id);
        return text_.substr(b.begin, b.end - b.begin);
      }
      case TForm::kWritten:
      case TForm::kAppended:
        return std::nullopt;
    }
    internal::Unreachable();
  }

  // ---- edits ----
  void SetLine(std::size_t id, std::string_view key, std::string_view key_text, std::string_view value);
  TSectionId Append(std::string_view name, std::initializer_list<std::string_view> lines);
  TSectionId AppendKeyLine(std::string_view name, std::string_view key, std::string_view value);
  TSectionId AppendKeyLines(std::string_view name, std::span<const TKeyLine> lines);
  TSectionId Move(std::size_t id, std::string_view name);
  void Remove(std::size_t id);
  TSectionId Find(std::string_view name) const;

  // ---- loading and saving ----
  // The keys whose values the parse is to note (at most kMaxNoted), in the
  // order the noted values are given; before Parse.
  void NoteKeys(std::span<const std::string_view> keys);
  std::span<const std::string> noted_keys() const { return noted_keys_; }
  // Finds the sections. A NUL byte ends the parse with false unless
  // nul_is_text, where it is an ordinary (blank) byte.
  bool Parse(std::string_view text, bool nul_is_text);
  // The values the load noted in a section, one for each key to note in
  // that order, as FindValues gives them. False, with nothing given, where
  // the load noted nothing for it (its lines were written to or moved, a
  // value lay gigabytes from its header, or a key name ends in a lead byte):
  // its lines must be read.
  bool Noted(std::size_t id, std::span<std::optional<std::string_view>> values) const;
  // Whether the load noted that the section's lines are the keys to note
  // alone, each once, in their order and spelled as given, in the saved
  // form with its header.
  bool NotedOnly(std::size_t id) const {
    const TRec& r = rec(id);
    return r.form == TForm::kLoaded && r.slot != kNotNoted && (r.slot & kInline) != 0;
  }
  static constexpr std::size_t kMaxNoted = 4;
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
  // What a section is, which says where its name and its lines are.
  enum class TForm : std::uint32_t {
    // Name and lines in the loaded bytes, where the load found them.
    kLoaded,
    // A loaded section written to: its name in the loaded bytes, its lines
    // owned (owned_[slot]).
    kWritten,
    // Added after the load, or a moved section written to: its name in the
    // arena, its lines owned (owned_[slot]).
    kAppended,
    // Added after the load with the lines of a loaded section, not copied:
    // its name in the arena, its lines those of loaded section `slot`
    // (whose record stays, removed).
    kMoved,
  };
  // A section record: 16 bytes, whatever the section holds.
  struct TRec {
    union {
      std::uint64_t offset;  // kLoaded, kWritten: the name's offset in the loaded text
      const char* arena;     // kAppended, kMoved: the name in the arena
    } name;
    std::uint32_t name_len;
    TForm form : 2;
    std::uint32_t removed : 1;
    std::uint32_t clean : 1;  // kLoaded, kMoved: the lines in the loaded bytes are the saved text
    std::uint32_t exact : 1;  // kLoaded: the header line too
    // kWritten, kAppended: where in owned_ its lines are; kMoved: the id of
    // the loaded section whose lines it has; kLoaded, where keys were to be
    // noted, what the load noted of them (kNotNoted, kInline below).
    std::uint32_t slot : 27;
  };
  static_assert(sizeof(TRec) == 16);
  static constexpr std::size_t kMaxSlot = (std::size_t{1} << 27) - 1;
  // What a loaded section's slot says of the keys to note: 0, it holds
  // none of them; kNotNoted, its lines must be read for them; kInline and
  // the lengths of all but the last key's value, 4 bits each, where its
  // lines are those keys alone, in order and as spelled, in the saved form
  // with its header ("[", name, "]", CR LF), so that where each value is
  // follows from them (the commonest form of all costs no more memory);
  // otherwise 1 + the index of its notes (note()), below kInline.
  static constexpr std::uint32_t kNotNoted = kMaxSlot;
  static constexpr std::uint32_t kInline = std::uint32_t{1} << 26;
  static constexpr std::size_t kInlineLen = 15;
  static constexpr std::uint32_t kMaxNotes = kInline - 2;
  static TRec LoadedRec(std::size_t offset, std::uint32_t name_len, bool exact) {
    TRec r{};
    r.name.offset = offset;
    r.name_len = name_len;
    r.form = TForm::kLoaded;
    r.exact = exact;
    return r;
  }
  // A kAppended or kMoved record.
  static TRec ArenaRec(const char* name, std::uint32_t name_len, TForm form, std::size_t slot) {
    TRec r{};
    r.name.arena = name;
    r.name_len = name_len;
    r.form = form;
    r.slot = static_cast<std::uint32_t>(slot) & kMaxSlot;
    return r;
  }

  // Where the loaded bytes of a section's lines are: [begin, end).
  struct TBody {
    std::size_t begin, end;
  };
  // A section whose lines are in the loaded bytes: a loaded one where its
  // header left them, a moved one where they were in the loaded section it
  // came from.
  TBody Body(std::size_t id) const {
    const TRec& r = rec(id);
    switch (r.form) {
      case TForm::kLoaded:
        return TBody{BodyBegin(id), BodyEnd(id)};
      case TForm::kMoved:
        return TBody{BodyBegin(r.slot), BodyEnd(r.slot)};
      case TForm::kWritten:
      case TForm::kAppended:
        break;
    }
    internal::Unreachable();
  }

  // The lines of a section that owns them: entries [at, at + len) in the
  // arena.
  struct TOwned {
    char* at;
    std::size_t len;
  };
  TOwned& Owned(const TRec& r) {
    if (r.form != TForm::kWritten && r.form != TForm::kAppended) internal::Unreachable();
    return owned_[r.slot];
  }
  const TOwned& Owned(const TRec& r) const {
    if (r.form != TForm::kWritten && r.form != TForm::kAppended) internal::Unreachable();
    return owned_[r.slot];
  }
  // Room for one more owned block, so that pushing it cannot fail.
  void RoomForOwned() {
    if (owned_.size() > kMaxSlot) throw std::bad_alloc();
    owned_.RoomForOne(arena_);
  }

  // ---- records ----
  TRec& rec(std::size_t id) {
    return id < kFirst ? chunks_[0][id] : chunks_[1 + ((id - kFirst) >> kShift)][(id - kFirst) & kMask];
  }
  const TRec& rec(std::size_t id) const {
    return id < kFirst ? chunks_[0][id] : chunks_[1 + ((id - kFirst) >> kShift)][(id - kFirst) & kMask];
  }
  // Room for one more record, so that PushRec cannot fail.
  void RoomForRec() {
    if (rec_count_ >= kNoSection - 1) throw std::bad_alloc();
    const std::size_t capacity = chunks_.empty() ? 0 : kFirst + ((chunks_.size() - 1) << kShift);
    if (rec_count_ == capacity) {
      internal::RoomForOne(chunks_);
      chunks_.push_back(static_cast<TRec*>(internal::AllocateBlock(ChunkBytes(chunks_.size()))));
    }
  }
  TSectionId PushRec(TRec r) {
    RoomForRec();
    rec(rec_count_) = r;
    ++live_;
    return static_cast<TSectionId>(rec_count_++);
  }
  // ---- loaded bytes ----
  // Where a loaded section's lines begin: after its header line's break.
  std::size_t BodyBegin(std::size_t id) const;
  // Where they end: at the "[" of the next loaded header, or the text's end.
  std::size_t BodyEnd(std::size_t id) const;
  std::size_t Bracket(std::size_t id) const;

  // Records live in a first small chunk, then in chunks of one large page.
  static constexpr std::size_t kFirst = 4096;
  static constexpr unsigned kShift = 17;
  static constexpr std::size_t kMask = (std::size_t{1} << kShift) - 1;
  static std::size_t ChunkBytes(std::size_t chunk) {
    return (chunk == 0 ? kFirst : std::size_t{1} << kShift) * sizeof(TRec);
  }

  // ---- what the load notes ----
  // Where the noted keys' values stand in one section: offsets from the
  // end of its name, lengths; kAbsent where it has no line of the key.
  // Small, since a document may hold millions of such sections. A value
  // farther away or longer makes the section's notes far ones: len[0] is
  // kFar, and begin holds the index of its TFarNoted in far_notes_ (a
  // section that long has bytes enough to pay for them). Only a value
  // beyond those is not noted, and the section's lines are read.
  static constexpr std::size_t kNotedMax = 0xFF;
  static constexpr std::uint8_t kAbsent = 0xFF;
  static constexpr std::uint8_t kFar = 0xFE;
  struct TNoted {
    std::uint8_t begin[kMaxNoted];
    std::uint8_t len[kMaxNoted];
  };
  static_assert(sizeof(TNoted) == 8);
  static constexpr std::uint32_t kFarAbsent = 0xFFFFFFFFu;
  struct TFarNoted {
    std::uint32_t begin[kMaxNoted];
    std::uint32_t len[kMaxNoted];
  };
  // The notes of the section being read.
  struct TNotes {
    std::size_t begin[kMaxNoted] = {}, len[kMaxNoted] = {};
    bool has[kMaxNoted] = {};
    bool any = false;      // a key to note was met
    bool fits = true;      // no key name ends in a lead byte
    bool in_order = true;  // its key lines so far are the first `order` keys
    std::size_t order = 0;
  };
  void Note(TNotes& notes, const TRec& r, const internal::TLineRead& l) const;
  std::uint32_t Keep(const TNotes& notes, bool saved_form);
  // Notes in chunks of one large page, which never move: a vector's
  // growth would copy them and for a while hold them twice.
  static constexpr unsigned kNoteShift = 18;
  static_assert((sizeof(TNoted) << kNoteShift) == internal::kBigBlock);
  TNoted& note(std::size_t i) const { return note_chunks_[i >> kNoteShift][i & ((1u << kNoteShift) - 1)]; }

  void MakeOwned(std::size_t id);
  // A line to store, its value a view where it is long and stands in the
  // loaded bytes (and the key text holds no "=", which would split the
  // line elsewhere); KeepViewed, before anything changes, keeps those bytes.
  internal::TStoredLine Stored(std::string_view name, std::string_view value, bool keyed) const {
    const auto at = reinterpret_cast<std::uintptr_t>(value.data()), base = reinterpret_cast<std::uintptr_t>(text_.data());
    const bool view = keyed && value.size() >= internal::kViewMin && value.size() <= text_.size() && at >= base &&
                      at - base <= text_.size() - value.size() &&
                      name.find(internal::kKeySeparator) == std::string_view::npos;
    return internal::TStoredLine{name, value, keyed, view ? at - base : internal::kNoView};
  }
  void KeepViewed(const internal::TStoredLine& l) {
    if (l.view_at != internal::kNoView) AddView(l.view_at, l.view_at + l.value.size());
  }
  void AddView(std::size_t begin, std::size_t end);
  // A new last section of `need` bytes of entries, which put(p) writes.
  template <class F>
  TSectionId AppendOwned(std::string_view name, std::size_t need, F&& put);
  TSectionId AppendLines(std::string_view name, std::span<const std::string_view> lines);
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
  std::vector<TRec*> chunks_;
  std::size_t rec_count_ = 0;
  std::size_t loaded_ = 0;
  std::size_t live_ = 0;
  internal::TChunkedTable<TOwned> owned_;
  internal::TArena arena_;
  std::vector<std::string> noted_keys_, noted_folded_;
  std::vector<TNoted*> note_chunks_;
  std::size_t notes_ = 0;
  internal::TChunkedTable<TFarNoted> far_notes_;
  // The loaded bytes that owned lines show as their values (begin -> end,
  // apart and not touching): never among the bytes no section needs.
  std::map<std::size_t, std::size_t> views_;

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
