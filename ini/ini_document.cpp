#include "ini/ini_document.h"
#include "ini/ini_internal.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace linkfix {
namespace {

using internal::GetVarint;
using internal::PutVarint;
using internal::VarintSize;
using internal::WalkLines;

constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
constexpr std::uint32_t kTomb = 0xFFFFFFFEu;

// Does this line's key name match the folded key?
bool KeyMatches(std::string_view line, std::string_view key, std::string_view folded_key,
                const TCodePage& cp, std::string& scratch) {
  std::size_t k = key.size();
  if (line.size() <= k || line[k] != '=') return false;
  scratch.assign(line.data(), k);
  cp.UpperInPlace(scratch.data(), k);
  if (scratch != folded_key) return false;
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
  WalkLines(lines_, lines_len_, loaded_, [&](std::string_view line, const char*, const char*) {
    out.push_back(line);
  });
  return out;
}

TIniDocument::TIniDocument(std::string path, TCodePage code_page)
    : path_(std::move(path)), code_page_(code_page) {}

TIniDocument::~TIniDocument() {
  for (auto& s : slots_)
    if (s.live_ && !s.loaded_) std::free(const_cast<char*>(s.name_));
}

const TIniSection& TIniDocument::const_iterator::operator*() const { return doc_->slots_[id_]; }
TIniDocument::const_iterator& TIniDocument::const_iterator::operator++() {
  id_ = doc_->slots_[id_].next_;
  return *this;
}
TIniDocument::const_iterator TIniDocument::end() const { return {this, kNone}; }

// ---- order and storage --------------------------------------------------

std::uint32_t TIniDocument::AppendSection(const char* name, std::size_t name_len, bool loaded) {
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
  s.loaded_ = loaded;
  s.live_ = true;
  s.prev_ = tail_;
  s.next_ = kNone;
  s.prev_same_ = kNone;
  if (tail_ != kNone) slots_[tail_].next_ = id;
  else head_ = id;
  tail_ = id;
  ++live_count_;
  return id;
}

void TIniDocument::Unlink(std::uint32_t id) {
  TIniSection& s = slots_[id];
  if (s.prev_ != kNone) slots_[s.prev_].next_ = s.next_;
  else head_ = s.next_;
  if (s.next_ != kNone) slots_[s.next_].prev_ = s.prev_;
  else tail_ = s.prev_;
  if (!s.loaded_) std::free(const_cast<char*>(s.name_));
  s = TIniSection();
  --live_count_;
  free_.push_back(id);
}

// Moves a loaded section's name and lines into a heap block of its own, so
// that lines can be replaced and appended.
void TIniDocument::MakeOwned(TIniSection& s) {
  if (!s.loaded_) return;
  std::size_t need = s.name_len_;
  WalkLines(s.lines_, s.lines_len_, true, [&](std::string_view line, const char*, const char*) {
    need += VarintSize(line.size()) + line.size();
  });
  std::size_t cap = need + need / 2 + 32;
  char* block = AllocBlock(cap);
  std::memcpy(block, s.name_, s.name_len_);
  char* p = block + s.name_len_;
  WalkLines(s.lines_, s.lines_len_, true, [&](std::string_view line, const char*, const char*) {
    p = PutVarint(p, line.size());
    std::memcpy(p, line.data(), line.size());
    p += line.size();
  });
  s.name_ = block;
  s.lines_ = block + s.name_len_;
  s.lines_len_ = static_cast<std::size_t>(p - s.lines_);
  s.capacity_ = cap;
  s.loaded_ = false;
}

// Replaces the last line whose key matches, or appends the line.
void TIniDocument::SetLine(TIniSection& s, std::string_view key, std::string_view line) {
  MakeOwned(s);
  std::string folded = code_page_.FoldName(key), scratch;
  const char* hit_begin = nullptr;
  const char* hit_end = nullptr;
  WalkLines(s.lines_, s.lines_len_, false, [&](std::string_view l, const char* b, const char* e) {
    if (KeyMatches(l, key, folded, code_page_, scratch)) { hit_begin = b; hit_end = e; }
  });
  std::size_t entry = VarintSize(line.size()) + line.size();
  std::size_t at = hit_begin ? static_cast<std::size_t>(hit_begin - s.lines_) : s.lines_len_;
  std::size_t old = hit_begin ? static_cast<std::size_t>(hit_end - hit_begin) : 0;
  std::size_t used = s.name_len_ + s.lines_len_;
  std::size_t need = used - old + entry;
  char* block = const_cast<char*>(s.name_);
  if (need > s.capacity_) {
    std::size_t cap = need + need / 2 + 32;
    void* grown = std::realloc(block, cap);
    if (!grown) throw std::bad_alloc();
    block = static_cast<char*>(grown);
    s.capacity_ = cap;
  }
  char* lines = block + s.name_len_;
  std::memmove(lines + at + entry, lines + at + old, s.lines_len_ - at - old);
  PutVarint(lines + at, line.size());
  std::memcpy(lines + at + VarintSize(line.size()), line.data(), line.size());
  s.name_ = block;
  s.lines_ = lines;
  s.lines_len_ = s.lines_len_ - old + entry;
}

// A new last section holding one line. Everything that can fail comes
// before the section joins the document.
void TIniDocument::AppendOwnedSection(std::string_view name, std::string_view line) {
  if (indexed_ && (index_used_ + 1) * 10 > index_.size() * 7) IndexGrow();
  std::size_t cap = name.size() + VarintSize(line.size()) + line.size();
  std::unique_ptr<char, decltype(&std::free)> block(AllocBlock(cap), &std::free);
  std::memcpy(block.get(), name.data(), name.size());
  char* p = PutVarint(block.get() + name.size(), line.size());
  std::memcpy(p, line.data(), line.size());
  if (free_.empty()) {
    slots_.emplace_back();
    free_.push_back(static_cast<std::uint32_t>(slots_.size() - 1));
  }
  std::uint32_t id = AppendSection(block.release(), name.size(), false);
  TIniSection& s = slots_[id];
  s.lines_len_ = cap - name.size();
  s.capacity_ = cap;
  if (indexed_) IndexPush(id);
}

// ---- the folded-name index ----------------------------------------------

std::uint32_t TIniDocument::HashOf(std::string_view folded) const {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : folded) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  auto v = static_cast<std::uint32_t>(h ^ (h >> 32));
  return v;
}

// The index slot of the name whose folded form is `folded`, or kNone.
std::uint32_t TIniDocument::IndexSlot(std::string_view folded, std::uint32_t hash) const {
  std::size_t mask = index_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = index_[i];
    if (slot.id == kEmpty) return kNone;
    if (slot.id == kTomb || slot.hash != hash) continue;
    const TIniSection& s = slots_[slot.id];
    if (s.name_len_ != folded.size()) continue;
    fold_b_.assign(s.name_, s.name_len_);
    code_page_.UpperInPlace(fold_b_.data(), fold_b_.size());
    if (fold_b_ == folded) return static_cast<std::uint32_t>(i);
  }
}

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

void TIniDocument::IndexRemoveTop(std::uint32_t id) const {
  const TIniSection& s = slots_[id];
  fold_a_.assign(s.name_, s.name_len_);
  code_page_.UpperInPlace(fold_a_.data(), fold_a_.size());
  std::uint32_t at = IndexSlot(fold_a_, HashOf(fold_a_));
  if (at == kNone) return;
  index_[at].id = s.prev_same_ != kNone ? s.prev_same_ : kTomb;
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
  std::string folded = code_page.FoldName(key), scratch;
  std::optional<std::string_view> hit;
  WalkLines(section.lines_, section.lines_len_, section.loaded_,
            [&](std::string_view line, const char*, const char*) {
              if (KeyMatches(line, key, folded, code_page, scratch)) hit = line;
            });
  return hit;
}

namespace {
// The value that ReadValue finds, without copying it.
std::optional<std::string_view> FindValue(const TIniDocument& doc, std::string_view section,
                                          std::string_view key) {
  const TIniSection* s = doc.FindSection(section);
  if (!s) return std::nullopt;
  auto line = TIniDocument::FindKey(*s, key, doc.code_page());
  if (!line) return std::nullopt;
  return line->substr(key.size() + 1);
}
}  // namespace

std::string ReadValue(const TIniDocument& doc, std::string_view section, std::string_view key,
                      std::string_view default_value) {
  auto value = FindValue(doc, section, key);
  return std::string(value ? *value : default_value);
}

std::int32_t ReadNumber(const TIniDocument& doc, std::string_view section, std::string_view key,
                        std::int32_t default_value) {
  auto value = FindValue(doc, section, key);
  if (!value) return default_value;
  return ParseNumber(*value).value_or(default_value);
}

void WriteValue(TIniDocument& doc, std::string_view section, std::string_view key, std::string_view value) {
  std::string line;
  line.reserve(key.size() + 1 + value.size());
  line.append(key).append(1, '=').append(value);

  std::uint32_t id = doc.FindId(section);
  if (id == TIniDocument::kNone) doc.AppendOwnedSection(section, line);
  else doc.SetLine(doc.slots_[id], key, line);
}

void WriteNumber(TIniDocument& doc, std::string_view section, std::string_view key, std::int32_t value) {
  WriteValue(doc, section, key, FormatNumber(value));
}

void RemoveSection(TIniDocument& doc, std::string_view section) {
  std::uint32_t id = doc.FindId(section);
  if (id == TIniDocument::kNone) return;
  doc.IndexRemoveTop(id);
  doc.Unlink(id);
}

}  // namespace linkfix
