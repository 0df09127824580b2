// Lookups and edits.
#include "ini/ini_document.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ini/ini_store.h"

namespace linkfix {
namespace {

using internal::TLine;

constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
constexpr std::uint32_t kTomb = 0xFFFFFFFEu;

std::uint32_t HashOf(std::string_view folded) {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : folded) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

// A stored line is name "=" value, split at its first "=". Its separator is
// that "=" unless a stray lead byte ends the name; then the general rule is
// applied to the whole line.
std::optional<std::string_view> TIniDocument::Match(const TLine& line, std::string_view key,
                                                    std::string_view folded_key, const TCodePage& cp) {
  if (!line.keyed) return std::nullopt;
  std::string_view name = line.name;
  bool plain = true;
  if (cp.IsDoubleByte()) {
    std::size_t run = 0;
    while (run < name.size() && cp.IsLeadByte(static_cast<unsigned char>(name[name.size() - 1 - run]))) ++run;
    plain = run % 2 == 0;
  }
  if (plain) {
    if (!cp.FoldedEquals(name, folded_key)) return std::nullopt;
    return line.value;
  }
  std::string whole;
  whole.reserve(name.size() + 1 + line.value.size());
  whole.append(name).append(1, internal::kKeySeparator).append(line.value);
  std::size_t sep = cp.FindSeparator(whole);
  if (sep != key.size() || !cp.FoldedEquals(std::string_view(whole).substr(0, sep), folded_key)) return std::nullopt;
  return line.value.substr(sep - name.size());
}

// ---- the folded-name index ----------------------------------------------

std::uint32_t TIniDocument::IndexSlot(std::string_view folded, std::uint32_t hash) const {
  std::size_t mask = index_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = index_[i];
    if (slot.id == kEmpty) return kEmpty;
    if (slot.id == kTomb || slot.hash != hash) continue;
    if (cp_.FoldedEquals(Name(slot.id), folded)) return static_cast<std::uint32_t>(i);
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

// Makes section id the one its name finds (it is the last of its name).
void TIniDocument::IndexPush(std::size_t id) const {
  if ((index_used_ + 1) * 10 > index_.size() * 7) IndexGrow();
  if (prev_same_.size() <= id) prev_same_.resize(rec_count_ > id ? rec_count_ : id + 1, kEmpty);
  fold_.assign(Name(id));
  cp_.UpperInPlace(fold_.data(), fold_.size());
  std::uint32_t hash = HashOf(fold_);
  std::uint32_t at = IndexSlot(fold_, hash);
  if (at != kEmpty) {
    prev_same_[id] = index_[at].id;
    index_[at].id = static_cast<std::uint32_t>(id);
    return;
  }
  prev_same_[id] = kEmpty;
  std::size_t mask = index_.size() - 1;
  std::size_t i = hash & mask;
  while (index_[i].id < kTomb) i = (i + 1) & mask;
  if (index_[i].id == kEmpty) ++index_used_;
  index_[i] = Slot{static_cast<std::uint32_t>(id), hash};
}

// Takes section id out of its name's chain; an earlier section of the same
// name becomes the one found.
void TIniDocument::IndexRemove(std::size_t id) const {
  fold_.assign(Name(id));
  cp_.UpperInPlace(fold_.data(), fold_.size());
  std::uint32_t at = IndexSlot(fold_, HashOf(fold_));
  if (at == kEmpty) return;
  if (index_[at].id == id) {
    index_[at].id = prev_same_[id] != kEmpty ? prev_same_[id] : kTomb;
    return;
  }
  for (std::uint32_t later = index_[at].id; later != kEmpty; later = prev_same_[later]) {
    if (prev_same_[later] == id) {
      prev_same_[later] = prev_same_[id];
      return;
    }
  }
}

void TIniDocument::IndexBuild() const {
  index_used_ = 0;
  std::size_t cap = 16;
  while (cap < live_ * 2) cap *= 2;
  index_.assign(cap, Slot{kEmpty, 0});
  prev_same_.assign(rec_count_, kEmpty);
  for (std::size_t id = 0; id < rec_count_; ++id)
    if (Live(id)) IndexPush(id);
  indexed_ = true;
}

TSectionId TIniDocument::Find(std::string_view name) const {
  if (!indexed_) IndexBuild();
  fold_.assign(name);
  cp_.UpperInPlace(fold_.data(), fold_.size());
  std::uint32_t at = IndexSlot(fold_, HashOf(fold_));
  return at == kEmpty ? kNoSection : index_[at].id;
}

// ---- storage --------------------------------------------------------------

// Gives a section whose lines are in the loaded bytes its own copy of them,
// which can be replaced and added to. Its name stays where it is.
void TIniDocument::MakeOwned(std::size_t id) {
  TRec& r = rec(id);
  TForm owning;
  switch (r.form) {
    case TForm::kWritten:
    case TForm::kAppended:
      return;
    case TForm::kLoaded:
      owning = TForm::kWritten;
      break;
    case TForm::kMoved:
      owning = TForm::kAppended;
      break;
  }
  std::size_t need = 0;
  ForEachLine(id, [&](const TLine& l) {
    const internal::TStoredLine stored = Stored(l.name, l.value, l.keyed);
    KeepViewed(stored);
    need += internal::EntrySize(stored);
  });
  RoomForOwned();
  char* const at = arena_.Take(need);
  char* p = at;
  ForEachLine(id, [&](const TLine& l) { p = internal::PutEntry(p, Stored(l.name, l.value, l.keyed)); });
  r.slot = static_cast<std::uint32_t>(owned_.Push(TOwned{at, need})) & kMaxSlot;
  r.form = owning;
  r.clean = false;
  r.exact = false;
}

// Replaces the last line whose key matches `key` by key_text "=" value, or
// appends that line.
void TIniDocument::SetLine(std::size_t id, std::string_view key, std::string_view key_text, std::string_view value) {
  MakeOwned(id);
  TOwned& owned = Owned(rec(id));
  TOwned o = owned;
  // What the caller passes may be a view of this very block, which moves
  // below: copy it first.
  auto inside = [&](std::string_view v) { return !v.empty() && v.data() >= o.at && v.data() < o.at + o.len; };
  std::string kept;
  if (inside(value) || inside(key_text)) {
    kept.append(key_text).append(value);
    key_text = std::string_view(kept).substr(0, key_text.size());
    value = std::string_view(kept).substr(key_text.size());
  }
  std::string folded = cp_.FoldName(key);
  std::size_t hit_begin = o.len, hit_end = o.len;
  internal::WalkOwnedLines(o.at, o.len, text_.data(), [&](const TLine& l, const char* b, const char* e) {
    if (Match(l, key, folded, cp_)) {
      hit_begin = static_cast<std::size_t>(b - o.at);
      hit_end = static_cast<std::size_t>(e - o.at);
    }
  });
  const internal::TStoredLine line = Stored(key_text, value, true);
  KeepViewed(line);
  const std::size_t entry = internal::EntrySize(line);
  const std::size_t new_len = o.len - (hit_end - hit_begin) + entry;
  const std::size_t tail = o.len - hit_end;
  char* block = o.at;
  if (new_len <= o.len || arena_.Resize(o.at, o.len, new_len)) {
    std::memmove(block + hit_begin + entry, block + hit_end, tail);
  } else {
    // The block cannot grow where it is: a new one, put together in place.
    block = arena_.Take(new_len);
    std::memcpy(block, o.at, hit_begin);
    std::memcpy(block + hit_begin + entry, o.at + hit_end, tail);
  }
  internal::PutEntry(block + hit_begin, line);
  if (new_len < o.len) arena_.Resize(o.at, o.len, new_len);
  owned = TOwned{block, new_len};
}

TSectionId TIniDocument::Append(std::string_view name, std::initializer_list<std::string_view> lines) {
  return AppendLines(name, std::span<const std::string_view>(lines.begin(), lines.size()));
}

// Everything a new section named `name` needs but its bytes, so that
// nothing can fail once it joins the document.
void TIniDocument::RoomForAppend(std::string_view name) {
  if (name.size() > 0xFFFFFFFFu) throw std::bad_alloc();
  if (indexed_) {
    if ((index_used_ + 1) * 10 > index_.size() * 7) IndexGrow();
    if (prev_same_.capacity() <= rec_count_) prev_same_.reserve(2 * (rec_count_ + 1));
    fold_.reserve(name.size());
  }
  RoomForRec();
}

// Adds loaded bytes [begin, end) to views_, joined with those they meet.
// The one step that can fail (a new entry) comes before any entry changes.
void TIniDocument::AddView(std::size_t begin, std::size_t end) {
  auto first = views_.upper_bound(begin);
  if (first != views_.begin() && std::prev(first)->second >= begin) --first;
  auto last = first;
  for (; last != views_.end() && last->first <= end; ++last) {
    begin = std::min(begin, last->first);
    end = std::max(end, last->second);
  }
  if (first != last && first->first == begin) {
    first->second = end;
    views_.erase(std::next(first), last);
    return;
  }
  views_.emplace_hint(first, begin, end);
  views_.erase(first, last);
}

// The arena never moves what it holds, so names and lines may come from it.
template <class F>
TSectionId TIniDocument::AppendOwned(std::string_view name, std::size_t need, F&& put) {
  RoomForAppend(name);
  RoomForOwned();
  // One block: the name, then the lines.
  char* const block = arena_.Take(name.size() + need);
  char* const at = internal::CopyBytes(block, name);
  put(at);
  const std::size_t slot = owned_.Push(TOwned{at, need});
  TSectionId id = PushRec(ArenaRec(block, static_cast<std::uint32_t>(name.size()), TForm::kAppended, slot));
  if (indexed_) IndexPush(id);
  return id;
}

TSectionId TIniDocument::AppendLines(std::string_view name, std::span<const std::string_view> lines) {
  std::size_t need = 0;
  for (std::string_view line : lines) need += internal::EntrySize(Stored(line, {}, false));
  return AppendOwned(name, need, [&](char* p) {
    for (std::string_view line : lines) p = internal::PutEntry(p, Stored(line, {}, false));
  });
}

TSectionId TIniDocument::AppendKeyLines(std::string_view name, std::span<const TKeyLine> lines) {
  std::size_t need = 0;
  for (const TKeyLine& l : lines) {
    const internal::TStoredLine stored = Stored(l.key, l.value, true);
    KeepViewed(stored);
    need += internal::EntrySize(stored);
  }
  return AppendOwned(name, need, [&](char* p) {
    for (const TKeyLine& l : lines) p = internal::PutEntry(p, Stored(l.key, l.value, true));
  });
}

TSectionId TIniDocument::AppendKeyLine(std::string_view name, std::string_view key, std::string_view value) {
  const TKeyLine line{key, value};
  return AppendKeyLines(name, std::span<const TKeyLine>(&line, 1));
}

// A new last section holding the lines of section id, which goes. Lines
// still in the loaded bytes stay there: the new section is told where they
// are, and they are not counted among the bytes no section needs.
TSectionId TIniDocument::Move(std::size_t id, std::string_view name) {
  const TRec& from = rec(id);
  // A moved record names the loaded section whose lines it has in its slot;
  // one too far in for that gets its own copy of its lines first.
  if (from.form == TForm::kLoaded && id > kMaxSlot) MakeOwned(id);
  std::size_t loaded = 0;  // the loaded section whose lines these are
  switch (from.form) {
    case TForm::kWritten:
    case TForm::kAppended: {
      // Entries in the arena, which never moves them, copied as they are:
      // a view stays a view of the same bytes.
      const TOwned o = Owned(from);
      TSectionId moved = AppendOwned(name, o.len, [&](char* p) { internal::CopyBytes(p, {o.at, o.len}); });
      Unlist(id);
      return moved;
    }
    case TForm::kLoaded:
      loaded = id;
      break;
    case TForm::kMoved:
      loaded = from.slot;
      break;
  }
  RoomForAppend(name);
  char* const block = arena_.Take(name.size());
  internal::CopyBytes(block, name);
  TRec r = ArenaRec(block, static_cast<std::uint32_t>(name.size()), TForm::kMoved, loaded);
  r.clean = from.clean;
  TSectionId moved = PushRec(r);
  if (indexed_) IndexPush(moved);
  Unlist(id);
  return moved;
}

// Takes a section out of the document; its bytes stay.
void TIniDocument::Unlist(std::size_t id) {
  if (indexed_) IndexRemove(id);
  rec(id).removed = true;
  --live_;
}

void TIniDocument::Remove(std::size_t id) {
  Unlist(id);
  // A loaded section's bytes, from its header to the next one, are read by
  // no section now (a moved section's source is unlisted, never removed),
  // but for the values owned lines show where they are; what becomes of
  // their memory is the file's to decide.
  if (id >= loaded_ || !file_) return;
  std::size_t at = Bracket(id);
  const std::size_t end = BodyEnd(id);
  auto view = views_.upper_bound(at);
  if (view != views_.begin() && std::prev(view)->second > at) at = std::prev(view)->second;
  for (; view != views_.end() && view->first < end; ++view) {
    if (view->first > at) file_->Unneeded(at, view->first);
    at = std::max(at, view->second);
  }
  if (at < end) file_->Unneeded(at, end);
}

// ---- the operations ---------------------------------------------------------

void TIniDocumentRelease::operator()(TIniDocument* doc) const noexcept { delete doc; }

const TCodePage& DocumentCodePage(const TIniDocument& doc) { return doc.cp(); }

TSectionId FirstSection(const TIniDocument& doc) {
  for (std::size_t id = 0; id < doc.rec_count(); ++id)
    if (doc.Live(id)) return static_cast<TSectionId>(id);
  return kNoSection;
}

TSectionId NextSection(const TIniDocument& doc, TSectionId section) {
  for (std::size_t id = std::size_t{section} + 1; id < doc.rec_count(); ++id)
    if (doc.Live(id)) return static_cast<TSectionId>(id);
  return kNoSection;
}

std::string_view SectionName(const TIniDocument& doc, TSectionId section) { return doc.Name(section); }

std::optional<std::string_view> FindValue(const TIniDocument& doc, TSectionId section, std::string_view key) {
  if (section == kNoSection) return std::nullopt;
  std::string folded = doc.cp().FoldName(key);
  std::optional<std::string_view> hit;
  doc.ForEachLine(section, [&](const TLine& l) {
    if (auto v = TIniDocument::Match(l, key, folded, doc.cp())) hit = v;
  });
  return hit;
}

TKeySet::TKeySet(const TIniDocument& doc, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    keys_.emplace_back(key);
    folded_.push_back(doc.cp().FoldName(key));
  }
  noted_ = std::equal(keys_.begin(), keys_.end(), doc.noted_keys().begin(), doc.noted_keys().end());
}

void FindValues(const TIniDocument& doc, TSectionId section, const TKeySet& keys,
                std::span<std::optional<std::string_view>> values) {
  for (auto& v : values) v.reset();
  if (section == kNoSection) return;
  const TCodePage& cp = doc.cp();
  const std::size_t n = keys.size() < values.size() ? keys.size() : values.size();
  if (keys.noted_ && doc.Noted(section, values.first(n))) return;
  doc.ForEachLine(section, [&](const TLine& l) {
    if (!l.keyed) return;
    // A name that ends in a lead byte may end its key elsewhere: the
    // general rule. Any other name is the key name itself.
    if (cp.IsDoubleByte() && !l.name.empty() && cp.IsLeadByte(static_cast<unsigned char>(l.name.back()))) {
      for (std::size_t i = 0; i < n; ++i)
        if (auto v = TIniDocument::Match(l, keys.keys_[i], keys.folded_[i], cp)) values[i] = v;
      return;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (cp.FoldedEquals(l.name, keys.folded_[i])) values[i] = l.value;
  });
}

bool HoldsOnlyKeys(const TIniDocument& doc, TSectionId section, const TKeySet& keys) {
  return section != kNoSection && keys.noted_ && doc.NotedOnly(section);
}

std::int32_t ReadNumber(const TIniDocument& doc, TSectionId section, std::string_view key,
                        std::int32_t default_value) {
  auto value = FindValue(doc, section, key);
  if (!value) return default_value;
  return ParseNumber(*value).value_or(default_value);
}

void WriteValue(TIniDocument& doc, TSectionId section, std::string_view key, std::string_view value) {
  doc.SetLine(section, key, key, value);
}

void RemoveSection(TIniDocument& doc, TSectionId section) { doc.Remove(section); }

TSectionId AppendSection(TIniDocument& doc, std::string_view name, std::initializer_list<std::string_view> lines) {
  return doc.Append(name, lines);
}

TSectionId AppendSection(TIniDocument& doc, std::string_view name, std::span<const TKeyLine> lines) {
  return doc.AppendKeyLines(name, lines);
}

TSectionId MoveSection(TIniDocument& doc, TSectionId section, std::string_view name) {
  return doc.Move(section, name);
}

std::string ReadValue(const TIniDocument& doc, std::string_view section, std::string_view key,
                      std::string_view default_value) {
  auto value = FindValue(doc, doc.Find(section), key);
  return std::string(value ? *value : default_value);
}

std::int32_t ReadNumber(const TIniDocument& doc, std::string_view section, std::string_view key,
                        std::int32_t default_value) {
  return ReadNumber(doc, doc.Find(section), key, default_value);
}

void WriteValue(TIniDocument& doc, std::string_view section, std::string_view key, std::string_view value) {
  TSectionId id = doc.Find(section);
  if (id == kNoSection) doc.AppendKeyLine(section, key, value);
  else doc.SetLine(id, key, key, value);
}

void WriteNumber(TIniDocument& doc, std::string_view section, std::string_view key, std::int32_t value) {
  WriteValue(doc, section, key, FormatNumber(value));
}

void RemoveSection(TIniDocument& doc, std::string_view section) {
  TSectionId id = doc.Find(section);
  if (id != kNoSection) doc.Remove(id);
}

}  // namespace linkfix
