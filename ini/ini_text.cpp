// The text form: finding the sections in the loaded bytes, and writing the
// document back in the fixed layout.
#include <bit>
#include <cstdint>
#include <cstring>

#include "ini/file_io.h"
#include "ini/ini_document.h"
#include "ini/ini_store.h"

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

}  // namespace

// ---- where a loaded section's lines are -------------------------------------

std::size_t TIniDocument::BodyBegin(std::size_t id) const {
  return internal::CutLine(text_.data(), rec(id).name.offset + rec(id).name_len, text_.size(), true).next;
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

// One pass over the bytes, read only: a record for every header, and for
// each section whether its bytes are already exactly what the save writes,
// so that the save can copy them whole. Plain lines are taken 64 or 16
// bytes at a time; every other line is read by the line rules.
bool TIniDocument::Parse(std::string_view text, bool nul_is_text) {
  using namespace internal;
  text_ = text;
  const char* const t = text.data();
  const std::size_t size = text.size();

  TRec* current = nullptr;  // the current section's record
  TSectionForm form;
  // A header: the section before it ends, the named one begins.
  auto header = [&](std::size_t name, std::size_t name_len, bool saved_form, bool at_line_start) {
    if (current && form.Done(at_line_start)) current->clean = true;
    if (name_len > 0xFFFFFFFFu) throw std::bad_alloc();
    current = &rec(PushRec(LoadedRec(name, static_cast<std::uint32_t>(name_len), saved_form)));
    form = TSectionForm{};
  };
  // Lines before the first header are dropped, and tell nothing.
  auto line = [&](bool saved_form) {
    if (current) form.Line(saved_form);
  };
  auto empty = [&](bool saved_form) {
    if (current) form.Empty(saved_form);
  };

  // The line at p, read by the rules; false when it holds a NUL that is
  // not text.
  std::size_t next = 0;
  auto rule = [&](std::size_t p) {
    TShortLine s;
    const TShort road = size - p >= 16 ? ScanShortLine(t + p, size - p, s) : TShort::kNone;
    const TCut c = road != TShort::kNone ? ShortCut(p, s) : CutLine(t, p, size, nul_is_text);
    if (c.nul && !nul_is_text) return false;
    next = c.next;
    const TRead r = ReadLine(t, c);
    switch (r.kind) {
      case TLineKind::kHeader:
        header(r.name_begin, r.name_end - r.name_begin, r.saved_form, r.at_line_start);
        break;
      case TLineKind::kBlank:
        empty(r.saved_form);
        break;
      default:
        line(r.saved_form);
        break;
    }
    return true;
  };

  // Where a window handed a line to the rule and could not go on after it
  // (a line not ended by CR LF, as in a file of LF lines), the rest of its
  // lines are taken one at a time: a window scan a line would cost more.
  std::size_t window_after = 0;
  for (std::size_t pos = 0; pos < size;) {
    if (size - pos >= 64 && pos >= window_after) {
      if (const TWindow w = ScanWindow(t + pos); w.whole != 0) {
        // Runs of plain lines, each up to a line that goes to the rule; on
        // from the line after it while that one ends in CR LF in the window.
        unsigned at = 0;
        for (;;) {
          const unsigned reach = PlainReach(w, at);
          // The plain lines [at, reach), all in CR LF.
          auto lines = [&](unsigned a, unsigned b) {
            const std::uint64_t r = Range(a, b);
            if (current) form.PlainLines(w.starts & r, w.empty & r, w.unsaved & r);
          };
          unsigned done = at;
          for (std::uint64_t opens = w.open_first & Range(at, reach); opens != 0; opens &= opens - 1) {
            const unsigned h = static_cast<unsigned>(std::countr_zero(opens));
            const unsigned e = static_cast<unsigned>(std::countr_zero(w.ends & ~Range(0, h)));
            if (((w.close_last >> (e - 1)) & 1) == 0) continue;  // "[" without "]": a line
            lines(done, h);
            header(pos + h + 1, e - h - 2, true, true);
            done = e + 2;
          }
          lines(done, reach);
          if (reach == w.whole) {
            pos += reach;
            break;
          }
          if (!rule(pos + reach)) return false;
          const std::size_t after = next - pos;
          if (after >= w.whole || ((w.starts >> after) & 1) == 0 || t[next - 1] != '\n') {
            window_after = pos + w.whole;
            pos = next;
            break;
          }
          at = static_cast<unsigned>(after);
        }
        continue;
      }
    }
    if (size - pos >= 16) {
      if (TShortLine s; ScanShortLine(t + pos, size - pos, s) == TShort::kPlain) {
        if (s.len == 0) empty(s.crlf);
        else if (s.header) header(pos + 1, s.len - 2, s.crlf, true);
        else line(s.crlf);
        pos += s.next;
        continue;
      }
    }
    if (!rule(pos)) return false;
    pos = next;
  }
  if (current && form.Done(true)) current->clean = true;
  loaded_ = rec_count_;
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
    if (!LinesInArena(r) && r.clean) {
      const TBody b = Body(id);
      out.PutLoaded(text_.data() + b.begin, b.end - b.begin);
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

}  // namespace

TIniDocumentPtr LoadDocument(const std::string& path, const TCodePage& code_page) {
  TIniDocumentPtr doc(new TIniDocument(path, code_page));
  if (path.empty()) return doc;
  std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
  if (!file) return doc;
  // The parse stops at the first NUL, so a large file that is no text is
  // refused without being read whole.
  std::string_view bytes = file->Bytes();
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
  return sink.AtEnd();
}

}  // namespace linkfix
