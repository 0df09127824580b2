// The failure report on Windows: a system message box, then exit status 1.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/failure_report.h"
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

// The report's text for the screen: a path too wide for the box is
// shortened in its middle, so that it takes at most half the work area in
// the message-box font at the screen's DPI (the box wraps the words around
// it); the path of a copy of the old bytes (a journal) is instead broken
// into lines of that width, whole. Allocates nothing.
void FormatReportForScreen(TFailureReport& report, const Exception& error) noexcept;
// The width, in pixels, that text takes on the screen in that font, and
// the most a path may take.
int ReportTextWidth(std::string_view text) noexcept;
int ReportPathLimit() noexcept;

// Builds the report for an error raised in this module and shows it with
// MessageBoxA (no owner, task-modal, stop icon, OK); returns when the user
// dismisses it. Allocates nothing.
void ShowFailureReport(const Exception& error) noexcept;

}  // namespace linkfix
