// The calls by which the Windows save changes files, and a hook that the
// Windows tests put in front of them: it makes a call fail as a real system
// can but Wine cannot (a rename refused, a device that fails in the middle
// of a write), or ends the run there. The program never
// sets the hook.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ini/platform/win32/windows_api.h"

namespace linkfix::win32 {

enum class TFileCall {
  kCreate,          // a new file made (first: its name): the new text's, or the copy of the old bytes
  kGiveAttributes,  // what the document (first) has given to the new file (file: its handle)
  kRenameOver,      // the new file put over the document by its handle, in one step (first: the
                    // new file's name, second: the document; file: its handle)
  kMove,            // a new file put at a free name by its handle (first: its name, second: the
                    // name it takes; file: its handle)
  kWriteCopy,       // the copy of the old bytes written (first: its fresh name, second: the
                    // journal name it takes once flushed; file: its handle)
  kWriteMark,       // the mark of a save under way written over the document's head (file: its
                    // handle, at the start; bytes: the mark)
  kWriteDocument,   // new bytes written into the document itself (file: its handle, at the
                    // place the write goes; bytes: what it writes there)
  kCutDocument,     // the document cut (or grown) to a size (file: at that size)
  kFlushDocument,   // the document flushed while it is written in place
  kPutBack,         // old bytes written back into the document (file: at their place; bytes: them)
  kRemoveJournal,   // the copy of the old bytes removed (first: its name)
  kRemoveStale,     // a new file that an earlier run left removed (first: its name; file: the
                    // handle it is removed through)
};

struct TFileCallArgs {
  TFileCall call;
  std::wstring first, second, third;
  HANDLE file = INVALID_HANDLE_VALUE;
  std::string_view bytes;  // what a write into the document writes
};

// Returns 0 to let the call run, or the error it fails with instead; before
// it fails, it may do to the files what the system would have done.
using TFileCallHook = std::function<DWORD(const TFileCallArgs&)>;

// Puts `hook` in front of the calls (an empty one removes it).
void SetFileCallHook(TFileCallHook hook);

}  // namespace linkfix::win32
