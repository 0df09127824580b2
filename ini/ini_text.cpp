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
// from (it is never longer), the lines of a section joined by "\n" where a
// line break or a dropped byte stood.
void TIniDocument::ParseText(std::unique_ptr<char[]> bytes, std::size_t size) {
  char* const buf = bytes.get();
  std::size_t w = 0;              // write cursor
  std::uint32_t current = kNone;  // section receiving lines
  std::size_t block_start = 0;

  auto close_section = [&] {
    if (current == kNone) return;
    TIniSection& s = slots_[current];
    s.lines_ = buf + block_start;
    s.lines_len_ = w - block_start;
  };

  for (std::size_t pos = 0; pos < size;) {
    std::size_t s = pos, e = pos;
    while (e < size && buf[e] != '\r' && buf[e] != '\n') ++e;
    pos = e;
    if (pos < size) pos += (buf[pos] == '\r' && pos + 1 < size && buf[pos + 1] == '\n') ? 2 : 1;

    while (s < e && IsBlank(buf[s])) ++s;
    while (e > s && IsBlank(buf[e - 1])) --e;
    if (s == e || buf[s] == ';') continue;

    if (buf[s] == '[' && buf[e - 1] == ']' && e - s >= 2) {
      std::size_t ns = s + 1, ne = e - 1;
      while (ns < ne && IsBlank(buf[ns])) ++ns;
      while (ne > ns && IsBlank(buf[ne - 1])) --ne;
      close_section();
      std::memmove(buf + w, buf + ns, ne - ns);
      current = AppendSection(buf + w, ne - ns, true);
      w += ne - ns;
      block_start = w;
      continue;
    }
    if (current == kNone) continue;

    if (w != block_start) buf[w++] = '\n';
    const char* eq = static_cast<const char*>(std::memchr(buf + s, '=', e - s));
    if (!eq) {
      std::memmove(buf + w, buf + s, e - s);
      w += e - s;
      continue;
    }
    std::size_t p = static_cast<std::size_t>(eq - buf);
    std::size_t ke = p, vs = p + 1;
    while (ke > s && IsBlank(buf[ke - 1])) --ke;
    while (vs < e && IsBlank(buf[vs])) ++vs;
    std::memmove(buf + w, buf + s, ke - s);
    w += ke - s;
    buf[w++] = '=';
    std::memmove(buf + w, buf + vs, e - vs);
    w += e - vs;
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
    internal::WalkLines(s.lines_, s.lines_len_, s.loaded_, [&](std::string_view line, const char*, const char*) {
      out.Put(line);
      out.Put("\r\n", 2);
    });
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
