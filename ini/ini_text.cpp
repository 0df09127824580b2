// The text form: cutting the file's bytes into sections and lines, and
// writing them back in the fixed layout.
#include <cstring>

#include "ini/file_io.h"
#include "ini/ini_document.h"
#include "ini/ini_internal.h"

namespace linkfix {
namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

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
  auto line_end = [&](std::size_t i) {
    while (i < size && !is_break(i)) ++i;
    return i;
  };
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
    // "=" are taken back when it comes, blanks after it are skipped.
    join(s);
    const std::size_t w0 = w;
    std::size_t i = s;
    bool split = false;
    while (i < size && !is_break(i)) {
      char c = buf[i++];
      if (c == '=' && !split) {
        while (w > w0 && IsBlank(buf[w - 1])) --w;
        buf[w++] = '=';
        while (i < size && IsBlank(buf[i]) && !is_break(i)) ++i;
        split = true;
        continue;
      }
      buf[w++] = c;
    }
    while (w > w0 && IsBlank(buf[w - 1])) --w;
    pos = after_break(i);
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
  std::optional<TFileBytes> file = ReadDocumentFile(path);
  if (!file) return doc;
  std::string_view bytes(file->data.get(), file->size);
  bool bom = bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
  if (bom || bytes.find('\0') != std::string_view::npos) throw EFormatError(path);
  doc->ParseText(std::move(file->data), file->size);
  return doc;
}

void SaveDocument(const TIniDocument& document) {
  WriteDocumentFile(document.path(), [&](TByteSink& sink) { document.WriteText(sink); });
}

}  // namespace linkfix
