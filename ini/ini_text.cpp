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
[[maybe_unused]] constexpr std::uint64_t kOnes = 0x0101010101010101u;
[[maybe_unused]] constexpr std::uint64_t kHigh = 0x8080808080808080u;
[[maybe_unused]] std::uint64_t ByteMatches(std::uint64_t v, unsigned char b) {
  std::uint64_t x = v ^ (kOnes * b);
  return (x - kOnes) & ~x & kHigh;
}

}  // namespace

std::size_t FindBreak(const char* text, std::size_t i, std::size_t size, std::size_t& eq) {
  eq = kNoEq;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), zero = _mm_setzero_si128(),
                equals = _mm_set1_epi8('=');
  while (size - i >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    auto stops = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, zero))));
    if (eq == kNoEq) {
      auto e = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, equals)));
      if (stops != 0) e &= (stops & (0u - stops)) - 1;  // only before the stop
      if (e != 0) eq = i + static_cast<std::size_t>(std::countr_zero(e));
    }
    if (stops != 0) return i + static_cast<std::size_t>(std::countr_zero(stops));
    i += 16;
  }
#else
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
#endif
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

// The same for 64 bytes, with more kinds of byte.
struct TMasks64 {
  std::uint64_t cr, lf, nul, eq, blank, open, close, semicolon;
};
TMasks64 Masks64(const char* p) {
  TMasks64 m{};
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), zero = _mm_setzero_si128(),
                eq = _mm_set1_epi8('='), sp = _mm_set1_epi8(0x20), open = _mm_set1_epi8('['),
                close = _mm_set1_epi8(']'), semi = _mm_set1_epi8(';');
  for (unsigned k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    auto bits = [&](__m128i x) {
      return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(x))) << (16 * k);
    };
    m.cr |= bits(_mm_cmpeq_epi8(v, cr));
    m.lf |= bits(_mm_cmpeq_epi8(v, lf));
    m.nul |= bits(_mm_cmpeq_epi8(v, zero));
    m.eq |= bits(_mm_cmpeq_epi8(v, eq));
    m.blank |= bits(_mm_cmpeq_epi8(_mm_max_epu8(v, sp), sp));
    m.open |= bits(_mm_cmpeq_epi8(v, open));
    m.close |= bits(_mm_cmpeq_epi8(v, close));
    m.semicolon |= bits(_mm_cmpeq_epi8(v, semi));
  }
#else
  for (unsigned i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    const char c = p[i];
    if (c == '\r') m.cr |= bit;
    if (c == '\n') m.lf |= bit;
    if (c == 0) m.nul |= bit;
    if (c == '=') m.eq |= bit;
    if (IsBlank(c)) m.blank |= bit;
    if (c == '[') m.open |= bit;
    if (c == ']') m.close |= bit;
    if (c == ';') m.semicolon |= bit;
  }
#endif
  return m;
}

// Bits a to b - 1.
std::uint64_t Range(unsigned a, unsigned b) {
  std::uint64_t below_b = b >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << b) - 1;
  std::uint64_t below_a = a >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << a) - 1;
  return below_b & ~below_a;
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

  TRec* current = nullptr;  // the record of the current section
  auto close = [&](bool ends_at_bracket) {
    if (!in_section) return;
    TRec& r = *current;
    if (clean && blanks == 1 && last_blank && ends_at_bracket) r.state |= kClean;
    else r.state &= ~(kClean | kExact);
  };
  // A header: the section before it ends, the named one begins.
  auto open = [&](bool previous_ends_at_bracket, std::size_t name, std::size_t name_len, std::uint32_t flags) {
    close(previous_ends_at_bracket);
    if (name_len > 0xFFFFFFFFu) throw std::bad_alloc();
    current = &rec(PushRec(TRec{name, static_cast<std::uint32_t>(name_len), flags}));
    in_section = true;
    clean = true;
    blanks = 0;
    last_blank = false;
  };

  // 64 bytes at a time, as long as every line there is trimmed and ends in
  // CR LF: headers are found and each section's lines checked from bit masks
  // alone. Returns how far it got (whole lines only); 0 sends the next line
  // down the road below.
  auto window = [&](std::size_t pos) -> unsigned {
    const TMasks64 m = Masks64(t + pos);
    if (m.nul != 0 || m.lf == 0 || (m.lf & 1) != 0) return 0;
    const unsigned last = 63u - static_cast<unsigned>(std::countl_zero(m.lf));
    const std::uint64_t in = Range(0, last + 1);
    const std::uint64_t cr = m.cr & in, lf = m.lf & in;
    if (cr != (lf >> 1)) return 0;  // a break other than CR LF
    const std::uint64_t starts = (1 | (lf << 1)) & in;
    const std::uint64_t inner_blank = m.blank & ~cr & ~lf & in;
    if ((starts & inner_blank) != 0 || ((cr >> 1) & inner_blank) != 0) return 0;  // untrimmed lines
    const std::uint64_t empty = starts & cr;
    const std::uint64_t odd = (starts & m.semicolon) | (m.eq & ((inner_blank << 1) | (inner_blank >> 1)));

    // The lines [a, b) of the current section.
    auto lines = [&](unsigned a, unsigned b) {
      const std::uint64_t r = Range(a, b);
      const std::uint64_t here = starts & r;
      if (!in_section || !clean || here == 0) return;
      const std::uint64_t here_empty = empty & r;
      if (blanks != 0 || (odd & r) != 0) {
        clean = false;
      } else if (here_empty == 0) {
        last_blank = false;
      } else if (here_empty == (std::uint64_t{1} << (63 - std::countl_zero(here)))) {
        blanks = 1;  // one empty line, the section's last so far
        last_blank = true;
      } else {
        clean = false;
      }
    };

    unsigned done = 0;
    for (std::uint64_t opens = starts & m.open; opens != 0; opens &= opens - 1) {
      const unsigned h = static_cast<unsigned>(std::countr_zero(opens));
      const unsigned e = static_cast<unsigned>(std::countr_zero(cr & ~Range(0, h)));
      if (e - h < 2 || ((m.close >> (e - 1)) & 1) == 0) continue;  // an ordinary line
      if (e - h > 2 && (((m.blank >> (h + 1)) & 1) != 0 || ((m.blank >> (e - 2)) & 1) != 0)) {
        lines(done, h);
        return h;  // a name with blanks inside its brackets
      }
      lines(done, h);
      open(true, pos + h + 1, e - h - 2, kExact);
      done = e + 2;
    }
    lines(done, last + 1);
    return last + 1;
  };

  for (std::size_t pos = 0; pos < size;) {
    if (size - pos >= 64) {
      if (unsigned n = window(pos)) {
        pos += n;
        continue;
      }
    }
    const std::size_t s = pos;
    // The usual line, shorter than 16 bytes and trimmed already, is read
    // from one set of masks; anything else takes the general road below.
    if (size - s >= 16) {
      const internal::TMasks16 m = internal::Masks16(t + s);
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
              open(true, s + 1, len - 2, crlf ? kExact : 0u);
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
      std::size_t ns = ts + 1, ne = te - 1;
      while (ns < ne && IsBlank(t[ns])) ++ns;
      while (ne > ns && IsBlank(t[ne - 1])) --ne;
      bool exact = ts == s && ns == ts + 1 && ne == te - 1 && te == q && crlf;
      open(ts == s, ns, ne - ns, exact ? kExact : 0u);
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
      const std::size_t begin = BodyBegin(id);
      out.Put(text_.data() + begin, BodyEnd(id) - begin);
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
