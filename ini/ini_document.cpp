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

std::string_view TIniDocument::Keep(std::string_view s) {
  const auto at = reinterpret_cast<std::uintptr_t>(s.data()), base = reinterpret_cast<std::uintptr_t>(text_.data());
  if (!s.empty() && at >= base && at - base <= text_.size() && s.size() <= text_.size() - (at - base)) return s;
  return arena_.Copy(s);
}

std::string_view TIniDocument::KeepKey(std::string_view key) {
  for (std::string_view kept : kept_keys_)
    if (kept.size() == key.size() && kept == key) return kept;
  const std::string_view kept = Keep(key);
  kept_keys_[next_kept_key_++ % std::size(kept_keys_)] = kept;
  return kept;
}

internal::TOwnedLine TIniDocument::KeyLine(std::string_view key_text, std::string_view value) {
  const std::size_t eq = key_text.find(internal::kKeySeparator);
  if (eq == std::string_view::npos) return internal::TOwnedLine{KeepKey(key_text), Keep(value)};
  // A key text that holds the separator: the line splits at its first one.
  std::string rest(key_text.substr(eq + 1));
  rest.append(1, internal::kKeySeparator).append(value);
  return internal::TOwnedLine{Keep(key_text.substr(0, eq)), arena_.Copy(rest)};
}

// Gives a section whose lines are in the loaded bytes owned lines, which can
// be replaced and added to: spans of the same bytes, with room for one more.
// Its name stays where it is.
void TIniDocument::MakeOwned(std::size_t id) {
  const TBody body = Body(id);
  if (body == TBody::kOwned) return;
  // A link's number texts are made here: kept in the arena.
  const bool link = body == TBody::kLink;
  std::size_t count = 0;
  ForEachLine(id, [&](const TLine&) { ++count; });
  if (owned_.size() > kMaxAt || count >= kMaxLines) throw std::bad_alloc();
  internal::RoomForOne(owned_);
  internal::TOwnedLine* const lines = TakeLines(count + 1);
  std::size_t i = 0;
  ForEachLine(id, [&](const TLine& l) {
    if (link) lines[i++] = internal::TOwnedLine{KeepKey(l.name), Keep(l.value)};
    else lines[i++] = l.keyed ? internal::TOwnedLine{l.name, l.value} : internal::TOwnedLine{l.name, {}};
  });
  owned_.push_back(TOwned{lines, static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(count + 1)});
  if (id < loaded_) {
    loaded(id).owned = true;
    loaded(id).at = static_cast<std::uint32_t>(owned_.size() - 1) & kMaxAt;
  } else {
    added(id).body = static_cast<std::uint8_t>(TBody::kOwned) & 3u;
    added(id).other.at = static_cast<std::uint32_t>(owned_.size() - 1);
  }
}

// Replaces the last line whose key matches `key` by key "=" value, or
// appends that line.
void TIniDocument::SetLine(std::size_t id, std::string_view key, std::string_view value) {
  MakeOwned(id);
  TOwned& o = owned_[At(id)];
  const internal::TOwnedLine line = KeyLine(key, value);
  const std::string folded = cp_.FoldName(key);
  std::size_t hit = o.count;
  for (std::size_t i = 0; i < o.count; ++i) {
    const internal::TOwnedLine& l = o.lines[i];
    if (l.keyed() && Match(TLine{l.key, l.value, true}, key, folded, cp_)) hit = i;
  }
  if (hit < o.count) {
    o.lines[hit] = line;
    return;
  }
  if (o.count == o.room) {
    // Lines in the arena never move: a table twice as large, the old one left.
    const std::size_t room = o.room < 2 ? 4 : std::min(2 * std::size_t{o.room}, kMaxLines);
    if (room == o.room) throw std::bad_alloc();
    internal::TOwnedLine* const lines = TakeLines(room);
    std::copy(o.lines, o.lines + o.count, lines);
    o.lines = lines;
    o.room = static_cast<std::uint32_t>(room);
  }
  o.lines[o.count++] = line;
}

// Everything a new section named `name` needs but its lines, so that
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

void TIniDocument::MarkFar(std::size_t offset) {
  while ((std::uint64_t{offset} >> offset_bits_) > far_.size()) {
    internal::RoomForOne(far_);
    far_.push_back(static_cast<std::uint32_t>(rec_count_));
  }
  near_ = far_[0];
}

TIniDocument::TAddedRec& TIniDocument::PushAdded(std::string_view name, TBody body) {
  RoomForAppend(name);
  TAddedRec r{};
  r.body = static_cast<std::uint8_t>(body) & 3u;
  if (name.size() <= kInlineName) {
    r.name_len = static_cast<std::uint8_t>(name.size()) & 15u;
    internal::CopyBytes(r.name, name);
  } else {
    r.name_len = kFarName;
    const char* const far = arena_.Copy(name).data();
    r.other.name_len = static_cast<std::uint32_t>(name.size());
    std::memcpy(r.other.far_name, &far, sizeof far);
  }
  TAddedRec& at = added_recs_.Push();
  at = r;
  ++rec_count_;
  ++live_;
  if (indexed_) IndexPush(rec_count_ - 1);
  return at;
}

TSectionId TIniDocument::AppendOwned(std::string_view name, internal::TOwnedLine* lines, std::size_t count) {
  if (owned_.size() > kMaxAt || count > kMaxLines) throw std::bad_alloc();
  internal::RoomForOne(owned_);
  RoomForAppend(name);
  owned_.push_back(TOwned{lines, static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(count)});
  PushAdded(name, TBody::kOwned).other.at = static_cast<std::uint32_t>(owned_.size() - 1) & kMaxAt;
  return static_cast<TSectionId>(rec_count_ - 1);
}

// A line given whole reads as the load would split it: at its first "=",
// nothing trimmed.
TSectionId TIniDocument::Append(std::string_view name, std::span<const std::string_view> lines) {
  internal::TOwnedLine* const owned = TakeLines(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t eq = lines[i].find(internal::kKeySeparator);
    owned[i] = eq == std::string_view::npos
                   ? internal::TOwnedLine{Keep(lines[i]), {}}
                   : internal::TOwnedLine{Keep(lines[i].substr(0, eq)), Keep(lines[i].substr(eq + 1))};
  }
  return AppendOwned(name, owned, lines.size());
}

TSectionId TIniDocument::AppendKeyLines(std::string_view name, std::span<const TKeyLine> lines) {
  internal::TOwnedLine* const owned = TakeLines(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) owned[i] = KeyLine(lines[i].key, lines[i].value);
  return AppendOwned(name, owned, lines.size());
}

TSectionId TIniDocument::PushLink(std::string_view name, const std::int32_t (&numbers)[3], std::string_view point) {
  const auto at = reinterpret_cast<std::uintptr_t>(point.data()), base = reinterpret_cast<std::uintptr_t>(text_.data());
  const std::size_t offset = point.empty() ? 0 : at - base;
  const bool in_text = point.empty() || (at >= base && offset <= text_.size() && point.size() <= text_.size() - offset);
  if (name.size() > kInlineName || !in_text || Low(offset) != offset || point.size() > 0xFFFFFFFFu) {
    // Too long a name, or a Point the record cannot name: its four lines,
    // as AppendSection makes them.
    char texts[3][kFormattedNumberMax];
    TKeyLine lines[4];
    for (std::size_t i = 0; i < 3; ++i) lines[i] = {kLinkLineKeys[i], {texts[i], FormatNumber(numbers[i], texts[i])}};
    lines[3] = {kLinkLineKeys[3], point};
    return AppendKeyLines(name, lines);
  }
  TAddedRec& r = PushAdded(name, TBody::kLink);
  r.link = internal::TLink{{numbers[0], numbers[1], numbers[2]}, Low(offset), static_cast<std::uint32_t>(point.size())};
  return static_cast<TSectionId>(rec_count_ - 1);
}

TSectionId TIniDocument::AppendLink(std::string_view name, const std::int32_t (&numbers)[3], std::string_view point) {
  return PushLink(name, numbers, point);
}

const std::string_view* TIniDocument::LinkNumbers(std::size_t id) const {
  auto [it, made] = link_numbers_.try_emplace(id);
  if (made) {
    const internal::TLink& link = added(id).link;
    for (std::size_t i = 0; i < 3; ++i)
      it->second.texts[i] = {it->second.bytes[i], FormatNumber(link.numbers[i], it->second.bytes[i])};
  }
  return it->second.texts;
}

// A new last section over the same body as section id, which goes: a new
// name, nothing of its lines copied.
TSectionId TIniDocument::Move(std::size_t id, std::string_view name) {
  if (Body(id) == TBody::kLink) {
    const internal::TLink link = added(id).link;
    const TSectionId moved = PushLink(name, link.numbers, Point(link));
    Unlist(id);
    return moved;
  }
  // A moved record names the loaded section whose lines it has; one too far
  // in for that gets owned lines first.
  if (Body(id) == TBody::kLoaded && id > kMaxAt) MakeOwned(id);
  const TBody body = Body(id);
  const bool saved = body == TBody::kLoaded ? SavedForm(id) : false;
  const std::size_t at = body == TBody::kLoaded ? id : At(id);
  TAddedRec& r = PushAdded(name, body == TBody::kLoaded ? TBody::kMoved : body);
  r.other.at = static_cast<std::uint32_t>(at) & kMaxAt;
  r.saved_lines = (body == TBody::kMoved ? added(id).saved_lines : saved) & 1u;
  Unlist(id);
  return static_cast<TSectionId>(rec_count_ - 1);
}

// Takes a section out of the document; its bytes stay.
void TIniDocument::Unlist(std::size_t id) {
  if (indexed_) IndexRemove(id);
  SetRemoved(id);
  --live_;
}

void TIniDocument::Remove(std::size_t id) { Unlist(id); }

// ---- the operations ---------------------------------------------------------

void TIniDocumentRelease::operator()(TIniDocument* doc) const noexcept { delete doc; }

const TCodePage& DocumentCodePage(const TIniDocument& doc) { return doc.cp(); }

TSectionId FirstSection(const TIniDocument& doc) {
  const std::size_t id = doc.NextLive(0);
  return id < doc.rec_count() ? static_cast<TSectionId>(id) : kNoSection;
}

TSectionId NextSection(const TIniDocument& doc, TSectionId section) {
  const std::size_t id = doc.NextLive(std::size_t{section} + 1);
  return id < doc.rec_count() ? static_cast<TSectionId>(id) : kNoSection;
}

std::string_view SectionName(const TIniDocument& doc, TSectionId section) { return doc.Name(section); }

std::size_t NextNamedSections(const TIniDocument& doc, std::size_t& from, std::span<TNamedSection> out,
                              std::size_t length) {
  return doc.NamedSections(from, out.data(), out.size(), length);
}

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
    words_.push_back(key.size() <= 8 ? TCodePage::ShortWord(key.data(), key.size()) : 0);
    folded_words_.push_back(key.size() <= 8 ? TCodePage::ShortWord(folded_.back().data(), key.size()) : 0);
    for (std::size_t k = 0; k + 1 < folded_.size(); ++k) distinct_ = distinct_ && folded_[k] != folded_.back();
    plain_ = plain_ && key.find(internal::kKeySeparator) == std::string_view::npos &&
             !(doc.cp().IsDoubleByte() && !key.empty() && doc.cp().IsLeadByte(static_cast<unsigned char>(key.back())));
  }
}

namespace {

// FindValues' common case: lines in the saved form that are the keys, once
// each, in order and as spelled, and nothing else. Read from the saved text
// itself, a line a key: its name compared, then its end found. False (the
// values then say nothing) where the lines are anything else.
bool ReadsAsTheKeys(std::string_view saved, std::span<const std::string> keys,
                    std::span<std::optional<std::string_view>> values) {
  const char* p = saved.data();
  const char* const end = p + saved.size();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    if (static_cast<std::size_t>(end - p) <= key.size() || !TCodePage::SameBytes(std::string_view(p, key.size()), key) ||
        p[key.size()] != internal::kKeySeparator)
      return false;
    const char* const value = p + key.size() + 1;
    const auto* cr = static_cast<const char*>(std::memchr(value, '\r', static_cast<std::size_t>(end - value)));
    if (cr == nullptr) return false;
    if (i < values.size()) values[i] = std::string_view(value, static_cast<std::size_t>(cr - value));
    p = cr + 2;
  }
  return end - p == 2;  // the empty line alone
}

}  // namespace

bool FindValues(const TIniDocument& doc, TSectionId section, const TKeySet& keys,
                std::span<std::optional<std::string_view>> values) {
  for (auto& v : values) v.reset();
  if (section == kNoSection) return false;
  if (keys.distinct_ && keys.plain_) {
    if (const std::optional<std::string_view> saved = doc.SavedLines(section)) {
      if (ReadsAsTheKeys(*saved, keys.keys_, values)) return true;
      for (auto& v : values) v.reset();
    }
  }
  const TCodePage& cp = doc.cp();
  const std::size_t n = keys.size() < values.size() ? keys.size() : values.size();
  std::size_t order = 0;  // lines met in the keys' order: the first `order` keys, in any letter case
  bool only = true;
  // The keys' parts as locals: the stores into `values` would otherwise
  // have them read again from the key set at every line.
  const std::string* const key_texts = keys.keys_.data();
  const std::string* const folded = keys.folded_.data();
  const std::uint64_t* const words = keys.words_.data();
  const std::uint64_t* const folded_words = keys.folded_words_.data();
  const bool distinct = keys.distinct_, double_byte = cp.IsDoubleByte();
  std::optional<std::string_view>* const out = values.data();
  // Inlined into each of the walk's roads: a call a line costs as much as
  // the line's compare.
  doc.ForEachLine(section, [&](const TLine& l) __attribute__((always_inline)) {
    if (!l.keyed) {
      only = false;
      return;
    }
    // A name that ends in a lead byte may end its key elsewhere: the
    // general rule. Any other name is the key name itself.
    if (double_byte && !l.name.empty() && cp.IsLeadByte(static_cast<unsigned char>(l.name.back()))) {
      only = false;
      for (std::size_t i = 0; i < n; ++i)
        if (auto v = TIniDocument::Match(l, key_texts[i], folded[i], cp)) out[i] = v;
      return;
    }
    // The next key is that key and no other, where the keys differ once
    // folded: lines in the keys' order, spelled as given or not, cost one
    // comparison each.
    // A name spelled as the key needs no folding.
    if (distinct && order < n && l.name.size() == key_texts[order].size()) {
      bool spelled, same;
      if (const std::size_t size = l.name.size(); size <= 8) {
        // One word of the name, against the key's two.
        const std::uint64_t w = TCodePage::ShortWord(l.name.data(), size);
        spelled = w == words[order];
        same = spelled || ((w & TCodePage::kHigh) == 0 ? TCodePage::FoldAscii(w) == folded_words[order]
                                                       : cp.FoldedEquals(l.name, folded[order]));
      } else {
        spelled = TCodePage::SameBytes(l.name, key_texts[order]);
        same = spelled || cp.FoldedEquals(l.name, folded[order]);
      }
      if (same) {
        only = only && spelled;
        out[order++] = l.value;
        return;
      }
    }
    only = false;
    for (std::size_t i = 0; i < n; ++i)
      if (cp.FoldedEquals(l.name, folded[i])) out[i] = l.value;
  });
  return only && order == keys.size() && doc.SavedLines(section).has_value();
}

bool HoldsOnlyKeys(const TIniDocument& doc, TSectionId section, const TKeySet& keys) {
  std::vector<std::optional<std::string_view>> values(keys.size());
  return FindValues(doc, section, keys, values);
}

std::int32_t ReadNumber(const TIniDocument& doc, TSectionId section, std::string_view key,
                        std::int32_t default_value) {
  auto value = FindValue(doc, section, key);
  if (!value) return default_value;
  return ParseNumber(*value).value_or(default_value);
}

void WriteValue(TIniDocument& doc, TSectionId section, std::string_view key, std::string_view value) {
  doc.SetLine(section, key, value);
}

void RemoveSection(TIniDocument& doc, TSectionId section) { doc.Remove(section); }

TSectionId AppendSection(TIniDocument& doc, std::string_view name, std::initializer_list<std::string_view> lines) {
  return doc.Append(name, std::span<const std::string_view>(lines.begin(), lines.size()));
}

TSectionId AppendSection(TIniDocument& doc, std::string_view name, std::span<const TKeyLine> lines) {
  return doc.AppendKeyLines(name, lines);
}

TSectionId AppendLink(TIniDocument& doc, std::string_view name, std::int32_t main, std::int32_t origin,
                      std::int32_t final, std::string_view point) {
  const std::int32_t numbers[3] = {main, origin, final};
  return doc.AppendLink(name, numbers, point);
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
  if (id == kNoSection) {
    const TKeyLine line{key, value};
    doc.AppendKeyLines(section, std::span<const TKeyLine>(&line, 1));
  } else {
    doc.SetLine(id, key, value);
  }
}

void WriteNumber(TIniDocument& doc, std::string_view section, std::string_view key, std::int32_t value) {
  WriteValue(doc, section, key, FormatNumber(value));
}

void RemoveSection(TIniDocument& doc, std::string_view section) {
  TSectionId id = doc.Find(section);
  if (id != kNoSection) doc.Remove(id);
}

}  // namespace linkfix
