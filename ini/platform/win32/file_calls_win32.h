// The calls by which the Windows save changes files, and a hook that the
// Windows tests put in front of them: it makes a call fail as a real system
// can but Wine cannot (ReplaceFileW's documented failures, a device that
// fails in the middle of a write), or ends the run there. The program never
// sets the hook.
#pragma once

#include <functional>
#include <string>

#include "ini/platform/win32/windows_api.h"

namespace linkfix::win32 {

enum class TFileCall {
  kCreate,         // a new file made (first: its name): the new text's, or the copy of the old bytes
  kReplace,        // ReplaceFileW(first: document, second: new file, third: backup name)
  kMove,           // MoveFileExW(first: from, second: to)
  kWriteCopy,      // the copy of the old bytes written (first: its fresh name, second: the
                   // journal name it takes once flushed; file: its handle)
  kWriteDocument,  // new bytes written into the document itself (file: its handle, at the
                   // place the write goes: the old end, then the start)
  kFlushDocument,  // the document flushed after it was written in place
  kPutBack,        // the old bytes written back into the document (file: at its start)
  kRemoveJournal,  // the copy of the old bytes removed (first: its name)
  kRemoveBackup,   // the replaced document removed from the backup name (first: that name)
};

struct TFileCallArgs {
  TFileCall call;
  std::wstring first, second, third;
  HANDLE file = INVALID_HANDLE_VALUE;
};

// Returns 0 to let the call run, or the error it fails with instead; before
// it fails, it may do to the files what the system would have done.
using TFileCallHook = std::function<DWORD(const TFileCallArgs&)>;

// Puts `hook` in front of the calls (an empty one removes it).
void SetFileCallHook(TFileCallHook hook);

}  // namespace linkfix::win32
