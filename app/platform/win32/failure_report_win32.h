// The failure report on Windows: a system message box, then exit status 1.
#pragma once

#include <cstdint>
#include <string_view>

#include "ini/code_page.h"
#include "ini/errors.h"

namespace linkfix {

// Learns, at start-up, the running executable's path and file name as the
// system reports them and where it is loaded, so that a report needs
// nothing at the time of failure.
void LearnModule(const TCodePage& code_page);
std::string_view ModulePath();
std::string_view ModuleName();
std::uintptr_t ModuleBase();

// Builds the report for an error raised in this module and shows it with
// MessageBoxA (no owner, task-modal, stop icon, OK); returns when the user
// dismisses it. Allocates nothing.
void ShowFailureReport(const Exception& error) noexcept;

}  // namespace linkfix
