#include "ini/ini_document.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "ini/ini_internal.h"

namespace linkfix {
namespace {

using internal::PutVarint;
using internal::VarintSize;
using internal::WalkLines;
using Form = TIniSection::Form;

constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
constexpr std::uint32_t kTomb = 0xFFFFFFFEu;

std::size_t Joiner(Form form) { return form == Form::kOwned ? 0 : form == Form::kLoadedLf ? 1 : 2; }

// Does this line's key name match the key (whose folded form is given)?
// The key name ends at the separator, so the line must hold it right after
// as many bytes as the key has.
bool KeyMatches(std::string_view line, std::string_view key, std::string_view folded_key,
                const TCodePage& cp) {
  std::size_t k = key.size();
  if (line.size() <= k || line[k] != '=') return false;
  // The usual case in a few instructions: line and key ASCII and equal but
  // for letter case. Then no byte before the "=" is a lead byte or another
  // "=" (the folded key has none), so that "=" is the separator.
  std::size_t i = 0;
  for (; i < k; ++i) {
    char c = line[i], f = folded_key[i];
    if (static_cast<unsigned char>(c) >= 0x80 || f == '=') break;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    if (c != f) return false;
  }
  if (i == k) return true;
  if (!cp.FoldedEquals(line.substr(0, k), folded_key)) return false;
  return cp.FindSeparator(line.substr(0, k + 1)) == k;
}

char* AllocBlock(std::size_t size) {
  void* p = std::malloc(size);
  if (!p) throw std::bad_alloc();
  return static_cast<char*>(p);
}

}  // namespace

std::vector<std::string_view> TIniSection::lines() const {
  std::vector<std::string_view> out;
  WalkLines(lines_, lines_len_, Joiner(form_), [&](std::string_view line, const char*, const char*) {
    out.push_back(line);
  });
  return out;
}

TIniDocument::TIniDocument(std::string path, TCodePage code_page)
    : path_(std::move(path)), code_page_(code_page) {}

TIniDocument::~TIniDocument() {
  if (owned_count_ == 0) return;
  slots_.ForEach([](TIniSection& s) {
    if (s.live_ && s.form_ == Form::kOwned) std::free(const_cast<char*>(s.name_));
  });
}

const TIniSection& TIniDocument::const_iterator::operator*() const { return doc_->slots_[id_]; }
TIniDocument::const_iterator& TIniDocument::const_iterator::operator++() {
  id_ = doc_->slots_[id_].next_;
  return *this;
}
TIniDocument::const_iterator TIniDocument::end() const { return {this, kNone}; }

// ---- order and storage --------------------------------------------------

// Puts a section at the end of the document. Slots of removed sections are
// reused, so a repair that removes as many sections as it adds stays flat.
std::uint32_t TIniDocument::LinkSection(const char* name, std::size_t name_len, Form form) {
  std::uint32_t id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
  } else {
    if (slots_.size() >= kTomb) throw std::bad_alloc();
    slots_.emplace_back();
    id = static_cast<std::uint32_t>(slots_.size() - 1);
  }
  TIniSection& s = slots_[id];
  s = TIniSection();
  s.name_ = name;
  s.name_len_ = static_cast<std::uint32_t>(name_len);
  s.lines_ = name + name_len;
  s.id_ = id;
  s.form_ = form;
  s.live_ = true;
  s.prev_ = tail_;
  s.next_ = kNone;
  s.prev_same_ = kNone;
  if (tail_ != kNone) slots_[tail_].next_ = id;
  else head_ = id;
  tail_ = id;
  ++live_count_;
  if (form == Form::kOwned) ++owned_count_;
  return id;
}

void TIniDocument::Unlink(std::uint32_t id) {
  TIniSection& s = slots_[id];
  if (s.prev_ != kNone) slots_[s.prev_].next_ = s.next_;
  else head_ = s.next_;
  if (s.next_ != kNone) slots_[s.next_].prev_ = s.prev_;
  else tail_ = s.prev_;
  if (s.form_ == Form::kOwned) {
    std::free(const_cast<char*>(s.name_));
    --owned_count_;
  }
  s = TIniSection();
  --live_count_;
  free_.push_back(id);
}

// Moves a loaded section's name and lines into a heap block of its own, so
// that lines can be replaced and appended.
void TIniDocument::MakeOwned(TIniSection& s) {
  if (s.form_ == Form::kOwned) return;
  std::size_t joiner = Joiner(s.form_);
  std::size_t need = s.name_len_;
  WalkLines(s.lines_, s.lines_len_, joiner, [&](std::string_view line, const char*, const char*) {
    need += VarintSize(line.size()) + line.size();
  });
  std::size_t cap = need + need / 2 + 32;
  char* block = AllocBlock(cap);
  std::memcpy(block, s.name_, s.name_len_);
  char* p = block + s.name_len_;
  WalkLines(s.lines_, s.lines_len_, joiner, [&](std::string_view line, const char*, const char*) {
    p = PutVarint(p, line.size());
    std::memcpy(p, line.data(), line.size());
    p += line.size();
  });
  s.name_ = block;
  s.lines_ = block + s.name_len_;
  s.lines_len_ = static_cast<std::size_t>(p - s.lines_);
  s.capacity_ = cap;
  s.form_ = Form::kOwned;
  ++owned_count_;
}

// Replaces the entry [at, at + old) of an owned section's lines by `line`.
void TIniDocument::Splice(TIniSection& s, std::size_t at, std::size_t old, std::string_view line) {
  std::size_t entry = VarintSize(line.size()) + line.size();
  std::size_t need = s.name_len_ + s.lines_len_ - old + entry;
  char* block = const_cast<char*>(s.name_);
  if (need > s.capacity_) {
    std::size_t cap = need + need / 2 + 32;
    void* grown = std::realloc(block, cap);
    if (!grown) throw std::bad_alloc();
    block = static_cast<char*>(grown);
    s.capacity_ = cap;
  }
  char* body = block + s.name_len_;
  std::memmove(body + at + entry, body + at + old, s.lines_len_ - at - old);
  PutVarint(body + at, line.size());
  std::memcpy(body + at + VarintSize(line.size()), line.data(), line.size());
  s.name_ = block;
  s.lines_ = body;
  s.lines_len_ = s.lines_len_ - old + entry;
}

// Replaces the last line whose key matches, or appends the line.
void TIniDocument::SetLine(TIniSection& s, std::string_view key, std::string_view line) {
  MakeOwned(s);
  std::string folded = code_page_.FoldName(key);
  const char* hit_begin = nullptr;
  const char* hit_end = nullptr;
  WalkLines(s.lines_, s.lines_len_, 0, [&](std::string_view l, const char* b, const char* e) {
    if (KeyMatches(l, key, folded, code_page_)) { hit_begin = b; hit_end = e; }
  });
  std::size_t at = hit_begin ? static_cast<std::size_t>(hit_begin - s.lines_) : s.lines_len_;
  std::size_t old = hit_begin ? static_cast<std::size_t>(hit_end - hit_begin) : 0;
  Splice(s, at, old, line);
}

// A new last section holding these lines. Everything that can fail comes
// before the section joins the document, so a failed creation leaves none.
void TIniDocument::AppendOwnedSection(std::string_view name, std::initializer_list<std::string_view> lines) {
  if (indexed_ && (index_used_ + 1) * 10 > index_.size() * 7) IndexGrow();
  std::size_t used = name.size();
  for (std::string_view line : lines) used += VarintSize(line.size()) + line.size();
  std::unique_ptr<char, decltype(&std::free)> block(AllocBlock(used + 1), &std::free);
  std::memcpy(block.get(), name.data(), name.size());
  char* p = block.get() + name.size();
  for (std::string_view line : lines) {
    p = PutVarint(p, line.size());
    std::memcpy(p, line.data(), line.size());
    p += line.size();
  }
  if (free_.empty()) {
    slots_.emplace_back();
    free_.push_back(static_cast<std::uint32_t>(slots_.size() - 1));
  }
  std::uint32_t id = LinkSection(block.release(), name.size(), Form::kOwned);
  TIniSection& s = slots_[id];
  s.lines_len_ = used - name.size();
  s.capacity_ = used + 1;
  if (indexed_) IndexPush(id);
}

// ---- the folded-name index ----------------------------------------------

std::uint32_t TIniDocument::HashOf(std::string_view folded) const {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : folded) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// The index slot of the name whose folded form is `folded`, or kNone.
std::uint32_t TIniDocument::IndexSlot(std::string_view folded, std::uint32_t hash) const {
  std::size_t mask = index_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = index_[i];
    if (slot.id == kEmpty) return kNone;
    if (slot.id == kTomb || slot.hash != hash) continue;
    const TIniSection& s = slots_[slot.id];
    if (code_page_.FoldedEquals(s.name(), folded)) return static_cast<std::uint32_t>(i);
  }
}

// Rebuilds the table for its live names, dropping tombstones.
void TIniDocument::IndexGrow() const {
  std::size_t live = 0;
  for (const Slot& s : index_) live += s.id < kTomb;
  std::size_t cap = 16;
  while (cap < (live + 1) * 2) cap *= 2;
  std::vector<Slot> fresh(cap, Slot{kEmpty, 0});
  for (const Slot& s : index_) {
    if (s.id >= kTomb) continue;
    std::size_t i = s.hash & (cap - 1);
    while (fresh[i].id != kEmpty) i = (i + 1) & (cap - 1);
    fresh[i] = s;
  }
  index_.swap(fresh);
  index_used_ = live;
}

// Makes section id the one its name finds (it is the last of its name).
void TIniDocument::IndexPush(std::uint32_t id) const {
  if ((index_used_ + 1) * 10 > index_.size() * 7) IndexGrow();
  TIniSection& s = const_cast<TIniSection&>(slots_[id]);
  fold_a_.assign(s.name_, s.name_len_);
  code_page_.UpperInPlace(fold_a_.data(), fold_a_.size());
  std::uint32_t hash = HashOf(fold_a_);
  std::uint32_t at = IndexSlot(fold_a_, hash);
  if (at != kNone) {
    s.prev_same_ = index_[at].id;
    index_[at].id = id;
    return;
  }
  s.prev_same_ = kNone;
  std::size_t mask = index_.size() - 1;
  std::size_t i = hash & mask;
  while (index_[i].id < kTomb) i = (i + 1) & mask;
  if (index_[i].id == kEmpty) ++index_used_;
  index_[i] = Slot{id, hash};
}

// Takes section id out of its name's chain; an earlier section of the same
// name becomes the one found.
void TIniDocument::IndexRemove(std::uint32_t id) const {
  const TIniSection& s = slots_[id];
  fold_a_.assign(s.name_, s.name_len_);
  code_page_.UpperInPlace(fold_a_.data(), fold_a_.size());
  std::uint32_t at = IndexSlot(fold_a_, HashOf(fold_a_));
  if (at == kNone) return;
  if (index_[at].id == id) {
    index_[at].id = s.prev_same_ != kNone ? s.prev_same_ : kTomb;
    return;
  }
  for (std::uint32_t later = index_[at].id; later != kNone; later = slots_[later].prev_same_) {
    TIniSection& l = const_cast<TIniSection&>(slots_[later]);
    if (l.prev_same_ == id) {
      l.prev_same_ = s.prev_same_;
      return;
    }
  }
}

void TIniDocument::BuildIndex() const {
  index_used_ = 0;
  std::size_t cap = 16;
  while (cap < live_count_ * 2) cap *= 2;
  index_.assign(cap, Slot{kEmpty, 0});
  for (std::uint32_t id = head_; id != kNone; id = slots_[id].next_) IndexPush(id);
  indexed_ = true;
}

std::uint32_t TIniDocument::FindId(std::string_view name) const {
  if (!indexed_) BuildIndex();
  fold_a_.assign(name);
  code_page_.UpperInPlace(fold_a_.data(), fold_a_.size());
  std::uint32_t at = IndexSlot(fold_a_, HashOf(fold_a_));
  return at == kNone ? kNone : index_[at].id;
}

// ---- lookups and edits --------------------------------------------------

const TIniSection* TIniDocument::FindSection(std::string_view name) const {
  std::uint32_t id = FindId(name);
  return id == kNone ? nullptr : &slots_[id];
}

std::optional<std::string_view> TIniDocument::FindKey(const TIniSection& section, std::string_view key,
                                                      const TCodePage& code_page) {
  std::string folded = code_page.FoldName(key);
  std::optional<std::string_view> hit;
  WalkLines(section.lines_, section.lines_len_, Joiner(section.form_),
            [&](std::string_view line, const char*, const char*) {
              if (KeyMatches(line, key, folded, code_page)) hit = line;
            });
  return hit;
}

void TIniDocument::FindValues(const TIniSection& section, std::span<const std::string_view> keys,
                              std::span<const std::string> folded_keys,
                              std::span<std::optional<std::string_view>> values, const TCodePage& code_page) {
  for (auto& v : values) v.reset();
  WalkLines(section.lines_, section.lines_len_, Joiner(section.form_),
            [&](std::string_view line, const char*, const char*) {
              for (std::size_t i = 0; i < keys.size(); ++i)
                if (KeyMatches(line, keys[i], folded_keys[i], code_page)) values[i] = line.substr(keys[i].size() + 1);
            });
}

std::optional<std::string_view> FindValue(const TIniDocument& doc, const TIniSection* section,
                                          std::string_view key) {
  if (!section) return std::nullopt;
  auto line = TIniDocument::FindKey(*section, key, doc.code_page());
  if (!line) return std::nullopt;
  // Folding keeps lengths, so the value starts right after the key's bytes.
  return line->substr(key.size() + 1);
}

std::string ReadValue(const TIniDocument& doc, std::string_view section, std::string_view key,
                      std::string_view default_value) {
  auto value = FindValue(doc, doc.FindSection(section), key);
  return std::string(value ? *value : default_value);
}

std::int32_t ReadNumber(const TIniDocument& doc, const TIniSection* section, std::string_view key,
                        std::int32_t default_value) {
  auto value = FindValue(doc, section, key);
  if (!value) return default_value;
  return ParseNumber(*value).value_or(default_value);
}

std::int32_t ReadNumber(const TIniDocument& doc, std::string_view section, std::string_view key,
                        std::int32_t default_value) {
  return ReadNumber(doc, doc.FindSection(section), key, default_value);
}

namespace {
std::string KeyLine(std::string_view key, std::string_view value) {
  std::string line;
  line.reserve(key.size() + 1 + value.size());
  line.append(key).append(1, '=').append(value);
  return line;
}
}  // namespace

void TIniDocument::WriteLine(std::string_view section, std::string_view key, std::string_view line) {
  std::uint32_t id = FindId(section);
  if (id == kNone) AppendOwnedSection(section, {line});
  else SetLine(slots_[id], key, line);
}

void TIniDocument::Remove(const TIniSection& section) {
  if (indexed_) IndexRemove(section.id_);
  Unlink(section.id_);
}

TIniSection& TIniDocument::Append(std::string_view name, std::initializer_list<std::string_view> lines) {
  AppendOwnedSection(name, lines);
  return slots_[tail_];
}

void WriteValue(TIniDocument& doc, std::string_view section, std::string_view key, std::string_view value) {
  doc.WriteLine(section, key, KeyLine(key, value));
}

void WriteValue(TIniDocument& doc, TIniSection& section, std::string_view key, std::string_view value) {
  doc.WriteLine(section, key, KeyLine(key, value));
}

void WriteNumber(TIniDocument& doc, std::string_view section, std::string_view key, std::int32_t value) {
  WriteValue(doc, section, key, FormatNumber(value));
}

void RemoveSection(TIniDocument& doc, std::string_view section) {
  if (TIniSection* found = doc.FindSection(section)) doc.Remove(*found);
}

void RemoveSection(TIniDocument& doc, const TIniSection& section) { doc.Remove(section); }

TIniSection& AppendSection(TIniDocument& doc, std::string_view name, std::initializer_list<std::string_view> lines) {
  return doc.Append(name, lines);
}


}  // namespace linkfix
