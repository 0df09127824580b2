// What the tests, fuzzers and benchmarks ask of a document and a code page
// that the program itself never asks: the whole saved text as a string, a
// section's lines, its loaded bytes where they are its saved text, a lookup
// by name, and whether two code pages behave alike. Built on the document's
// own internals (ini/ini_store.h).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/link_check.h"
#include "ini/code_page.h"
#include "ini/ini_document.h"
#include "ini/ini_store.h"

namespace linkfix {

// The saved text: each section as "[name]", its lines and an empty line,
// every line ended by CR LF.
inline std::string DocumentText(const TIniDocument& doc) {
  struct TStringSink : TByteSink {
    std::string text;
    void Write(const char* data, std::size_t size) override { text.append(data, size); }
  } sink;
  doc.WriteText(sink);
  return std::move(sink.text);
}

inline std::size_t SectionCount(const TIniDocument& doc) { return doc.live(); }

// The section's lines as the load leaves them: trimmed, "name=value" for a
// key line.
inline std::vector<std::string> SectionLines(const TIniDocument& doc, TSectionId section) {
  std::vector<std::string> lines;
  doc.ForEachLine(section, [&](const internal::TLine& l) {
    std::string line(l.name);
    if (l.keyed) line.append(1, '=').append(l.value);
    lines.push_back(std::move(line));
  });
  return lines;
}

// A section's lines exactly as the save writes them (each line and its
// CR LF, then the empty line that ends the section), when the loaded bytes
// already hold that text: a view of them. None for a section written to,
// appended, or loaded in another form.
inline std::optional<std::string_view> SavedLinesText(const TIniDocument& doc, TSectionId section) {
  return doc.SavedLines(section);
}

// A document read from bytes as ParseDocument reads them, its records
// holding only the low `bits` bits of an offset into them: what a document
// of more than 4 GiB is, on a few bytes.
inline TIniDocumentPtr ParseWithOffsetBits(std::string_view text, const TCodePage& code_page, unsigned bits) {
  TIniDocumentPtr doc(new TIniDocument("", code_page));
  doc->SetOffsetBits(bits);
  doc->KeepCopy(text);
  doc->Parse(std::string_view(doc->copy(), text.size()), true);
  return doc;
}

// The section that the operations by name find for a name, or kNoSection.
inline TSectionId FindSection(const TIniDocument& doc, std::string_view name) { return doc.Find(name); }

// The check of a document given as its bytes, read by the rules of the load.
inline TLinkCheck CheckDocumentText(std::string_view bytes, const TCodePage& code_page) {
  TIniDocumentPtr doc = ParseDocument(bytes, code_page);
  return CheckDocument(*doc, bytes);
}

// Whether two code pages read every byte and every pair of bytes alike:
// the same lead and second bytes, character ends and upper-cased forms.
inline bool SameCodePage(const TCodePage& a, const TCodePage& b) {
  for (unsigned x = 0; x < 256; ++x) {
    const auto lead = static_cast<unsigned char>(x);
    if (a.IsLeadByte(lead) != b.IsLeadByte(lead) || a.IsTrailByte(lead) != b.IsTrailByte(lead)) return false;
    for (unsigned y = 0; y < 256; ++y) {
      const std::string pair{static_cast<char>(x), static_cast<char>(y)};
      if (a.FoldName(pair) != b.FoldName(pair) || a.CharNext(pair, 0) != b.CharNext(pair, 0)) return false;
    }
  }
  return true;
}

}  // namespace linkfix
