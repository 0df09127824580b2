// The line reader: the one place that says where a line breaks, what is
// trimmed, what a line is (blank, comment, header, key line, keyless line),
// how a key line splits, and whether a line stands as the save writes it.
// The load, the walks over a section's lines and everything else that reads
// loaded text are its callers. The model tests and the fuzzers compare it
// with a plain model of the rules (tests/ini_model.h).
//
// How it reads: the text is taken in 64-byte blocks, each turned once into
// masks (ini/ini_scan.h) of the bytes that end a line and of the key
// separators; a line is popped off them by its first stop and the first
// separator before it, a long line running on through the blocks after its
// own. The last block, which the text may not fill, is copied into a padded
// buffer and goes the same way. The bytes at a line's ends are then looked
// at one by one, to trim and to tell its kind: a line rarely has a blank to
// trim, so that costs a few bytes a line.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ini/ini_scan.h"

namespace linkfix::internal {

enum class TLineKind {
  kBlank,    // nothing but blanks
  kComment,  // ";" first once trimmed: dropped
  kHeader,   // "[" ... "]" once trimmed: a section's name
  kKey,      // name "=" value
  kKeyless,  // any other line: kept whole
  kNul,      // a NUL where a NUL is no text: the text is no document
};

// A span of the text: a header's name.
struct TNameSpan {
  std::size_t begin, end;
};

// One line as read.
struct TLineRead {
  TLineKind kind;
  std::size_t begin, end;  // its bytes, the break left out
  // A header: the name, trimmed within the brackets. A key line: the key
  // name. A keyless line: the line, trimmed.
  std::size_t name_begin, name_end;
  std::size_t value_begin, value_end;  // a key line's value, trimmed
  // The line's bytes and break are exactly what the save writes for it:
  // for a blank line, a bare CR LF.
  bool saved_form;
  bool at_line_start;  // a header whose "[" is the line's first byte
};

class TLineReader {
 public:
  // Reads the lines of text[begin, end). Every CR and every LF ends a line;
  // CR LF ends one; so does `end`. A NUL is a blank byte of its line when
  // nul_is_text; otherwise the line that holds it is read as kNul and
  // nothing after it, so that a large file that is no text is refused where
  // its first NUL is.
  //
  // readable: the bytes text[0, readable) may be looked at (the text goes on
  // past `end`), so that a last block within them needs no padded copy.
  TLineReader(const char* text, std::size_t begin, std::size_t end, bool nul_is_text, std::size_t readable = 0)
      : t_(text),
        pos_(begin),
        end_(end),
        base_(begin),
        readable_(readable > end ? readable : end),
        nul_stops_(!nul_is_text),
        block_(begin - kBlock) {}

  // The next line; false once the text is read. Inlined into each caller's
  // loop: the call itself would cost a good part of a short line.
  [[gnu::always_inline]] bool Next(TLineRead& l) {
    if (pos_ >= end_) return false;
    const std::size_t s = pos_;
    if (s - block_ >= kBlock) Load(s);  // (the first block too: block_ starts a block before it)
    // The line's stop, and the first separator before it: in this block
    // for all but a long line.
    const auto off = static_cast<unsigned>(s - block_);
    const std::uint64_t stops = stop_ >> off;
    std::size_t q, eq;
    if (stops != 0) [[likely]] {
      const auto len = static_cast<unsigned>(std::countr_zero(stops));
      q = s + len;
      const std::uint64_t e = (eq_ >> off) & ((std::uint64_t{1} << len) - 1);
      eq = e != 0 ? s + static_cast<std::size_t>(std::countr_zero(e)) : kNone;
    } else {
      q = RunOn(s, off, eq);
    }
    l.begin = s;
    l.end = q;
    bool crlf = false;
    if (q >= end_) {
      pos_ = end_;
    } else if (const char stop = t_[q]; stop == '\r') {
      crlf = q + 1 < end_ && t_[q + 1] == '\n';
      pos_ = q + (crlf ? 2 : 1);
    } else if (stop == '\n') {
      pos_ = q + 1;
    } else {  // a NUL, where it stops a line
      l.kind = TLineKind::kNul;
      pos_ = end_;
      return true;
    }
    Classify(l, eq, crlf);
    return true;
  }

  // Where the next line begins.
  std::size_t position() const { return pos_; }

  // Passes, from the next line on (a section's first), whole blocks of
  // sections that already stand as the save writes them (see TSavedBlock),
  // told from the blocks' masks, not line by line. headers(names, n) is
  // given the headers passed, n at a time (each a name's [begin, end)),
  // each once the section before it is known to be saved; the next line is
  // then the first of the last section met, which the line reader takes
  // on: it ends where the rules fail, or in the text's last part block.
  template <class F>
  void SkipSaved(F&& headers) {
    pos_ = SkipSaved(t_, base_, pos_, end_, headers);
  }

 private:
  // SkipSaved from `body` on; returns where the line reader takes on. Apart,
  // and given the reader's state as values, so that the reader of a caller's
  // loop stays in registers.
  template <class F>
  [[gnu::noinline]] static std::size_t SkipSaved(const char* const t, const std::size_t base, std::size_t body,
                                                 const std::size_t end, F& headers) {
    std::size_t block = base + (body - base) / kBlock * kBlock;
    if (end - block < kBlock) return body;
    std::uint64_t skip = Range(0, static_cast<unsigned>(body - block));
    const TScanRoad road = ScanRoad();
    TSavedMarks marks[kSavedChunk];
    TNameSpan names[kSavedNames];
    std::size_t count = 0;
    // A few blocks first, more as the run goes on: where a header fails
    // its check, what was found after it is lost, never more than the run
    // itself.
    for (std::size_t chunk = 1; end - block >= kBlock; chunk = chunk < kSavedChunk ? chunk * 2 : chunk) {
      std::size_t n = (end - block) / kBlock;
      if (n > chunk) n = chunk;
      std::size_t good;
      if (block < base + 3) {  // the three bytes before it are no text: only its bits from body on count
        char pad[3 + kBlock];
        std::memset(pad, ' ', 3);
        std::memcpy(pad + 3, t + block, kBlock);
        n = 1;
        good = SavedBlocks(road, pad + 3, 1, skip, marks);
      } else {
        good = SavedBlocks(road, t + block, n, skip, marks);
      }
      // Bytes up to here keep the rules: an LF among them follows its CR.
      const std::size_t kept = block + good * kBlock;
      for (std::size_t i = 0; i < good; ++i) {
        const std::size_t at_block = block + i * kBlock;
        for (std::uint64_t h = marks[i].header; h != 0; h &= h - 1) {
          const auto bit = static_cast<unsigned>(std::countr_zero(h));
          const std::size_t at = at_block + bit;
          // The header line's CR: the first stop after its "[", in the same
          // block or the next where those keep the rules.
          std::size_t cr;
          if (const std::uint64_t after = marks[i].cr & (~std::uint64_t{1} << bit); after != 0) {
            cr = at_block + static_cast<std::size_t>(std::countr_zero(after));
          } else if (i + 1 < good && marks[i + 1].cr != 0) {
            cr = at_block + kBlock + static_cast<std::size_t>(std::countr_zero(marks[i + 1].cr));
          } else {
            for (cr = at + 1; cr < end && t[cr] != '\r' && t[cr] != '\n' && t[cr] != 0;) ++cr;
          }
          // "[", the name with no blank at either end, "]", CR LF (a CR the
          // masks found is one; a CR followed by LF where those keep the rules).
          if ((cr + 1 >= kept && (cr + 1 >= end || t[cr] != '\r' || t[cr + 1] != '\n')) || t[cr - 1] != ']' ||
              IsBlank(t[at + 1]) || IsBlank(t[cr - 2])) {
            headers(names, count);
            return body;
          }
          names[count++] = TNameSpan{at + 1, cr - 1};
          body = cr + 2;
          if (count == kSavedNames) {
            headers(names, count);
            count = 0;
          }
        }
      }
      if (good < n) break;
      block += n * kBlock;
      skip = 0;
    }
    headers(names, count);
    return body;
  }

 public:

  // Passes, from the next line on, lines that cannot be headers (those
  // whose first byte once blanks are passed is no "[") unread: the road of
  // the load through text where nothing but the next header matters. It
  // looks only at each "[" a block's masks show, and at the blanks before it
  // back to its line's start; a block that holds a NUL that stops is left to
  // Next, line by line. True where any line was passed.
  bool SkipToHeader() {
    const std::size_t from = pos_;
    if (from >= end_ || t_[from] == '[') return false;
    for (std::size_t s = from;;) {
      const std::size_t block = base_ + (s - base_) / kBlock * kBlock;
      const THeaderMasks h = HeaderMasksAt(block);
      if (h.nul) {
        pos_ = LineStart(from, s);
        return pos_ != from;
      }
      for (std::uint64_t marks = h.bracket & (~std::uint64_t{0} << (s - block)); marks != 0; marks &= marks - 1) {
        const std::size_t at = block + static_cast<std::size_t>(std::countr_zero(marks));
        std::size_t p = at;
        while (p > from && IsBlank(t_[p - 1]) && !IsStop(t_[p - 1])) --p;
        if (p == from || IsStop(t_[p - 1])) {
          pos_ = p;
          return p != from;
        }
      }
      s = block + kBlock;
      if (s >= end_) {
        pos_ = end_;
        return true;
      }
    }
  }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  static constexpr std::size_t kSavedChunk = 64, kSavedNames = 256;  // blocks; headers handed on at once

  bool IsStop(char c) const { return c == '\r' || c == '\n' || (c == 0 && nul_stops_); }
  // The start of the line that holds `at`, no earlier than `from` (a line
  // start).
  std::size_t LineStart(std::size_t from, std::size_t at) const {
    while (at > from && !IsStop(t_[at - 1])) --at;
    return at;
  }

  // A line that runs past its block: its stop in a later one, and its
  // first separator wherever it is.
  std::size_t RunOn(std::size_t s, unsigned off, std::size_t& eq) {
    const std::uint64_t e = eq_ >> off;
    eq = e != 0 ? s + static_cast<std::size_t>(std::countr_zero(e)) : kNone;
    for (;;) {
      Load(block_ + kBlock);
      const std::uint64_t stops = stop_;
      const std::uint64_t before = stops != 0 ? (stops & (0 - stops)) - 1 : ~std::uint64_t{0};
      if (const std::uint64_t more = eq_ & before; more != 0 && eq == kNone)
        eq = block_ + static_cast<std::size_t>(std::countr_zero(more));
      if (stops != 0) return block_ + static_cast<std::size_t>(std::countr_zero(stops));
    }
  }

  // The masks of the block that holds `at`. Blocks lie at 64-byte steps from
  // where the reading began. Past `end` nothing is a separator, and `end`
  // itself is a stop.
  void Load(std::size_t at) {
    block_ = base_ + (at - base_) / kBlock * kBlock;
    const std::size_t have = end_ - block_;
    TBlockMasks m;
    if (have >= kBlock || readable_ - block_ >= kBlock) {
      m = BlockMasks(t_ + block_, nul_stops_);
      if (have >= kBlock) {
        stop_ = m.stop;
        eq_ = m.eq;
        return;
      }
    } else {
      char pad[kBlock];
      std::memcpy(pad, t_ + block_, have);
      std::memset(pad + have, ' ', kBlock - have);
      m = BlockMasks(pad, nul_stops_);
    }
    const auto n = static_cast<unsigned>(have);
    stop_ = (m.stop & Range(0, n)) | (std::uint64_t{1} << n);
    eq_ = m.eq & Range(0, n);
  }

  // The header masks of the block at `block`, the same way: past `end` no
  // byte is a "[" or a NUL.
  THeaderMasks HeaderMasksAt(std::size_t block) const {
    const std::size_t have = end_ - block;
    if (have >= kBlock || readable_ - block >= kBlock) {
      THeaderMasks h = HeaderMasks(t_ + block, nul_stops_);
      if (have < kBlock) {
        h.bracket &= Range(0, static_cast<unsigned>(have));
        if (h.nul) h.nul = std::memchr(t_ + block, 0, have) != nullptr;
      }
      return h;
    }
    char pad[kBlock];
    std::memcpy(pad, t_ + block, have);
    std::memset(pad + have, ' ', kBlock - have);
    return HeaderMasks(pad, nul_stops_);
  }

  // The line's kind and spans, from its bytes [l.begin, l.end) and its
  // first separator.
  [[gnu::always_inline]] void Classify(TLineRead& l, std::size_t eq, bool crlf) const {
    std::size_t s = l.begin, e = l.end;
    l.at_line_start = false;
    // The common key line, told in fewer steps: a name before its first
    // separator, no blank to trim at either end or beside the separator,
    // and no comment or header mark first. What the rules below make of it.
    if (eq != kNone && eq > s && !IsBlank(t_[s]) && t_[s] != ';' && t_[s] != '[' && !IsBlank(t_[e - 1]) &&
        !IsBlank(t_[eq - 1]) && (eq + 1 == e || !IsBlank(t_[eq + 1]))) {
      l.kind = TLineKind::kKey;
      l.name_begin = s;
      l.name_end = eq;
      l.value_begin = eq + 1;
      l.value_end = e;
      l.saved_form = crlf;
      return;
    }
    while (s < e && IsBlank(t_[s])) ++s;
    while (e > s && IsBlank(t_[e - 1])) --e;
    const bool whole = crlf && s == l.begin && e == l.end;  // nothing trimmed, CR LF
    l.name_begin = l.name_end = l.value_begin = l.value_end = s;
    if (s == e) {
      l.kind = TLineKind::kBlank;
      l.saved_form = whole;
      return;
    }
    if (t_[s] == ';') [[unlikely]] {
      l.kind = TLineKind::kComment;
      l.saved_form = false;  // the save drops it
      return;
    }
    if (t_[s] == '[' && e - s >= 2 && t_[e - 1] == ']') {
      std::size_t ns = s + 1, ne = e - 1;
      while (ns < ne && IsBlank(t_[ns])) ++ns;
      while (ne > ns && IsBlank(t_[ne - 1])) --ne;
      l.kind = TLineKind::kHeader;
      l.name_begin = ns;
      l.name_end = ne;
      l.saved_form = whole && ns == s + 1 && ne == e - 1;
      l.at_line_start = s == l.begin;
      return;
    }
    if (eq == kNone) {
      l.kind = TLineKind::kKeyless;
      l.name_end = e;
      l.saved_form = whole;
      return;
    }
    // Split at the first separator, each side trimmed.
    std::size_t ne = eq, vs = eq + 1;
    while (ne > s && IsBlank(t_[ne - 1])) --ne;
    while (vs < e && IsBlank(t_[vs])) ++vs;
    l.kind = TLineKind::kKey;
    l.name_end = ne;
    l.value_begin = vs;
    l.value_end = e;
    l.saved_form = whole && ne == eq && vs == eq + 1;
  }

  const char* const t_;
  std::size_t pos_;
  const std::size_t end_, base_, readable_;
  const bool nul_stops_;
  std::size_t block_;
  std::uint64_t stop_ = 0, eq_ = 0;
};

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
  // ends_at_bracket: nothing of the next header's line (blanks before its
  // "[") falls among this section's bytes.
  bool Done(bool ends_at_bracket) const { return clean && ended && ends_at_bracket; }
};

}  // namespace linkfix::internal
