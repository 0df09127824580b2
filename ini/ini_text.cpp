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
// Copies s to p and returns its end: up to 16 bytes by two overlapping
// loads of a size that fits, reading none of the bytes around s; more by
// memcpy. Keys and values are mostly a few bytes, where a call costs more
// than the copy.
inline char* CopyFew(char* p, std::string_view s) {
  const char* q = s.data();
  const std::size_t n = s.size();
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, q, 8);
    std::memcpy(&b, q + n - 8, 8);
    std::memcpy(p, &a, 8);
    std::memcpy(p + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, q, 4);
    std::memcpy(&b, q + n - 4, 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
  } else if (n > 0 && n < 4) {
    p[0] = q[0];
    p[n / 2] = q[n / 2];
    p[n - 1] = q[n - 1];
  } else if (n > 16) {
    std::memcpy(p, q, n);
  }
  return p + n;
}

class TChunkWriter {
 public:
  // views: pieces of the loaded bytes go to the sink as they stand (after
  // what is collected before them), so that it may tell them by where they
  // are. The buffer is taken at once, small: nearly every save fills some
  // of it, and asking for it at every piece cost more than the pages a
  // comparison that needs none leaves untouched; it grows to its full size
  // only for a text that needs that, so that a small document's save asks
  // the system for no block of its own.
  TChunkWriter(TByteSink& sink, bool views) : sink_(sink), views_(views), buf_(new char[kFirstSize]) {}
  // A piece of the loaded bytes.
  void PutLoaded(const char* p, std::size_t n) {
    if (!views_) return Put(p, n);
    Flush();
    if (n != 0) sink_.Write(p, n);
  }
  void Put(const char* p, std::size_t n) {
    if (n == 0) return;
    if (n > size_ - used_ && size_ < kSize) Grow(n);
    if (n > size_ - used_) {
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
  // Room for n bytes (no more than the full buffer holds) at the end of
  // what is collected, to be filled and then kept by Wrote: a piece made
  // in place instead of put from pieces of its own.
  char* Room(std::size_t n) {
    if (n > size_ - used_ && size_ < kSize) Grow(n);
    if (n > size_ - used_) Flush();
    return buf_.get() + used_;
  }
  void Wrote(std::size_t n) { used_ += n; }
  void Flush() {
    if (used_) sink_.Write(buf_.get(), used_);
    used_ = 0;
  }

 private:
  static constexpr std::size_t kSize = std::size_t{1} << 18, kFirstSize = std::size_t{1} << 12;
  void Grow(std::size_t n) {
    std::size_t size = size_;
    while (size < kSize && n > size - used_) size *= 2;
    std::unique_ptr<char[]> grown(new char[size]);
    std::memcpy(grown.get(), buf_.get(), used_);
    buf_ = std::move(grown);
    size_ = size;
  }
  TByteSink& sink_;
  const bool views_;
  std::unique_ptr<char[]> buf_;
  std::size_t size_ = kFirstSize, used_ = 0;
};

// Compares the text it is given with bytes, piece by piece. Where the bytes
// are many, it throws at the first difference, so that the rest of the text
// is never made; where they are few, the little text left costs less to
// make than the throw's unwind, which every changed small document paid.
class TCompareSink : public TByteSink {
 public:
  struct TDiffers {};
  explicit TCompareSink(std::string_view bytes) : rest_(bytes), few_(bytes.size() <= kFew) {}
  void Write(const char* data, std::size_t size) override {
    // A piece that is those very bytes (the loaded text compared with
    // itself) needs no comparison.
    if (!differs_ &&
        (size > rest_.size() || (data != rest_.data() && std::memcmp(data, rest_.data(), size) != 0)))
      differs_ = true;
    if (!differs_) {
      rest_.remove_prefix(size);
      return;
    }
    // A text much longer than the few bytes is not left to run on.
    run_on_ += size;
    if (!few_ || run_on_ > 2 * kFew) throw TDiffers{};
  }
  bool Same() const { return !differs_ && rest_.empty(); }

 private:
  static constexpr std::size_t kFew = std::size_t{1} << 12;
  std::string_view rest_;
  const bool few_;
  bool differs_ = false;
  std::size_t run_on_ = 0;
};

}  // namespace

// ---- where a loaded section's lines are -------------------------------------

// Where the line after a header's name begins: after the rest of the
// header line and its break.
std::size_t TIniDocument::HeaderLineEnd(std::size_t name_end) const {
  internal::TLineReader rest(text_.data(), name_end, text_.size(), true);
  internal::TLineRead l;
  rest.Next(l);
  return rest.position();
}

// ---- load -------------------------------------------------------------------

// One pass over the bytes, read only, each line read once: a record for
// every header, and for each section whether its bytes are already exactly
// what the save writes, so that the save can copy them whole.
bool TIniDocument::Parse(std::string_view text, bool nul_is_text) {
  using namespace internal;
  text_ = text;
  const char* const t = text.data();
  TLoadedRec* current = nullptr;  // the current section's record
  // Before the first header, and wherever a section is known not to stand
  // in the saved form, nothing but the next header matters: the lines that
  // cannot be one are passed unread.
  TSectionForm form;
  form.clean = false;
  internal::TLineReader reader(t, 0, text.size(), nul_is_text);
  reader.SkipToHeader();
  for (TLineRead l; reader.Next(l);) {
    switch (l.kind) {
      case TLineKind::kNul:
        return false;
      case TLineKind::kHeader: {
        // The section before it is done.
        const bool saved_before = current == nullptr || (current->saved_lines = form.Done(l.at_line_start));
        current = &PushLoaded(l.name_begin, l.name_end - l.name_begin);
        current->saved_header = l.saved_form;
        form = TSectionForm{};
        // Among sections in the saved form, the next ones are most likely
        // so too: they are passed by whole blocks while they are.
        // Each record passed so is pushed as saved, the last one's lines
        // told later like any other section's.
        if (l.saved_form && saved_before) {
          const std::size_t first = loaded_;
          reader.SkipSaved([&](const TNameSpan* names, std::size_t n) { PushSaved(names, n); });
          if (loaded_ != first) {
            current->saved_lines = true;
            current = &loaded(loaded_ - 1);
          }
        }
        break;
      }
      case TLineKind::kBlank:
        form.Empty(l.saved_form);
        if (!form.clean) reader.SkipToHeader();
        break;
      case TLineKind::kKey:
      case TLineKind::kComment:
      case TLineKind::kKeyless:
        form.Line(l.saved_form);
        if (!form.clean) reader.SkipToHeader();
        break;
    }
  }
  if (current != nullptr) current->saved_lines = form.Done(true);
  return true;
}

// ---- save -------------------------------------------------------------------

void TIniDocument::WriteText(TByteSink& sink, bool views) const {
  // The most a link's header and lines take before its Point's value: "[",
  // a name of a link's record, "]" and CR LF, then each key, "=", and for the
  // first three a number and CR LF.
  constexpr std::size_t kLinkTextMost = [] {
    std::size_t n = 1 + kInlineName + 3;
    for (std::size_t i = 0; i < 4; ++i) n += kLinkLineKeys[i].size() + 1 + (i < 3 ? kFormattedNumberMax + 2 : 0);
    return n;
  }();
  // A Point no longer than this goes into the buffer with the rest of its link.
  constexpr std::size_t kLinkPointInPlace = 1024;
  // A line no longer than this is made in the buffer in one go.
  constexpr std::size_t kLineInPlace = 1024;
  TChunkWriter out(sink, views);
  // Runs of loaded sections whose bytes are already the saved text go out
  // in one piece, straight from the loaded bytes. Sections with ids one
  // after the other are bytes one after the other: one ends at the next
  // one's "[", which a header in the saved form has just before its name.
  constexpr std::size_t kNone = SIZE_MAX;
  std::size_t run_begin = 0, run_last = kNone;
  auto flush_run = [&] {
    if (run_last != kNone) out.PutLoaded(text_.data() + run_begin, BodyEnd(run_last) - run_begin);
    run_last = kNone;
  };
  for (std::size_t id = 0; id < rec_count_; ++id) {
    if (id < loaded_) {
      const TLoadedRec& r = loaded(id);
      if (r.removed) continue;
      if (!r.owned && r.saved_lines && r.saved_header) {
        if (run_last == kNone || run_last + 1 != id) {
          flush_run();
          run_begin = NameOffset(id, r) - 1;
        }
        // The run's next records, as they stand in their chunk.
        const TLoadedRec* const next = loaded_recs_.From(id);
        const std::size_t left = std::min(loaded_recs_.LeftFrom(id), loaded_ - id);
        std::size_t k = 1;
        while (k < left && !next[k].owned && next[k].saved_lines && next[k].saved_header && !next[k].removed) ++k;
        run_last = id + k - 1;
        id = run_last;
        continue;
      }
    } else if (!Live(id)) {
      continue;
    }
    const TBody body = Body(id);
    flush_run();
    if (body == TBody::kLink) {
      // A link's header and lines, made as they go out, straight into the
      // buffer: with a short Point, in one go.
      const TAddedRec& a = added(id);
      const std::string_view point = Point(a.link);
      const bool whole = point.size() <= kLinkPointInPlace;
      char* const begin = out.Room(kLinkTextMost + (whole ? point.size() + 4 : 0));
      // Every piece of a fixed size, so that none is a call: the name's
      // whole room in the record (the room here holds it), then the keys.
      const auto text = [](char* p, std::string_view s) __attribute__((always_inline)) {
        std::memcpy(p, s.data(), s.size());
        return p + s.size();
      };
      const auto line = [&](char* p, std::size_t key) __attribute__((always_inline)) {
        p = text(p, kLinkLineKeys[key]);
        *p++ = internal::kKeySeparator;
        p += FormatNumber(a.link.numbers[key], p);
        return text(p, "\r\n");
      };
      char* p = begin;
      *p++ = '[';
      std::memcpy(p, a.name, kInlineName);
      p = text(p + a.name_len, "]\r\n");
      p = line(line(line(p, 0), 1), 2);
      p = text(text(p, kLinkLineKeys[3]), "=");
      if (whole) p = text(internal::CopyBytes(p, point), "\r\n\r\n");
      out.Wrote(static_cast<std::size_t>(p - begin));
      if (!whole) {
        out.Put(point);
        out.Put("\r\n\r\n", 4);
      }
      continue;
    }
    out.Put("[", 1);
    out.Put(Name(id));
    out.Put("]\r\n", 3);
    if (const std::optional<std::string_view> saved = SavedLines(id)) {
      out.PutLoaded(saved->data(), saved->size());
      continue;
    }
    ForEachLine(id, [&](const internal::TLine& l) __attribute__((always_inline)) {
      const std::size_t n = l.name.size() + (l.keyed ? 1 + l.value.size() : 0) + 2;
      if (n <= kLineInPlace) {
        // The usual short line made in place: one look at the room, and
        // a key or value of a few bytes copied without a call.
        char* const begin = out.Room(n);
        char* p = CopyFew(begin, l.name);
        if (l.keyed) {
          *p++ = internal::kKeySeparator;
          p = CopyFew(p, l.value);
        }
        p[0] = '\r';
        p[1] = '\n';
        out.Wrote(n);
        return;
      }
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

TIniDocumentPtr LoadDocument(const std::string& path, const TCodePage& code_page) {
  TIniDocumentPtr doc(new TIniDocument(path, code_page));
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

TIniDocumentPtr ParseDocument(std::string_view text, const TCodePage& code_page) {
  TIniDocumentPtr doc(new TIniDocument("", code_page));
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
  return sink.Same();
}

}  // namespace linkfix
