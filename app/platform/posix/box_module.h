// The one entry of the GTK module (linkfix-gtk.so), which the program opens
// only when it shows a box, in a child process of its own: a run without a
// display, and every run's work before its box, never loads the toolkit.
#pragma once

extern "C" {

// The outcomes of a box, which the child process ends with.
enum {
  kLinkfixBoxDismissed = 0,  // the user dismissed it
  kLinkfixBoxNoDisplay = 2,  // no display could be opened: nothing shown
  kLinkfixBoxLost = 4,       // the display went away while it was open
};

// Shows a box with the UTF-8 title and text, an OK button and, where
// stop_icon is non-zero, the stop icon; returns when the user dismisses it.
// The program's window class is "linkfix" whatever the executable is called.
int linkfix_show_box(const char* title, const char* text, int stop_icon);
}
