#include "app/program_main.h"

#include "app/messages.h"
#include "app/repair.h"

namespace linkfix {

int ProgramMain(TProgramHost& host) {
  if (host.FirstArgument().empty()) {
    host.ShowNotice(messages::kInstruction);
    return 0;
  }
  RepairLinks(host.FirstArgument(), host.CodePage());
  host.ShowNotice(messages::kCompletion);
  return 0;
}

}  // namespace linkfix
