// Errors that only the Windows edge raises.
#pragma once

#include "app/messages.h"
#include "ini/errors.h"

namespace linkfix {

// A window the program needs (the notice box) could not be created.
class EOutOfResources : public Exception {
 public:
  EOutOfResources();
};

}  // namespace linkfix
