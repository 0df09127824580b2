// The program's boxes on a Linux desktop: a small GTK 3 dialog with a text,
// an optional stop icon and one OK button, shown modally.
#pragma once

namespace linkfix {

// Opens the display once; false when none can be opened, and the caller
// then writes to the terminal instead.
bool OpenGtkDisplay();

enum class TBoxIcon { kNone, kStop };

// Shows the box and returns when the user dismisses it. Title and text are
// UTF-8; the text is shown as it stands.
void RunGtkBox(const char* title, const char* text, TBoxIcon icon);

}  // namespace linkfix
