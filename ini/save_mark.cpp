#include "ini/save_mark.h"

#include <algorithm>

namespace linkfix {
namespace {

constexpr std::size_t kNonceDigits = 16;
// The tail: kMarkTail, the nonce, CR LF, ending at the mark's last byte.
constexpr std::size_t kTailSize = kMarkTail.size() + kNonceDigits + 2;
constexpr std::size_t kTailAt = kSaveMarkSize - kTailSize;
// Room for the journal's path: after the head and "LENGTH:", before at
// least one space.
constexpr std::size_t kPathRoom = kTailAt - kMarkHead.size() - 4 - 1;

void PutHex(std::string& out, std::uint64_t value) {
  for (int shift = 60; shift >= 0; shift -= 4) out += "0123456789abcdef"[(value >> shift) & 15];
}

std::optional<std::uint64_t> ParseHex(std::string_view digits) {
  if (digits.size() != kNonceDigits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(d);
  }
  return value;
}

// The path the head holds, where the head is whole: "LENGTH:" and that many
// bytes, then a space; a path that ends with "-NONCE" (the journal's name
// does), matching the tail's nonce where that is known.
std::optional<std::string> HeadPath(std::string_view bytes, std::optional<std::uint64_t>& nonce) {
  std::size_t at = kMarkHead.size(), length = 0, digits = 0;
  while (at < bytes.size() && digits < 4 && bytes[at] >= '0' && bytes[at] <= '9') {
    length = length * 10 + static_cast<std::size_t>(bytes[at] - '0');
    ++at;
    ++digits;
  }
  if (digits == 0 || at >= bytes.size() || bytes[at] != ':' || length > kPathRoom) return std::nullopt;
  ++at;
  if (at + length >= bytes.size() || bytes[at + length] != ' ') return std::nullopt;
  const std::string_view path = bytes.substr(at, length);
  if (path.size() < kNonceDigits + 1 || path[path.size() - kNonceDigits - 1] != '-') return std::nullopt;
  const std::optional<std::uint64_t> own = ParseHex(path.substr(path.size() - kNonceDigits));
  if (!own || (nonce && *nonce != *own)) return std::nullopt;
  nonce = own;
  return std::string(path);
}

// The head of `size` bytes over the mark, for the new text (kWriteNew) or
// the old bytes put back (kWriteOld), in a file that holds the mark and at
// least MarkedSize bytes; the mark's head or its tail says "mark" until the
// last move.
std::vector<TMarkMove> HeadMoves(TMarkMove::TKind write, std::uint64_t size) {
  if (size >= kSaveMarkSize) return {{write, 0, kSaveMarkSize}, {TMarkMove::kFlush}};
  std::vector<TMarkMove> moves;
  if (size > kTailAt) {
    // The text reaches into the mark's tail: the cut first, which keeps the
    // mark's head whole, then the text over it.
    moves.push_back({TMarkMove::kCut, size});
    moves.push_back({TMarkMove::kFlush});
    moves.push_back({write, 0, size});
    moves.push_back({TMarkMove::kFlush});
    return moves;
  }
  // The text ends before the mark's tail, which stays until the cut.
  if (size > 0) moves.push_back({write, 0, size});
  moves.push_back({TMarkMove::kFlush});
  moves.push_back({TMarkMove::kCut, size});
  moves.push_back({TMarkMove::kFlush});
  return moves;
}

}  // namespace

std::string MakeSaveMark(std::string_view journal_path, std::uint64_t nonce) {
  std::string_view path = journal_path;
  if (path.size() > kPathRoom) {
    const std::size_t slash = path.rfind('/');
    path = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (path.size() > kPathRoom) path = {};
  }
  std::string mark(kMarkHead);
  mark += std::to_string(path.size());
  mark += ':';
  mark += path;
  mark.resize(kTailAt, ' ');
  mark += kMarkTail;
  PutHex(mark, nonce);
  mark += "\r\n";
  return mark;
}

std::optional<TSaveMark> ReadSaveMark(std::string_view bytes) {
  const bool head = bytes.starts_with(kMarkHead);
  TSaveMark mark;
  if (bytes.size() >= kSaveMarkSize && bytes.substr(kTailAt, kMarkTail.size()) == kMarkTail &&
      bytes.substr(kSaveMarkSize - 2, 2) == "\r\n")
    mark.nonce = ParseHex(bytes.substr(kTailAt + kMarkTail.size(), kNonceDigits));
  if (!head && !mark.nonce) return std::nullopt;
  if (head) {
    if (std::optional<std::string> path = HeadPath(bytes, mark.nonce)) mark.journal = std::move(*path);
  }
  return mark;
}

std::vector<TMarkMove> MarkMoves(std::uint64_t) {
  return {{TMarkMove::kWriteMark}, {TMarkMove::kFlush}};
}

std::vector<TMarkMove> OverwriteMoves(std::uint64_t old_size, std::uint64_t new_size, bool tail_written) {
  const std::uint64_t marked = MarkedSize(old_size);
  std::vector<TMarkMove> moves;
  if (new_size < kSaveMarkSize) {
    // Only the head is new: the file keeps the mark's length until the head
    // is on (M2).
    if (marked > kSaveMarkSize) moves.push_back({TMarkMove::kCut, kSaveMarkSize});
    return moves;
  }
  // Cut first, then write: a program that cuts or grows the file between
  // the two is then overwritten whole rather than leaving zeros or old
  // bytes behind the text.
  if (new_size < marked) moves.push_back({TMarkMove::kCut, new_size});
  const std::uint64_t end = tail_written && new_size > marked ? marked : new_size;
  if (end > kSaveMarkSize) moves.push_back({TMarkMove::kWriteNew, kSaveMarkSize, end});
  return moves;
}

std::vector<TMarkMove> ClearMarkMoves(std::uint64_t new_size) { return HeadMoves(TMarkMove::kWriteNew, new_size); }

std::vector<TMarkMove> PutBackMoves(std::uint64_t old_size, bool mark_again) {
  std::vector<TMarkMove> moves;
  // The head over the mark may have been cut or written in part: the mark
  // whole again first, so that it stands until the old head is back.
  if (mark_again) moves = {{TMarkMove::kWriteMark}, {TMarkMove::kFlush}};
  if (old_size >= kSaveMarkSize) {
    // The old bytes behind the mark, and the old size (a longer new text
    // left its end behind them).
    if (old_size > kSaveMarkSize) moves.push_back({TMarkMove::kWriteOld, kSaveMarkSize, old_size});
    moves.push_back({TMarkMove::kCut, old_size});
    moves.push_back({TMarkMove::kFlush});
  }
  const std::vector<TMarkMove> head = HeadMoves(TMarkMove::kWriteOld, old_size);
  moves.insert(moves.end(), head.begin(), head.end());
  return moves;
}

namespace {

// The file as the moves leave it, move by move, compared with a document
// at every moment on the way.
class TCutProof {
 public:
  TCutProof(std::string_view document, std::string_view old, std::string_view text, std::string_view mark)
      : document_(document), old_(old), text_(text), mark_(mark), file_(old) {}

  // Carries out the moves; true as soon as the document is the file at
  // some moment (with a write cut off after some of its bytes).
  bool Reaches(const std::vector<TMarkMove>& moves) {
    for (const TMarkMove& m : moves) {
      const auto b = static_cast<std::size_t>(m.begin), e = static_cast<std::size_t>(m.end);
      switch (m.kind) {
        case TMarkMove::kWriteMark:
          if (Write(0, mark_)) return true;
          break;
        case TMarkMove::kWriteNew:
          if (Write(b, text_.substr(b, e - b))) return true;
          break;
        case TMarkMove::kWriteOld:
          if (Write(b, old_.substr(b, e - b))) return true;
          break;
        case TMarkMove::kCut:
          file_.resize(b, '\0');
          break;
        case TMarkMove::kFlush:
          break;
      }
      if (file_ == document_) return true;
    }
    return false;
  }
  // The part beyond the old end, written first where no room is reserved.
  bool WritesTail(std::uint64_t from) {
    const auto at = static_cast<std::size_t>(from);
    return at < text_.size() && Write(at, text_.substr(at));
  }

 private:
  // Writes `bytes` at `at`; true where the document is the file with some
  // of those bytes (their first ones) written.
  bool Write(std::size_t at, std::string_view bytes) {
    bool reached = false;
    if (document_.size() >= at) {
      // The longest run of the bytes the document holds at `at`; the rest of
      // the document must then be the file as it was (a shorter run that
      // fits leaves the same rest, so the longest decides).
      const std::string_view there = document_.substr(at);
      std::size_t landed = 0;
      while (landed < bytes.size() && landed < there.size() && there[landed] == bytes[landed]) ++landed;
      const std::size_t end = at + landed;
      const std::string_view file(file_);
      if (at <= file.size() && document_.size() == std::max(file.size(), end) &&
          document_.substr(0, at) == file.substr(0, at))
        reached = end >= file.size() || document_.substr(end) == file.substr(end);
    }
    if (file_.size() < at + bytes.size()) file_.resize(at + bytes.size(), '\0');
    file_.replace(at, bytes.size(), bytes);
    return reached;
  }

  std::string_view document_, old_, text_, mark_;
  std::string file_;
};

}  // namespace

bool IsCutSave(std::string_view document, std::string_view old, std::string_view text, std::string_view mark) {
  if (mark.size() != kSaveMarkSize) return false;
  const std::uint64_t old_size = old.size(), new_size = text.size();
  for (const bool tail_first : {false, true}) {
    TCutProof proof(document, old, text, mark);
    if (proof.Reaches(MarkMoves(old_size))) return true;
    const bool tail = tail_first && new_size > MarkedSize(old_size);
    if (tail && proof.WritesTail(MarkedSize(old_size))) return true;
    if (proof.Reaches(OverwriteMoves(old_size, new_size, tail))) return true;
    if (proof.Reaches(ClearMarkMoves(new_size))) return true;
  }
  return false;
}

}  // namespace linkfix
