// The load's line rules in full: where a line breaks, what is trimmed, what
// a line is (blank, comment, header, key line, keyless line), how a key line
// splits, and whether a line and a section already stand as the save writes
// them. The fast roads (ini/ini_scan.h) restate the part of these rules that
// plain lines need (a header, a comment, a blank at an end or beside the
// "=", the CR LF break), and the parse judges the saved form of the lines
// they take; every other line comes here. The model tests and the fuzzers
// compare every road with a plain model of the rules, which keeps the
// copies in step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ini/ini_scan.h"

namespace linkfix::internal {

// A line as cut from the text: its bytes [begin, end), break left out.
struct TCut {
  std::size_t begin, end;
  std::size_t next;  // where the next line begins
  std::size_t eq;    // its first "=", or kNoEq
  bool crlf;         // ended by CR LF (not CR or LF alone, nor the text's end)
  bool nul;          // a NUL was met (and the cut stopped there unless nul_is_text)
};

// Every CR and every LF ends a line; CR LF ends one. A NUL is an ordinary
// (blank) byte of a line when nul_is_text; otherwise the cut stops at it,
// so that a large file that is no text is refused where its first NUL is.
inline TCut CutLine(const char* t, std::size_t p, std::size_t size, bool nul_is_text) {
  TCut c{p, p, p, kNoEq, false, false};
  std::size_t i = p, q;
  for (;;) {
    std::size_t eq;
    q = FindStop(t, i, size, eq);
    if (c.eq == kNoEq) c.eq = eq;
    if (q >= size || t[q] != 0) break;
    c.nul = true;
    if (!nul_is_text) break;
    i = q + 1;
  }
  c.end = q;
  c.crlf = q + 1 < size && t[q] == '\r' && t[q + 1] == '\n';
  c.next = q >= size ? size : q + (c.crlf ? 2 : 1);
  return c;
}

// The cut of a line that the 16-byte road found at p.
inline TCut ShortCut(std::size_t p, const TShortLine& l) {
  return TCut{p, p + l.len, p + l.next, l.eq == l.len ? kNoEq : p + l.eq, l.crlf, false};
}

enum class TLineKind { kBlank, kComment, kHeader, kKey, kKeyless };

// What a cut line is, by the load's rules.
struct TRead {
  TLineKind kind;
  // A header: the name. A key line: the key name. A keyless line: the line.
  std::size_t name_begin = 0, name_end = 0;
  std::size_t value_begin = 0, value_end = 0;  // a key line's value
  // The line's bytes and break are exactly what the save writes for it:
  // for a blank line, a bare CR LF.
  bool saved_form = false;
  bool at_line_start = false;  // a header whose "[" is the line's first byte
};

inline TRead ReadLine(const char* t, const TCut& c) {
  std::size_t s = c.begin, e = c.end;
  while (s < e && IsBlank(t[s])) ++s;
  while (e > s && IsBlank(t[e - 1])) --e;
  const bool trimmed = s == c.begin && e == c.end;
  TRead r{TLineKind::kBlank};
  if (s == e) {
    r.saved_form = trimmed && c.crlf;
    return r;
  }
  if (t[s] == ';') {
    r.kind = TLineKind::kComment;  // only where the trimmed line begins
    return r;
  }
  if (e - s >= 2 && t[s] == '[' && t[e - 1] == ']') {
    std::size_t ns = s + 1, ne = e - 1;
    while (ns < ne && IsBlank(t[ns])) ++ns;
    while (ne > ns && IsBlank(t[ne - 1])) --ne;
    r.kind = TLineKind::kHeader;
    r.name_begin = ns;
    r.name_end = ne;
    r.saved_form = trimmed && c.crlf && ns == s + 1 && ne == e - 1;
    r.at_line_start = s == c.begin;
    return r;
  }
  r.name_begin = s;
  if (c.eq == kNoEq) {
    r.kind = TLineKind::kKeyless;
    r.name_end = e;
    r.saved_form = trimmed && c.crlf;
    return r;
  }
  // Split at the first "=", each side trimmed.
  std::size_t ne = c.eq, vs = c.eq + 1;
  while (ne > s && IsBlank(t[ne - 1])) --ne;
  while (vs < e && IsBlank(t[vs])) ++vs;
  r.kind = TLineKind::kKey;
  r.name_end = ne;
  r.value_begin = vs;
  r.value_end = e;
  r.saved_form = trimmed && c.crlf && ne == c.eq && vs == c.eq + 1;
  return r;
}

// Whether a loaded section's bytes, from the end of its header line to the
// "[" of the next header, are exactly what the save writes for its lines:
// every line in saved form, and one empty line, its last.
struct TSectionForm {
  bool clean = true;
  bool ended = false;  // the empty line was met

  void Line(bool saved_form) {
    if (!saved_form || ended) clean = false;
  }
  void Empty(bool saved_form) {
    if (!saved_form || ended) clean = false;
    ended = true;
  }
  // Plain lines in CR LF, in order: bit i of `starts` for each line, of
  // `empty` for each that is empty, of `unsaved` for each that is not in
  // the saved form. The same as Line and Empty called for each in turn;
  // Line(true) changes nothing before the empty line, and Line(false)
  // makes the section unclean wherever it stands.
  void PlainLines(std::uint64_t starts, std::uint64_t empty, std::uint64_t unsaved) {
    if (unsaved != 0) clean = false;
    if (starts == 0 || !clean) return;
    if (!ended) {
      if (empty == 0) return;
      const std::uint64_t first = empty & (0 - empty);
      Empty(true);
      starts &= ~(first | (first - 1));
    }
    if (starts != 0) Line(true);
  }

  // ends_at_bracket: nothing of the next header's line (blanks before its
  // "[") falls among this section's bytes.
  bool Done(bool ends_at_bracket) const { return clean && ended && ends_at_bracket; }
};

}  // namespace linkfix::internal
