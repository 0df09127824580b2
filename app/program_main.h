// The program's own logic, apart from the platform it runs on, and the one
// guarded run that every platform's entry calls.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/failure_report.h"
#include "app/link_check.h"
#include "ini/code_page.h"
#include "ini/errors.h"

namespace linkfix {

// What the platform gives the program: the documents named, the code page,
// the notice box and the failure report.
class TProgramHost {
 public:
  virtual ~TProgramHost() = default;
  // For a platform that names only one document: the first argument, empty
  // for none. By default none.
  virtual std::string FirstArgument() { return {}; }
  // The documents to repair, in order; none asks for one. By default the
  // first argument, when it is not empty.
  virtual std::vector<std::string> Documents();
  virtual const TCodePage& CodePage() const = 0;
  // Shows one Shift-JIS message and returns when the user dismisses it.
  virtual void ShowNotice(std::string_view message) = 0;
  // Ends a run of several documents, of which `failed` could not be
  // repaired. By default the completion message, where one was repaired.
  virtual void ShowClosing(std::size_t repaired, std::size_t failed);
  // Shows the failure report for an error that ended a repair and returns
  // when it is dismissed; the run then ends with status 1. Must not need
  // memory: it also reports that memory has run out.
  virtual void ReportFailure(const Exception& error) noexcept = 0;
};

// Repairs each document in turn and says so once at the end (ShowNotice for
// one document, ShowClosing for several), or asks for one. A document whose
// repair fails is reported and the others are still repaired. Returns the exit status: 0, or 1 when a repair failed; errors
// outside a repair (the notice) pass to the caller unchanged.
int ProgramMain(TProgramHost& host);

// The program's one top-level handler: runs ProgramMain and reports any
// error that leaves it (or a repair), an exhausted heap as EOutOfMemory and
// an error of a kind the program does not know under the base kind
// "Exception". Returns the exit status: 0, or 1 after a report.
int RunGuarded(TProgramHost& host) noexcept;

// The notice that ends a run of several documents: the completion message
// where one was repaired, then a line with how many there were, how many
// were repaired and how many failed; in Shift-JIS or in ASCII.
std::string ClosingNotice(std::size_t repaired, std::size_t failed, TReportScript script);

// Where the check writes: one line a document.
class TCheckHost {
 public:
  virtual ~TCheckHost() = default;
  virtual const TCodePage& CodePage() const = 0;
  // Reads and checks one document: none where no file is there. By
  // default CheckLinks.
  virtual std::optional<TLinkCheck> Check(const std::string& path);
  // The program's words in Shift-JIS, or their ASCII transliteration for a
  // terminal that cannot show Japanese.
  virtual TReportScript Script() const = 0;
  // One line: the words before the path, the path (whole, however long),
  // and the words after it, which end in LF. Where null_after_path, the
  // path goes out byte for byte and a NUL follows it. A document that could
  // not be checked (trouble) goes to standard error.
  struct TLine {
    std::string_view before, path, after;
    bool null_after_path = false;
    bool trouble = false;
  };
  virtual void WriteLine(const TLine& line) noexcept = 0;
  // After the line of a document that could not be checked because a call
  // of the system failed: why, in the system's words, for the file named.
  // By default nothing.
  virtual void WriteReason(std::string_view /*path*/, int /*system_error*/) noexcept {}
};

// Checks each document in turn, writing nothing to any file. Each line that
// says what a repair would do begins with the document's name and ": ", or
// with the name and a NUL where null_after_name (for scripts: a name can
// hold any other byte). Where names_only, only the names of the documents
// a repair would change are written, each ended by LF, or by a NUL where
// null_after_name. Returns the exit status: 0 when no document would
// change, 1 when one would, 2 when one could not be read (or none was named).
int CheckMain(const std::vector<std::string>& documents, TCheckHost& host, bool null_after_name = false,
              bool names_only = false) noexcept;

}  // namespace linkfix
