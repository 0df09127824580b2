// The text form: finding the sections in the loaded bytes, and writing the
// document back in the fixed layout.
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ini/file_io.h"
#include "ini/ini_document.h"
#include "ini/ini_store.h"

namespace linkfix {
namespace internal {
namespace {

// Eight bytes at a time: a mask with the high bit set in (at least) the
// first byte equal to b; bytes after that one may be flagged falsely.
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHigh = 0x8080808080808080u;
std::uint64_t ByteMatches(std::uint64_t v, unsigned char b) {
  std::uint64_t x = v ^ (kOnes * b);
  return (x - kOnes) & ~x & kHigh;
}

}  // namespace

std::size_t FindBreak(const char* text, std::size_t i, std::size_t size, std::size_t& eq) {
  eq = kNoEq;
  if constexpr (std::endian::native == std::endian::little) {
    while (size - i >= 8) {
      std::uint64_t v;
      std::memcpy(&v, text + i, 8);
      std::uint64_t stops = ByteMatches(v, '\r') | ByteMatches(v, '\n') | ByteMatches(v, 0);
      if (eq == kNoEq) {
        // The lowest flagged byte is always a true match; later ones may not be.
        std::uint64_t e = ByteMatches(v, '=');
        if (e != 0 && (stops == 0 || std::countr_zero(e) < std::countr_zero(stops)))
          eq = i + static_cast<std::size_t>(std::countr_zero(e) / 8);
      }
      if (stops != 0) return i + static_cast<std::size_t>(std::countr_zero(stops) / 8);
      i += 8;
    }
  }
  for (; i < size; ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n' || c == 0) return i;
    if (c == '=' && eq == kNoEq) eq = i;
  }
  return i;
}

}  // namespace internal

namespace {

using internal::IsBlank;

// Collects the saved text and hands it on in large pieces; a piece larger
// than the buffer goes straight through.
class TChunkWriter {
 public:
  explicit TChunkWriter(TByteSink& sink) : sink_(sink) {}
  void Put(const char* p, std::size_t n) {
    if (n == 0) return;
    if (n > kSize - used_) {
      Flush();
      if (n >= kSize / 2) {
        sink_.Write(p, n);
        return;
      }
    }
    if (!buf_) buf_.reset(new char[kSize]);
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
  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
};

class TStringSink : public TByteSink {
 public:
  void Write(const char* data, std::size_t size) override { text.append(data, size); }
  std::string text;
};

// Bit i of each mask tells about byte p[i] of 16 bytes: a line end (CR, LF
// or NUL), an "=", a blank (0x20 or less).
struct TMasks16 {
  std::uint32_t stop, eq, blank;
};
TMasks16 Masks16(const char* p) {
#if defined(__SSE2__)
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                              _mm_cmpeq_epi8(v, _mm_setzero_si128()));
  __m128i eq = _mm_cmpeq_epi8(v, _mm_set1_epi8('='));
  __m128i blank = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x20)), _mm_set1_epi8(0x20));
  return {static_cast<std::uint32_t>(_mm_movemask_epi8(stop)), static_cast<std::uint32_t>(_mm_movemask_epi8(eq)),
          static_cast<std::uint32_t>(_mm_movemask_epi8(blank))};
#else
  TMasks16 m{0, 0, 0};
  for (unsigned i = 0; i < 16; ++i) {
    char c = p[i];
    if (c == '\r' || c == '\n' || c == 0) m.stop |= 1u << i;
    if (c == '=') m.eq |= 1u << i;
    if (IsBlank(c)) m.blank |= 1u << i;
  }
  return m;
#endif
}

}  // namespace

// ---- where a loaded section's lines are -------------------------------------

std::size_t TIniDocument::BodyBegin(std::size_t id) const {
  std::size_t eq;
  std::size_t q = internal::FindLineEnd(text_.data(), rec(id).name + rec(id).name_len, text_.size(), eq);
  if (q >= text_.size()) return text_.size();
  return q + ((text_[q] == '\r' && q + 1 < text_.size() && text_[q + 1] == '\n') ? 2 : 1);
}

// The "[" of a loaded header: only blanks stand between it and the name.
std::size_t TIniDocument::Bracket(std::size_t id) const {
  std::size_t p = rec(id).name;
  while (text_[p - 1] != '[') --p;
  return p - 1;
}

std::size_t TIniDocument::BodyEnd(std::size_t id) const {
  return id + 1 < loaded_ ? Bracket(id + 1) : text_.size();
}

// ---- load -------------------------------------------------------------------

// One pass over the bytes, read only: a record for every header, and for
// each section whether its bytes are already exactly what the save writes
// (trimmed lines, CR LF breaks, no comment, one empty line at its end), so
// that the save can copy them whole.
bool TIniDocument::Parse(std::string_view text, bool nul_is_text) {
  text_ = text;
  const char* const t = text.data();
  const std::size_t size = text.size();
  bool in_section = false;
  bool clean = false;    // the current section's lines so far
  std::size_t blanks = 0;
  bool last_blank = false;

  auto close = [&](bool ends_at_bracket) {
    if (!in_section) return;
    TRec& r = rec(rec_count_ - 1);
    if (clean && blanks == 1 && last_blank && ends_at_bracket) r.state |= kClean;
    else r.state &= ~(kClean | kExact);
  };

  for (std::size_t pos = 0; pos < size;) {
    const std::size_t s = pos;
    // The usual line, shorter than 16 bytes and trimmed already, is read
    // from one set of masks; anything else takes the general road below.
    if (size - s >= 16) {
      const TMasks16 m = Masks16(t + s);
      if (m.stop != 0) {
        const unsigned len = static_cast<unsigned>(std::countr_zero(m.stop));
        const std::size_t q = s + len;
        if (t[q] != 0) {
          const bool crlf = t[q] == '\r' && q + 1 < size && t[q + 1] == '\n';
          if (len == 0) {  // an empty line
            pos = q + (crlf ? 2 : 1);
            if (in_section && clean) {
              if (!crlf) clean = false;
              ++blanks;
              last_blank = true;
            }
            continue;
          }
          const bool trimmed = (m.blank & 1) == 0 && ((m.blank >> (len - 1)) & 1) == 0;
          if (trimmed && t[s] == '[' && t[q - 1] == ']') {
            if (len >= 2 && (len == 2 || ((m.blank >> 1) & 1) == 0) && ((m.blank >> (len - 2)) & 1) == 0) {
              close(true);
              PushRec(TRec{s + 1, len - 2, crlf ? kExact : 0u});
              in_section = true;
              clean = true;
              blanks = 0;
              last_blank = false;
              pos = q + (crlf ? 2 : 1);
              continue;
            }
          } else if (trimmed) {
            pos = q + (crlf ? 2 : 1);
            if (in_section && clean) {
              if (!crlf || blanks != 0 || t[s] == ';') clean = false;
              const std::uint32_t e = m.eq & ((1u << len) - 1);
              if (e != 0) {
                const unsigned at = static_cast<unsigned>(std::countr_zero(e));
                if ((at > 0 && ((m.blank >> (at - 1)) & 1)) || (at + 1 < len && ((m.blank >> (at + 1)) & 1)))
                  clean = false;
              }
              last_blank = false;
            }
            continue;
          }
        }
      }
    }
    std::size_t eq;
    std::size_t q = internal::FindBreak(t, s, size, eq);
    if (q < size && t[q] == 0) {
      if (!nul_is_text) return false;
      q = internal::FindLineEnd(t, s, size, eq);
    }
    const bool crlf = q + 1 < size && t[q] == '\r' && t[q + 1] == '\n';
    pos = q >= size ? size : q + (crlf ? 2 : 1);
    std::size_t ts = s, te = q;
    while (ts < te && IsBlank(t[ts])) ++ts;
    while (te > ts && IsBlank(t[te - 1])) --te;

    if (ts < te && t[ts] == '[' && t[te - 1] == ']' && te - ts >= 2) {
      close(ts == s);
      std::size_t ns = ts + 1, ne = te - 1;
      while (ns < ne && IsBlank(t[ns])) ++ns;
      while (ne > ns && IsBlank(t[ne - 1])) --ne;
      if (ne - ns > 0xFFFFFFFFu) throw std::bad_alloc();
      bool exact = ts == s && ns == ts + 1 && ne == te - 1 && te == q && crlf;
      PushRec(TRec{ns, static_cast<std::uint32_t>(ne - ns), exact ? kExact : 0u});
      in_section = true;
      clean = true;
      blanks = 0;
      last_blank = false;
      continue;
    }
    if (!in_section || !clean) continue;
    // A line of the current section: does it stand as the save writes it?
    if (!crlf) {
      clean = false;
    } else if (ts == te) {
      if (s != q) clean = false;
      ++blanks;
      last_blank = true;
    } else {
      if (blanks != 0 || s != ts || te != q || t[ts] == ';') clean = false;
      if (eq != internal::kNoEq && ((eq > ts && IsBlank(t[eq - 1])) || (eq + 1 < te && IsBlank(t[eq + 1]))))
        clean = false;
      last_blank = false;
    }
  }
  close(true);
  loaded_ = rec_count_;
  return true;
}

// ---- save -------------------------------------------------------------------

void TIniDocument::WriteText(TByteSink& sink) const {
  TChunkWriter out(sink);
  // Runs of loaded sections whose bytes are already the saved text go out
  // in one piece, straight from the loaded bytes.
  std::size_t run_begin = 0, run_end = 0;
  auto flush_run = [&] {
    if (run_end > run_begin) out.Put(text_.data() + run_begin, run_end - run_begin);
    run_begin = run_end = 0;
  };
  for (std::size_t id = 0; id < rec_count_; ++id) {
    const TRec& r = rec(id);
    if (r.state & kRemoved) continue;
    if ((r.state & (kClean | kExact | kOwned)) == (kClean | kExact)) {
      std::size_t begin = r.name - 1, end = BodyEnd(id);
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
    if ((r.state & (kClean | kOwned)) == kClean) {
      out.Put(text_.data() + BodyBegin(id), BodyEnd(id) - BodyBegin(id));
      continue;
    }
    ForEachLine(id, [&](const internal::TLine& l) {
      out.Put(l.name);
      if (l.keyed) {
        out.Put("=", 1);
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

TIniDocumentPtr ParseDocument(std::string_view text, const TCodePage& code_page) {
  TIniDocumentPtr doc(new TIniDocument("", code_page));
  doc->KeepCopy(text);
  doc->Parse(std::string_view(doc->copy(), text.size()), true);
  return doc;
}

void WriteDocumentText(const TIniDocument& doc, TByteSink& sink) { doc.WriteText(sink); }

std::string DocumentText(const TIniDocument& doc) {
  TStringSink sink;
  doc.WriteText(sink);
  return std::move(sink.text);
}

}  // namespace linkfix
