#include "app/program_main.h"

#include <new>

#include "app/messages.h"
#include "app/repair.h"

namespace linkfix {
namespace {

// An error of a kind the program does not know, reported under the base kind.
class TUnknownError : public Exception {
 public:
  TUnknownError() : Exception("Exception", "") {}
};

}  // namespace

int ProgramMain(TProgramHost& host) {
  if (host.FirstArgument().empty()) {
    host.ShowNotice(messages::kInstruction);
    return 0;
  }
  RepairLinks(host.FirstArgument(), host.CodePage());
  host.ShowNotice(messages::kCompletion);
  return 0;
}

int RunGuarded(TProgramHost& host) noexcept {
  // Made before the run: reporting that memory has run out must not need
  // memory. (A first call that cannot make them ends the process, before
  // anything was touched.)
  static const EOutOfMemory out_of_memory;
  static const TUnknownError unknown_error;
  try {
    return ProgramMain(host);
  } catch (const Exception& error) {
    host.ReportFailure(error);
  } catch (const std::bad_alloc&) {
    host.ReportFailure(out_of_memory);
  } catch (...) {
    host.ReportFailure(unknown_error);
  }
  return 1;
}

}  // namespace linkfix
