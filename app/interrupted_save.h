// A save into the document itself that was cut short (a kill, a power cut)
// put right without a person where that is provable: SQLite's rollback of a
// hot journal, made safe against a later edit. The document carries the
// mark of the save (ini/save_mark.h); its journal holds the old bytes. The
// new text that save wrote is the repair of those old bytes, so a run can
// tell whether the document is exactly what the cut save leaves, and only
// then puts the old bytes back.
#pragma once

#include <string>

#include "ini/code_page.h"
#include "ini/ini_document.h"

namespace linkfix {

// Puts the old bytes back into the marked document at path and removes the
// journal, where the journal of its save (of this very file, whole) is
// found and the document is exactly what that save, cut at some moment,
// leaves. Returns false, having touched nothing, otherwise: no mark, no
// such journal, an edit since, another text. Raises the platform's errors
// where putting back fails (ini/file_io.h).
bool PutRightInterruptedSave(const std::string& path, const TCodePage& code_page);

// LoadLinkDocument, where a document refused for the mark of an interrupted
// save is put right first (`put_right` then says so) and loaded again; one
// that cannot be put right is refused as the load refused it.
TIniDocumentPtr LoadPuttingRight(const std::string& path, const TCodePage& code_page, bool* put_right);

}  // namespace linkfix
