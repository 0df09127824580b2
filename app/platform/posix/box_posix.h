// The program's boxes on a Linux desktop, each shown by the GTK module in a
// child process, so that whatever happens to the toolkit or the display the
// run ends with its own status and the terminal copy of what was not seen.
#pragma once

namespace linkfix {

enum class TBoxIcon { kNone, kStop };

// Learns, at start-up, where the module is: beside the executable (a build
// folder) or in the library folder of its installation. A run that has not
// learned it shows no box: its texts go to the terminal.
void LearnBoxModule(const char* executable_path);

// Shows the box (UTF-8 title and text) and waits for it. True when the user
// dismissed it; false when the run shows no boxes, no display was named or
// could be opened, the module could not be loaded, or the box ended before
// the user dismissed it.
bool ShowBox(const char* title, const char* text, TBoxIcon icon);

}  // namespace linkfix
