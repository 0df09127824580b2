// Errors that only the Windows edge raises.
#pragma once

#include "ini/errors.h"

namespace linkfix {

// A window the program needs (the notice box) could not be created.
class EOutOfResources : public Exception {
 public:
  EOutOfResources();
};

namespace messages {
// "ウィンドウを作成できません" - the window cannot be created
inline constexpr std::string_view kWindowError =
    "\x83\x45\x83\x42\x83\x93\x83\x68\x83\x45\x82\xf0\x8d\xec\x90\xac\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1";
}  // namespace messages

}  // namespace linkfix
