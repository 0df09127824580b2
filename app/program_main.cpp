#include "app/program_main.h"

#include <charconv>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>

#include "app/link_check.h"
#include "app/messages.h"
#include "app/repair.h"

namespace linkfix {
namespace {

// An error of a kind the program does not know, reported under the base kind.
class TUnknownError : public Exception {
 public:
  TUnknownError() : Exception("Exception", "") {}
};

// Made before the run: reporting that memory has run out must not need
// memory. (A first call that cannot make them ends the process, before
// anything was touched.)
struct TReserved {
  EOutOfMemory out_of_memory;
  TUnknownError unknown_error;
};
const TReserved& Reserved() {
  static const TReserved reserved;
  return reserved;
}

// The error in flight, as the program reports it. Call only in a handler.
template <typename Report>
void ReportCurrent(Report&& report) noexcept {
  try {
    throw;
  } catch (const Exception& error) {
    report(error);
  } catch (const std::bad_alloc&) {
    report(Reserved().out_of_memory);
  } catch (...) {
    report(Reserved().unknown_error);
  }
}

// ---- the check's lines ------------------------------------------------------

// One line, made without the heap so that it also reports exhausted memory:
// the program's words are copied (a text too long for them is cut, which
// no message of the program is), the path is only pointed at, so that a
// path of any length is written whole.
struct TLine {
  static constexpr std::size_t kMax = 8191;
  char text[kMax];
  std::size_t size = 0, path_pos = 0;
  std::string_view path;
  bool null_after_path = false;

  void Clear() noexcept {
    size = path_pos = 0;
    path = {};
    null_after_path = false;
  }
  void Put(std::string_view s) noexcept {
    std::size_t n = s.size() < kMax - size ? s.size() : kMax - size;
    std::memcpy(text + size, s.data(), n);
    size += n;
  }
  // Once a line; the path must outlive the line's writing.
  void PutPath(std::string_view p) noexcept {
    path_pos = size;
    path = p;
  }
  // A text of the program with its "%d"s replaced by the numbers in order
  // and its "%s" by the path.
  void PutFilled(std::string_view words, std::initializer_list<std::int64_t> numbers,
                 std::string_view p = {}) noexcept {
    const std::int64_t* next = numbers.begin();
    for (std::size_t at; (at = words.find('%')) != std::string_view::npos && at + 1 < words.size();) {
      Put(words.substr(0, at));
      if (words[at + 1] == 's') {
        PutPath(p);
      } else if (next != numbers.end()) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, *next++).ptr;
        Put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
      }
      words.remove_prefix(at + 2);
    }
    Put(words);
  }
  // The line end, which a cut line keeps too.
  void End() noexcept {
    if (size == kMax) --size;
    text[size++] = '\n';
  }
  TCheckHost::TLine Parts(bool trouble) const noexcept {
    const std::string_view all(text, size);
    return {all.substr(0, path_pos), path, all.substr(path_pos), null_after_path, trouble};
  }
};

std::string_view Words(std::string_view text, TReportScript script) noexcept {
  return script == TReportScript::kAscii ? AsciiForm(text) : text;
}

// "<path>: " (or "<path>" and a NUL) and what the repair would do, in
// sentences.
void FormatCheck(TLine& line, std::string_view path, const TLinkCheck& check, TReportScript script,
                 bool null_after_name) noexcept {
  line.PutPath(path);
  line.null_after_path = null_after_name;
  if (!null_after_name) line.Put(": ");
  if (!check.changes) {
    line.Put(Words(messages::kCheckNothing, script));
    return;
  }
  const std::string_view gap = script == TReportScript::kAscii ? " " : "";
  line.PutFilled(Words(messages::kCheckLinks, script), {check.dropped, check.kept});
  if (check.count_changes) {
    line.Put(gap);
    line.PutFilled(Words(messages::kCheckCount, script), {check.kept});
  }
  if (check.form_changes) {
    line.Put(gap);
    line.Put(Words(messages::kCheckForm, script));
  }
  // Nothing dropped and the count and form as they are: the links move or
  // their values and names are written anew.
  if (check.dropped == 0 && !check.count_changes && !check.form_changes) {
    line.Put(gap);
    line.Put(Words(messages::kCheckTable, script));
  }
}

// A message as the failure report's second line has it: a full stop unless
// it ends with one.
void EndMessage(TLine& line) noexcept {
  if (line.size > 0 && line.text[line.size - 1] != '.') line.Put(".");
}

// The error that stopped the check of a document: its message, which names
// the document, or "<path>: " and a message that does not.
void FormatTrouble(TLine& line, std::string_view path, const Exception& error, TReportScript script) noexcept {
  std::size_t pos = 0, len = 0;
  std::string_view message = MessageInScript(error, script, pos, len);
  if (len == 0) {
    line.PutPath(path);
    line.Put(": ");
    line.Put(message.empty() ? std::string_view(error.KindName()) : message);
  } else {
    line.Put(message.substr(0, pos));
    line.PutPath(message.substr(pos, len));
    line.Put(message.substr(pos + len));
  }
  EndMessage(line);
}

}  // namespace

std::optional<TLinkCheck> TCheckHost::Check(const std::string& path) { return CheckLinks(path, CodePage()); }

void TProgramHost::ShowClosing(std::size_t repaired, std::size_t) {
  if (repaired > 0) ShowNotice(messages::kCompletion);
}

std::string ClosingNotice(std::size_t repaired, std::size_t failed, TReportScript script) {
  static TLine line;
  line.Clear();
  if (repaired > 0) {
    line.Put(Words(messages::kCompletion, script));
    line.Put("\n");
  }
  const auto count = [](std::size_t n) { return static_cast<std::int64_t>(n); };
  line.PutFilled(Words(messages::kClosing, script), {count(repaired + failed), count(repaired), count(failed)});
  return std::string(line.text, line.size);
}

std::vector<std::string> TProgramHost::Documents() {
  std::string first = FirstArgument();
  if (first.empty()) return {};
  return {std::move(first)};
}

int ProgramMain(TProgramHost& host) {
  const std::vector<std::string> documents = host.Documents();
  if (documents.empty()) {
    host.ShowNotice(messages::kInstruction);
    return 0;
  }
  std::size_t repaired = 0;
  for (const std::string& path : documents) {
    try {
      bool put_right = false;
      RepairLinks(path, host.CodePage(), &put_right);
      if (put_right) host.ShowNotice(messages::kPutRight);
      ++repaired;
    } catch (...) {
      // The others are still repaired; this one stays as it was.
      ReportCurrent([&](const Exception& error) { host.ReportFailure(error); });
    }
  }
  if (documents.size() == 1) {
    if (repaired > 0) host.ShowNotice(messages::kCompletion);
  } else {
    host.ShowClosing(repaired, documents.size() - repaired);
  }
  return repaired == documents.size() ? 0 : 1;
}

int RunGuarded(TProgramHost& host) noexcept {
  Reserved();
  try {
    return ProgramMain(host);
  } catch (...) {
    ReportCurrent([&](const Exception& error) { host.ReportFailure(error); });
  }
  return 1;
}

int CheckMain(const std::vector<std::string>& documents, TCheckHost& host, bool null_after_name,
              bool names_only) noexcept {
  Reserved();
  if (documents.empty()) return 2;
  const TReportScript script = host.Script();
  static TLine line;
  int status = 0;
  for (const std::string& path : documents) {
    line.Clear();
    bool trouble = true;
    try {
      std::optional<TLinkCheck> check = host.Check(path);
      if (check && names_only) {
        if (!check->changes) continue;
        if (status == 0) status = 1;
        line.PutPath(path);
        line.null_after_path = null_after_name;
        // A name and its NUL, as find -print0 gives it: no line end.
        if (null_after_name) {
          host.WriteLine(line.Parts(false));
          continue;
        }
        trouble = false;
      } else if (check) {
        FormatCheck(line, path, *check, script, null_after_name);
        trouble = false;
        if (check->changes && status == 0) status = 1;
      } else {
        line.PutFilled(Words(messages::kNoFile, script), {}, path);
        EndMessage(line);
      }
    } catch (...) {
      line.Clear();
      ReportCurrent([&](const Exception& error) {
        FormatTrouble(line, path, error, script);
        line.End();
        // Written here, while the error (which the message may name) lives.
        host.WriteLine(line.Parts(true));
        if (error.SystemError() != 0) host.WriteReason(error.SystemErrorPath(), error.SystemError());
        for (const Exception::TCause& cause : error.Causes()) host.WriteReason(cause.path, cause.number);
      });
      status = 2;
      continue;
    }
    if (trouble) status = 2;
    line.End();
    host.WriteLine(line.Parts(trouble));
  }
  return status;
}

}  // namespace linkfix
