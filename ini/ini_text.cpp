// The text form: finding the sections in the loaded bytes, and writing the
// document back in the fixed layout.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

#include "ini/file_io.h"
#include "ini/ini_document.h"
#include "ini/ini_store.h"
#include "ini/save_mark.h"

namespace linkfix {

namespace {

// Collects the saved text and hands it on in large pieces; a piece larger
// than the buffer goes straight through.
class TChunkWriter {
 public:
  // views: pieces of the loaded bytes go to the sink as they stand (after
  // what is collected before them), so that it may tell them by where they
  // are. The buffer is taken at once: nearly every save fills some of it,
  // and asking for it at every piece cost more than the pages a comparison
  // that needs none leaves untouched.
  TChunkWriter(TByteSink& sink, bool views) : sink_(sink), views_(views), buf_(new char[kSize]) {}
  // A piece of the loaded bytes.
  void PutLoaded(const char* p, std::size_t n) {
    if (!views_) return Put(p, n);
    Flush();
    if (n != 0) sink_.Write(p, n);
  }
  void Put(const char* p, std::size_t n) {
    if (n == 0) return;
    if (n > kSize - used_) {
      Flush();
      if (n >= kSize / 2) {
        sink_.Write(p, n);
        return;
      }
    }
    std::memcpy(buf_.get() + used_, p, n);
    used_ += n;
  }
  void Put(std::string_view s) { Put(s.data(), s.size()); }
  void Flush() {
    if (used_) sink_.Write(buf_.get(), used_);
    used_ = 0;
  }

 private:
  static constexpr std::size_t kSize = std::size_t{1} << 18;
  TByteSink& sink_;
  const bool views_;
  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
};

// Compares the text it is given with bytes, piece by piece; throws at the
// first difference so that the rest of the text is never made.
class TCompareSink : public TByteSink {
 public:
  struct TDiffers {};
  explicit TCompareSink(std::string_view bytes) : rest_(bytes) {}
  void Write(const char* data, std::size_t size) override {
    // A piece that is those very bytes (the loaded text compared with
    // itself) needs no comparison.
    if (size > rest_.size() || (data != rest_.data() && std::memcmp(data, rest_.data(), size) != 0))
      throw TDiffers{};
    rest_.remove_prefix(size);
  }
  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Whether two names are the same bytes. Names of 4 to 8 bytes, as keys
// are, are compared as two words each (their first and last 4 bytes), for
// less than a call to memcmp costs.
inline bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() < 4 || a.size() > 8) return a == b;
  std::uint32_t a0, a1, b0, b1;
  std::memcpy(&a0, a.data(), 4);
  std::memcpy(&a1, a.data() + a.size() - 4, 4);
  std::memcpy(&b0, b.data(), 4);
  std::memcpy(&b1, b.data() + b.size() - 4, 4);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

}  // namespace

// ---- where a loaded section's lines are -------------------------------------

// After its header line's break. A header in the saved form is "[", the
// name, "]" and CR LF.
std::size_t TIniDocument::BodyBegin(std::size_t id) const {
  const TRec& r = rec(id);
  const std::size_t name_end = r.name.offset + r.name_len;
  if (r.exact) return name_end + 3;
  internal::TLineReader rest(text_.data(), name_end, text_.size(), true);
  internal::TLineRead l;
  rest.Next(l);
  return rest.position();
}

// The "[" of a loaded header: only blanks stand between it and the name.
std::size_t TIniDocument::Bracket(std::size_t id) const {
  std::size_t p = rec(id).name.offset;
  while (text_[p - 1] != '[') --p;
  return p - 1;
}

std::size_t TIniDocument::BodyEnd(std::size_t id) const {
  return id + 1 < loaded_ ? Bracket(id + 1) : text_.size();
}

// ---- load -------------------------------------------------------------------

// A key line of the section being read: its value, where its key is one to
// note; whether the section's lines so far are the keys in their order.
[[gnu::always_inline]] inline void TIniDocument::Note(TNotes& notes, const TRec& r, const internal::TLineRead& l) const {
  const std::string_view name(text_.data() + l.name_begin, l.name_end - l.name_begin);
  auto note = [&](std::size_t k) {
    notes.begin[k] = l.value_begin - (r.name.offset + r.name_len);
    notes.len[k] = l.value_end - l.value_begin;
    notes.has[k] = true;
    notes.any = true;
  };
  // A name that ends in a lead byte may end its key elsewhere (the general
  // rule): such a section's lines are read when they are asked for.
  if (cp_.IsDoubleByte() && !name.empty() && cp_.IsLeadByte(static_cast<unsigned char>(name.back()))) {
    notes.fits = notes.in_order = false;
    return;
  }
  if (notes.in_order) {
    // The keys in their order, as spelled: each is its own key (the keys
    // to note differ once folded), and no other can be.
    if (notes.order < noted_keys_.size() && SameName(name, noted_keys_[notes.order])) {
      note(notes.order++);
      return;
    }
    notes.in_order = false;
  }
  if (!notes.fits) return;
  for (std::size_t k = 0; k < noted_keys_.size(); ++k)
    if (name.size() == noted_folded_[k].size() && cp_.FoldedEquals(name, noted_folded_[k])) note(k);
}

// One pass over the bytes, read only, each line read once: a record for
// every header; for each section whether its bytes are already exactly
// what the save writes, so that the save can copy them whole; and where
// the keys to note were given, where each one's value is.
bool TIniDocument::Parse(std::string_view text, bool nul_is_text) {
  using namespace internal;
  text_ = text;
  const char* const t = text.data();
  const std::size_t n_keys = noted_keys_.size();

  TRec* current = nullptr;  // the current section's record
  TSectionForm form;
  TNotes notes;
  // The section before a header (or the text's end) is done.
  auto done = [&](bool at_bracket) {
    if (current == nullptr) return;
    if (form.Done(at_bracket)) current->clean = true;
    if (n_keys != 0) current->slot = Keep(notes, current->clean && current->exact) & kMaxSlot;
  };
  internal::TLineReader reader(t, 0, text.size(), nul_is_text);
  for (TLineRead l; reader.Next(l);) {
    switch (l.kind) {
      case TLineKind::kNul:
        return false;
      case TLineKind::kHeader: {
        done(l.at_line_start);
        const std::size_t len = l.name_end - l.name_begin;
        if (len > 0xFFFFFFFFu) throw std::bad_alloc();
        current = &rec(PushRec(LoadedRec(l.name_begin, static_cast<std::uint32_t>(len), l.saved_form)));
        form = TSectionForm{};
        notes = TNotes{};
        break;
      }
      // Lines before the first header are dropped, and tell nothing.
      case TLineKind::kBlank:
        if (current) form.Empty(l.saved_form);
        break;
      case TLineKind::kKey:
        if (current == nullptr) break;
        form.Line(l.saved_form);
        if (n_keys != 0) Note(notes, *current, l);
        break;
      case TLineKind::kComment:
      case TLineKind::kKeyless:
        if (current == nullptr) break;
        form.Line(l.saved_form);
        notes.in_order &= l.kind == TLineKind::kComment;
        break;
    }
  }
  done(true);
  loaded_ = rec_count_;
  return true;
}

// ---- the keys the load notes ---------------------------------------------------

void TIniDocument::NoteKeys(std::span<const std::string_view> keys) {
  if (keys.size() > kMaxNoted) throw std::invalid_argument("too many keys to note");
  for (std::string_view key : keys) {
    noted_keys_.emplace_back(key);
    noted_folded_.push_back(cp_.FoldName(key));
    for (std::size_t k = 0; k + 1 < noted_folded_.size(); ++k)
      if (noted_folded_[k] == noted_folded_.back()) throw std::invalid_argument("a key to note twice");
  }
}

// What a section's record keeps of its notes (see kNotNoted and kInline);
// saved_form: its header and lines are as the save writes them.
std::uint32_t TIniDocument::Keep(const TNotes& notes, bool saved_form) {
  if (!notes.fits) return kNotNoted;
  if (!notes.any) return 0;
  const std::size_t n = noted_keys_.size();
  if (notes.in_order && notes.order == n && saved_form) {
    std::uint32_t lens = 0;
    bool short_enough = true;
    for (std::size_t k = 0; k + 1 < n; ++k) {
      short_enough &= notes.len[k] <= kInlineLen;
      lens |= static_cast<std::uint32_t>(notes.len[k] & kInlineLen) << (4 * k);
    }
    if (short_enough) return kInline | lens;
  }
  bool far = false;
  for (std::size_t k = 0; k < n; ++k) far |= notes.has[k] && (notes.begin[k] > kNotedMax || notes.len[k] >= kFar);
  if (notes_ >= kMaxNotes) return kNotNoted;
  TNoted at{{}, {kAbsent, kAbsent, kAbsent, kAbsent}};
  if (!far) {
    for (std::size_t k = 0; k < n; ++k) {
      if (!notes.has[k]) continue;
      at.begin[k] = static_cast<std::uint8_t>(notes.begin[k]);
      at.len[k] = static_cast<std::uint8_t>(notes.len[k]);
    }
  } else {
    TFarNoted f{{}, {kFarAbsent, kFarAbsent, kFarAbsent, kFarAbsent}};
    for (std::size_t k = 0; k < n; ++k) {
      if (!notes.has[k]) continue;
      if (notes.begin[k] >= kFarAbsent || notes.len[k] >= kFarAbsent) return kNotNoted;
      f.begin[k] = static_cast<std::uint32_t>(notes.begin[k]);
      f.len[k] = static_cast<std::uint32_t>(notes.len[k]);
    }
    if (far_notes_.size() >= kFarAbsent) return kNotNoted;
    far_notes_.RoomForOne(arena_);
    const auto index = static_cast<std::uint32_t>(far_notes_.Push(f));
    std::memcpy(at.begin, &index, sizeof index);
    at.len[0] = kFar;
  }
  if ((notes_ >> kNoteShift) == note_chunks_.size()) {
    internal::RoomForOne(note_chunks_);
    note_chunks_.push_back(static_cast<TNoted*>(internal::AllocateBlock(internal::kBigBlock)));
  }
  note(notes_) = at;
  return static_cast<std::uint32_t>(++notes_);
}

bool TIniDocument::Noted(std::size_t id, std::span<std::optional<std::string_view>> values) const {
  const TRec& r = rec(id);
  if (r.form != TForm::kLoaded || r.slot == kNotNoted) return false;
  for (auto& v : values) v.reset();
  if (r.slot == 0) return true;
  const std::size_t n = values.size() < noted_keys_.size() ? values.size() : noted_keys_.size();
  if ((r.slot & kInline) != 0) {
    // Key "=" value CR LF, one after another from the header's CR LF on;
    // the last value ends before the last CR LF and the empty line's.
    std::size_t at = r.name.offset + r.name_len + 3;
    for (std::size_t k = 0; k < n; ++k) {
      at += noted_keys_[k].size() + 1;
      const std::size_t len = k + 1 < noted_keys_.size() ? (r.slot >> (4 * k)) & kInlineLen : BodyEnd(id) - 4 - at;
      values[k] = text_.substr(at, len);
      at += len + 2;
    }
    return true;
  }
  const TNoted& at = note(r.slot - 1);
  const std::size_t base = r.name.offset + r.name_len;
  if (at.len[0] == kFar) {
    std::uint32_t index;
    std::memcpy(&index, at.begin, sizeof index);
    const TFarNoted& f = far_notes_[index];
    for (std::size_t k = 0; k < n; ++k)
      if (f.len[k] != kFarAbsent) values[k] = text_.substr(base + f.begin[k], f.len[k]);
    return true;
  }
  for (std::size_t k = 0; k < n; ++k)
    if (at.len[k] != kAbsent) values[k] = text_.substr(base + at.begin[k], at.len[k]);
  return true;
}

// ---- save -------------------------------------------------------------------

void TIniDocument::WriteText(TByteSink& sink, bool views) const {
  TChunkWriter out(sink, views);
  // Runs of loaded sections whose bytes are already the saved text go out
  // in one piece, straight from the loaded bytes.
  std::size_t run_begin = 0, run_end = 0;
  auto flush_run = [&] {
    if (run_end > run_begin) out.PutLoaded(text_.data() + run_begin, run_end - run_begin);
    run_begin = run_end = 0;
  };
  for (std::size_t id = 0; id < rec_count_; ++id) {
    const TRec& r = rec(id);
    if (r.removed) continue;
    if (r.form == TForm::kLoaded && r.clean && r.exact) {
      std::size_t begin = r.name.offset - 1, end = BodyEnd(id);
      if (run_end != begin || run_end == 0) {
        flush_run();
        run_begin = begin;
      }
      run_end = end;
      continue;
    }
    flush_run();
    out.Put("[", 1);
    out.Put(Name(id));
    out.Put("]\r\n", 3);
    if (const std::optional<std::string_view> saved = SavedLines(id)) {
      out.PutLoaded(saved->data(), saved->size());
      continue;
    }
    ForEachLine(id, [&](const internal::TLine& l) {
      out.Put(l.name);
      if (l.keyed) {
        out.Put(&internal::kKeySeparator, 1);
        out.Put(l.value);
      }
      out.Put("\r\n", 2);
    });
    out.Put("\r\n", 2);
  }
  flush_run();
  out.Flush();
}

// ---- the public calls -------------------------------------------------------

namespace {

bool HasByteOrderMark(std::string_view bytes) {
  return bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
}

// A document that carries the mark of an interrupted save into it may hold
// new bytes over old ones: it is refused, whoever loads it (the repair and
// the check alike), with the report naming where the old bytes are.
void RefuseMarked(const TDocumentFile& file, std::string_view bytes, const std::string& path) {
  const std::optional<TSaveMark> mark = ReadSaveMark(bytes);
  if (!mark) return;
  file.CheckBytes();
  std::string journal = mark->journal;
  // The head names the journal by its path where that fitted; otherwise,
  // or where the head is gone, the system's own places are looked through.
  if (mark->nonce && journal.find('/') == std::string::npos) {
    std::string found = file.JournalOf(*mark->nonce);
    if (!found.empty()) journal = std::move(found);
  }
  if (journal.empty()) throw EFDamagedError("", path);
  throw EJournalFoundError(journal);
}

}  // namespace

TIniDocumentPtr LoadDocument(const std::string& path, const TCodePage& code_page,
                             std::span<const std::string_view> noted_keys) {
  TIniDocumentPtr doc(new TIniDocument(path, code_page));
  doc->NoteKeys(noted_keys);
  if (path.empty()) return doc;
  std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
  if (!file) return doc;
  // The parse stops at the first NUL, so a large file that is no text is
  // refused without being read whole.
  std::string_view bytes = file->Bytes();
  RefuseMarked(*file, bytes, path);
  if (HasByteOrderMark(bytes) || !doc->Parse(bytes, false)) {
    file->CheckBytes();
    throw EFormatError(path);
  }
  file->CheckBytes();
  doc->KeepFile(std::move(file));
  return doc;
}

void SaveDocument(const TIniDocument& doc) {
  WriteDocumentFile(doc.path(), doc.file(), [&](TByteSink& sink) { doc.WriteText(sink); });
}

std::optional<std::string_view> LetGoOfFile(TIniDocument& doc) {
  TDocumentFile* file = doc.file();
  if (file == nullptr) return std::nullopt;
  file->LetGo();
  return file->Bytes();
}

std::optional<std::string_view> LoadedBytes(const TIniDocument& doc) {
  const TDocumentFile* file = doc.file();
  if (file == nullptr) return std::nullopt;
  return file->Bytes();
}

bool SaveInterrupted(const TIniDocument& doc) {
  const TDocumentFile* file = doc.file();
  return file != nullptr && file->SaveInterrupted();
}

TIniDocumentPtr ParseDocument(std::string_view text, const TCodePage& code_page,
                              std::span<const std::string_view> noted_keys) {
  TIniDocumentPtr doc(new TIniDocument("", code_page));
  doc->NoteKeys(noted_keys);
  doc->KeepCopy(text);
  doc->Parse(std::string_view(doc->copy(), text.size()), true);
  return doc;
}

bool DocumentTextIs(const TIniDocument& doc, std::string_view bytes) {
  TCompareSink sink(bytes);
  try {
    doc.WriteText(sink, true);
  } catch (const TCompareSink::TDiffers&) {
    return false;
  }
  return sink.AtEnd();
}

}  // namespace linkfix
