// The text form: cutting the file's bytes into sections and lines, and
// writing them back in the fixed layout.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "ini/file_io.h"
#include "ini/ini_document.h"
#include "ini/ini_internal.h"

namespace linkfix {
namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Bytes the line copy must stop at: 1 for CR and LF, 2 for "=".
constexpr std::array<unsigned char, 256> kStops = [] {
  std::array<unsigned char, 256> t{};
  t['\r'] = 1;
  t['\n'] = 1;
  t['='] = 2;
  return t;
}();

// Eight bytes at a time: a mask with the high bit set in (at least) the
// first byte equal to b; bytes after that one may be flagged falsely.
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHigh = 0x8080808080808080u;
std::uint64_t ByteMatches(std::uint64_t v, unsigned char b) {
  std::uint64_t x = v ^ (kOnes * b);
  return (x - kOnes) & ~x & kHigh;
}

// Copies bytes from in to out (out <= in) up to the first stop byte (CR,
// LF, and "=" while `equals` is set) or the end. A whole word is stored only
// where it cannot reach a byte not yet read: when all of it is consumed, or
// when out trails in by a word or more.
void CopyOrdinary(const char*& in, const char* stop, char*& out, bool equals) {
  if constexpr (std::endian::native == std::endian::little) {
    while (stop - in >= 8) {
      std::uint64_t v;
      std::memcpy(&v, in, 8);
      std::uint64_t m = ByteMatches(v, '\r') | ByteMatches(v, '\n') | (equals ? ByteMatches(v, '=') : 0);
      if (m == 0) {
        std::memcpy(out, &v, 8);
        in += 8;
        out += 8;
        continue;
      }
      int k = std::countr_zero(m) / 8;
      if (in - out >= 8) std::memcpy(out, &v, 8);
      else for (int j = 0; j < k; ++j) out[j] = in[j];
      in += k;
      out += k;
      return;
    }
  }
  unsigned char mask = equals ? 3 : 1;
  while (in != stop && (kStops[static_cast<unsigned char>(*in)] & mask) == 0) *out++ = *in++;
}

// The first CR or LF at or after i, or size.
std::size_t FindBreak(const char* buf, std::size_t i, std::size_t size) {
  if constexpr (std::endian::native == std::endian::little) {
    while (size - i >= 8) {
      std::uint64_t v;
      std::memcpy(&v, buf + i, 8);
      std::uint64_t m = ByteMatches(v, '\r') | ByteMatches(v, '\n');
      if (m != 0) return i + static_cast<std::size_t>(std::countr_zero(m) / 8);
      i += 8;
    }
  }
  while (i < size && buf[i] != '\r' && buf[i] != '\n') ++i;
  return i;
}

// Collects the saved text and hands it on in large pieces.
class TChunkWriter {
 public:
  explicit TChunkWriter(TByteSink& sink) : sink_(sink), buf_(new char[kSize]) {}
  void Put(const char* p, std::size_t n) {
    if (n > kSize - used_) {
      Flush();
      if (n >= kSize) { sink_.Write(p, n); return; }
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
  static constexpr std::size_t kSize = 1 << 20;
  TByteSink& sink_;
  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
};

class TStringSink : public TByteSink {
 public:
  void Write(const char* data, std::size_t size) override { text.append(data, size); }
  std::string text;
};

}  // namespace

void TIniDocument::ParseText(std::string_view bytes) {
  std::unique_ptr<char[]> copy(new char[bytes.size() + 1]);
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  ParseText(std::move(copy), bytes.size());
}

// Works in place: every kept line is written back over the bytes it came
// from (it is never longer), in one pass over the bytes. The lines of a
// section are joined by CR LF while each line's own break leaves room for
// it, as it does in a file with CR LF breaks; a section that meets a
// one-byte break is joined by LF.
void TIniDocument::ParseText(std::unique_ptr<char[]> bytes, std::size_t size) {
  char* const buf = bytes.get();
  std::size_t w = 0;              // write cursor
  std::uint32_t current = kNone;  // section receiving lines
  std::size_t block_start = 0;
  bool crlf = true;

  auto is_break = [&](std::size_t i) { return buf[i] == '\r' || buf[i] == '\n'; };
  auto line_end = [&](std::size_t i) { return FindBreak(buf, i, size); };
  auto after_break = [&](std::size_t e) -> std::size_t {
    if (e >= size) return size;
    return e + ((buf[e] == '\r' && e + 1 < size && buf[e + 1] == '\n') ? 2 : 1);
  };
  auto close_section = [&] {
    if (current == kNone) return;
    TIniSection& sec = slots_[current];
    sec.lines_ = buf + block_start;
    sec.lines_len_ = w - block_start;
    sec.form_ = crlf ? TIniSection::Form::kLoadedCrlf : TIniSection::Form::kLoadedLf;
  };
  // Puts the break before a line that starts at s (none before the first).
  auto join = [&](std::size_t s) {
    if (w == block_start) return;
    if (crlf && w + 2 > s) {
      // No room for CR LF here: rejoin what this section has with LF.
      std::size_t r = block_start;
      for (std::size_t i = block_start; i < w; ++i)
        if (buf[i] != '\r') buf[r++] = buf[i];
      w = r;
      crlf = false;
    }
    if (crlf) buf[w++] = '\r';
    buf[w++] = '\n';
  };

  for (std::size_t pos = 0; pos < size;) {
    std::size_t s = pos;
    while (s < size && IsBlank(buf[s]) && !is_break(s)) ++s;
    if (s == size || is_break(s)) {  // a blank line
      pos = after_break(s);
      continue;
    }
    if (buf[s] == ';' || (current == kNone && buf[s] != '[')) {  // a comment, or text before any header
      pos = after_break(line_end(s));
      continue;
    }

    if (buf[s] == '[') {
      std::size_t e = line_end(s);
      pos = after_break(e);
      while (e > s && IsBlank(buf[e - 1])) --e;
      if (buf[e - 1] == ']' && e - s >= 2) {
        std::size_t ns = s + 1, ne = e - 1;
        while (ns < ne && IsBlank(buf[ns])) ++ns;
        while (ne > ns && IsBlank(buf[ne - 1])) --ne;
        close_section();
        std::memmove(buf + w, buf + ns, ne - ns);
        current = LinkSection(buf + w, ne - ns, TIniSection::Form::kLoadedCrlf);
        w += ne - ns;
        block_start = w;
        crlf = true;
        continue;
      }
      if (current == kNone) continue;
      // An ordinary line that happens to begin with "[": read it again below.
    }

    // A key or keyless line, copied byte by byte: blanks before the first
    // "=" are taken back when it comes, blanks after it are skipped. Plain
    // local pointers, so that the byte stores cannot make the compiler
    // reload them.
    join(s);
    char* out = buf + w;
    char* const out0 = out;
    const char* in = buf + s;
    const char* const stop = buf + size;
    bool split = false;
    for (;;) {
      CopyOrdinary(in, stop, out, !split);
      if (in == stop || *in != '=') break;  // the end of the line
      ++in;
      while (out > out0 && IsBlank(out[-1])) --out;
      *out++ = '=';
      while (in != stop && IsBlank(*in) && *in != '\r' && *in != '\n') ++in;
      split = true;
    }
    while (out > out0 && IsBlank(out[-1])) --out;
    w = static_cast<std::size_t>(out - buf);
    pos = after_break(static_cast<std::size_t>(in - buf));
  }
  close_section();
  buffer_ = std::move(bytes);
}

void TIniDocument::WriteText(TByteSink& sink) const {
  TChunkWriter out(sink);
  for (std::uint32_t id = head_; id != kNone; id = slots_[id].next_) {
    const TIniSection& s = slots_[id];
    out.Put("[", 1);
    out.Put(s.name_, s.name_len_);
    out.Put("]\r\n", 3);
    if (s.form_ == TIniSection::Form::kLoadedCrlf) {
      // Already in the saved form: one copy for the whole section.
      if (s.lines_len_ != 0) {
        out.Put(s.lines_, s.lines_len_);
        out.Put("\r\n", 2);
      }
    } else {
      std::size_t joiner = s.form_ == TIniSection::Form::kLoadedLf ? 1 : 0;
      internal::WalkLines(s.lines_, s.lines_len_, joiner, [&](std::string_view line, const char*, const char*) {
        out.Put(line);
        out.Put("\r\n", 2);
      });
    }
    out.Put("\r\n", 2);
  }
  out.Flush();
}

std::string TIniDocument::Text() const {
  TStringSink sink;
  WriteText(sink);
  return std::move(sink.text);
}

std::unique_ptr<TIniDocument> LoadDocument(const std::string& path, const TCodePage& code_page) {
  auto doc = std::make_unique<TIniDocument>(path, code_page);
  if (path.empty()) return doc;
  std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
  if (!file) return doc;
  std::string_view bytes = file->Bytes();
  bool bom = bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
  if (bom || bytes.find('\0') != std::string_view::npos) {
    file->CheckBytes();
    throw EFormatError(path);
  }
  doc->ParseText(bytes);
  file->CheckBytes();
  doc->file_ = std::move(file);
  return doc;
}

void SaveDocument(const TIniDocument& document) {
  WriteDocumentFile(document.path(), document.file_.get(), [&](TByteSink& sink) { document.WriteText(sink); });
}

}  // namespace linkfix
