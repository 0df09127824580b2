// The link-table repair: drop every link whose Origin or Final is unset,
// renumber the rest from 0 in their order, and store the new count.
#pragma once

#include <string>

#include "ini/ini_document.h"

namespace linkfix {

// The repair of a loaded document, in memory.
void RepairDocument(TIniDocument& document);

// The repair done literally step by step through named lookups: two passes
// over the link sections through temporaries named from the count upward.
// RepairDocument gives the same document; it takes a direct road when no
// link or temporary name is held twice, and this one otherwise.
void RepairDocumentStepwise(TIniDocument& document);

// Loads the document at path, repairs it and saves it over the same file.
void RepairLinks(const std::string& path, const TCodePage& code_page);

}  // namespace linkfix
