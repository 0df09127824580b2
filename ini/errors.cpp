#include "ini/errors.h"

#include <cerrno>

namespace linkfix {

Exception::Exception(const char* kind, std::string_view message) : kind_(kind), message_(message) {}

Exception::Exception(const char* kind, std::string_view format, std::string_view path) : kind_(kind) {
  // The format must contain "%s": without it, at is npos, and at + 2 would wrap round to 1.
  std::size_t at = format.find("%s");
  message_.reserve(format.size() + path.size());
  message_.append(format.substr(0, at));
  // Taken before the path is appended, so it is the path's first byte: with kOpenError, "%s"
  // stands at byte 9, so "a.ini" gives position 9 and length 5.
  verbatim_pos_ = message_.size();
  verbatim_len_ = path.size();
  message_.append(path);
  message_.append(format.substr(at + 2));
}

// The constructors stay out of line, so that the return address they see is
// the raise site.
[[gnu::noinline]] EFOpenError::EFOpenError(std::string_view path, int system_error)
    : EStreamError("EFOpenError", messages::kOpenError, path) {
  SetPlace(__builtin_return_address(0));
  SetSystemError(system_error);
}
[[gnu::noinline]] EFCreateError::EFCreateError(std::string_view path, int system_error)
    : EStreamError("EFCreateError", messages::kCreateError, path) {
  SetPlace(__builtin_return_address(0));
  SetSystemError(system_error);
}
[[gnu::noinline]] EWriteError::EWriteError(int system_error, std::string_view document_path)
    : EFilerError("EWriteError", messages::kWriteError) {
  SetPlace(__builtin_return_address(0));
  SetSystemError(system_error, document_path);
}
[[gnu::noinline]] EFormatError::EFormatError(std::string_view path)
    : EStreamError("EFormatError", messages::kFormatError, path) {
  SetPlace(__builtin_return_address(0));
}
[[gnu::noinline]] EFChangedError::EFChangedError(std::string_view path)
    : EStreamError("EFChangedError", messages::kChangedError, path) {
  SetPlace(__builtin_return_address(0));
}
[[gnu::noinline]] EFDamagedError::EFDamagedError(std::string_view copy_path, std::string_view document_path,
                                                 int system_error)
    : EFilerError("EFDamagedError", copy_path.empty() ? messages::kLostError : messages::kDamagedError,
                  copy_path.empty() ? document_path : copy_path) {
  SetPlace(__builtin_return_address(0));
  // The write that failed was the document's, whichever file the message names.
  SetSystemError(system_error, document_path);
}
[[gnu::noinline]] EJournalFoundError::EJournalFoundError(std::string_view journal_path)
    : EStreamError("EJournalFoundError", messages::kJournalFound, journal_path) {
  SetPlace(__builtin_return_address(0));
}
[[gnu::noinline]] ENotDurableError::ENotDurableError(std::string_view document_path, int system_error)
    : EFilerError("ENotDurableError", messages::kNotDurable, document_path) {
  SetPlace(__builtin_return_address(0));
  SetSystemError(system_error);
}
[[gnu::noinline]] EJournalLeftError::EJournalLeftError(std::string_view journal_path, int system_error)
    : EFilerError("EJournalLeftError", messages::kJournalLeft, journal_path) {
  SetPlace(__builtin_return_address(0));
  SetSystemError(system_error);
}
// Memory that could not be had is the system's "not enough memory", which
// the C library numbers alike everywhere.
[[gnu::noinline]] EOutOfMemory::EOutOfMemory() : EHeapException("EOutOfMemory", messages::kOutOfMemory) {
  SetPlace(__builtin_return_address(0));
  SetSystemError(ENOMEM);
}

}  // namespace linkfix
