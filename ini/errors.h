// The error kinds that end a run. Each carries its kind name and its message
// text in Shift-JIS bytes; a path put into a message is kept byte for byte and
// its place is remembered, so a display can convert the text around it.
// Where a call of the system failed, the error also carries the system's
// error number and the file the failure concerns, so that a platform can say
// why in the system's own words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace linkfix {

class Exception {
 public:
  virtual ~Exception() = default;
  const char* KindName() const noexcept { return kind_; }
  std::string_view Message() const noexcept { return message_; }
  // The bytes of Message() that came from outside (a path), which are not
  // Shift-JIS text; empty when the message names nothing.
  std::size_t VerbatimPos() const noexcept { return verbatim_pos_; }
  std::size_t VerbatimLen() const noexcept { return verbatim_len_; }
  // The code address that raised the error (the return address of the
  // constructor call at the raise site); 0 where it is not known.
  std::uintptr_t Place() const noexcept { return place_; }
  // The system's number for why the failed call failed (errno on POSIX
  // systems); 0 where no call of the system failed or it is not known.
  int SystemError() const noexcept { return system_error_; }
  // The file that failure concerns, as the user named it: the path the raise
  // site gave, else the one in the message; empty where none is known.
  std::string_view SystemErrorPath() const noexcept {
    return subject_.empty() ? Message().substr(verbatim_pos_, verbatim_len_) : std::string_view(subject_);
  }
  // Where one failure had several causes (each place a journal may go
  // refused it), each cause's file and the system's number, in the order
  // they were met; a report gives a reason line for each.
  struct TCause {
    std::string path;
    int number = 0;
  };
  const std::vector<TCause>& Causes() const noexcept { return causes_; }
  void AddCause(std::string_view path, int number) { causes_.push_back({std::string(path), number}); }

 protected:
  Exception(const char* kind, std::string_view message);
  // Puts `path` in place of the "%s" of `format`.
  Exception(const char* kind, std::string_view format, std::string_view path);

 private:
  const char* kind_;
  std::string message_;
  std::size_t verbatim_pos_ = 0;
  std::size_t verbatim_len_ = 0;
  std::uintptr_t place_ = 0;
  int system_error_ = 0;
  std::string subject_;
  std::vector<TCause> causes_;

 protected:
  void SetPlace(void* return_address) noexcept { place_ = reinterpret_cast<std::uintptr_t>(return_address); }
  void SetSystemError(int number, std::string_view subject = {}) {
    system_error_ = number;
    subject_ = subject;
  }
};

class EStreamError : public Exception { using Exception::Exception; };
class EFOpenError : public EStreamError {
 public:
  explicit EFOpenError(std::string_view path, int system_error = 0);
};
class EFCreateError : public EStreamError {
 public:
  explicit EFCreateError(std::string_view path, int system_error = 0);
};
class EFilerError : public EStreamError { using EStreamError::EStreamError; };
class EWriteError : public EFilerError {
 public:
  // The document's path names the file for the system's reason only: the
  // message names none.
  explicit EWriteError(int system_error = 0, std::string_view document_path = {});
};
// A file that is no text document (a NUL byte, or a byte-order mark).
class EFormatError : public EStreamError {
 public:
  explicit EFormatError(std::string_view path);
};
// The document file was changed by another program after it was read.
class EFChangedError : public EStreamError {
 public:
  explicit EFChangedError(std::string_view path);
};
// A save into the document itself failed partway and even putting the old
// bytes back failed: the document may be damaged. The message says where a
// copy of the old bytes was left, or names the document where none could be.
class EFDamagedError : public EFilerError {
 public:
  EFDamagedError(std::string_view copy_path, std::string_view document_path, int system_error = 0);
};
// A journal of an earlier save into the document that ended partway (a
// kill, a power cut) is there: the document may hold new bytes over old
// ones, so the run changes nothing. The message names the journal, which
// holds the old bytes whole.
class EJournalFoundError : public EStreamError {
 public:
  explicit EJournalFoundError(std::string_view journal_path);
};
// The new bytes are at the document's name, but flushing the folder failed:
// the rename may not survive a crash.
class ENotDurableError : public EFilerError {
 public:
  explicit ENotDurableError(std::string_view document_path, int system_error = 0);
};
// The new bytes are in the document and flushed, but its journal could not
// be removed; the message names it, since it would stop the next run.
class EJournalLeftError : public EFilerError {
 public:
  explicit EJournalLeftError(std::string_view journal_path, int system_error = 0);
};
class EHeapException : public Exception { using Exception::Exception; };
class EOutOfMemory : public EHeapException {
 public:
  EOutOfMemory();
};

// The message texts, Shift-JIS.
namespace messages {
// Generated by tools/gen_messages.py from app/messages.txt: begin
// "ファイル %s は開けません" - file %s cannot be opened
inline constexpr std::string_view kOpenError =
    "\x83t\x83@\x83" "C\x83\x8b %s \x82\xcd\x8aJ\x82\xaf\x82\xdc\x82\xb9\x82\xf1";
// "ファイル %s を作成できません" - file %s cannot be created
inline constexpr std::string_view kCreateError =
    "\x83t\x83@\x83" "C\x83\x8b %s \x82\xf0\x8d\xec\x90\xac\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1";
// "ストリームへの書き込みエラー" - error writing to the stream
inline constexpr std::string_view kWriteError =
    "\x83X\x83g\x83\x8a\x81[\x83\x80\x82\xd6\x82\xcc\x8f\x91\x82\xab\x8d\x9e\x82\xdd\x83G\x83\x89\x81[";
// "メモリが足りません" - not enough memory
inline constexpr std::string_view kOutOfMemory =
    "\x83\x81\x83\x82\x83\x8a\x82\xaa\x91\xab\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
// "ファイル %s の形式が正しくありません" - file %s is not in the right format
inline constexpr std::string_view kFormatError =
    "\x83t\x83@\x83" "C\x83\x8b %s \x82\xcc\x8c`\x8e\xae\x82\xaa\x90\xb3\x82\xb5\x82\xad\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
// "ファイル %s は読み込んだ後で変更されました" - file %s was changed after it was read
inline constexpr std::string_view kChangedError =
    "\x83t\x83@\x83" "C\x83\x8b %s \x82\xcd\x93\xc7\x82\xdd\x8d\x9e\x82\xf1\x82\xbe\x8c\xe3\x82\xc5\x95\xcf\x8dX\x82\xb3\x82\xea\x82\xdc\x82\xb5\x82\xbd";
// "保存の途中で失敗し、文書が壊れているかもしれません。元の内容は %s にあります" - the save failed partway and the document may be damaged; its old content is at %s
inline constexpr std::string_view kDamagedError =
    "\x95\xdb\x91\xb6\x82\xcc\x93r\x92\x86\x82\xc5\x8e\xb8\x94s\x82\xb5\x81" "A\x95\xb6\x8f\x91\x82\xaa\x89\xf3\x82\xea\x82\xc4\x82\xa2\x82\xe9\x82\xa9\x82\xe0\x82\xb5\x82\xea\x82\xdc\x82\xb9\x82\xf1\x81" "B\x8c\xb3\x82\xcc\x93\xe0\x97" "e\x82\xcd %s \x82\xc9\x82\xa0\x82\xe8\x82\xdc\x82\xb7";
// "ファイル %s は保存の途中で失敗し、壊れているかもしれません" - the save of file %s failed partway and it may be damaged
inline constexpr std::string_view kLostError =
    "\x83t\x83@\x83" "C\x83\x8b %s \x82\xcd\x95\xdb\x91\xb6\x82\xcc\x93r\x92\x86\x82\xc5\x8e\xb8\x94s\x82\xb5\x81" "A\x89\xf3\x82\xea\x82\xc4\x82\xa2\x82\xe9\x82\xa9\x82\xe0\x82\xb5\x82\xea\x82\xdc\x82\xb9\x82\xf1";
// "前回の保存が途中で終わっているため、何も変更しません。元の内容は %s にあります" - an earlier save ended partway, so nothing is changed; the old content is at %s
inline constexpr std::string_view kJournalFound =
    "\x91O\x89\xf1\x82\xcc\x95\xdb\x91\xb6\x82\xaa\x93r\x92\x86\x82\xc5\x8fI\x82\xed\x82\xc1\x82\xc4\x82\xa2\x82\xe9\x82\xbd\x82\xdf\x81" "A\x89\xbd\x82\xe0\x95\xcf\x8dX\x82\xb5\x82\xdc\x82\xb9\x82\xf1\x81" "B\x8c\xb3\x82\xcc\x93\xe0\x97" "e\x82\xcd %s \x82\xc9\x82\xa0\x82\xe8\x82\xdc\x82\xb7";
// "ファイル %s を保存しましたが、停電などの際には元に戻るおそれがあります" - file %s was saved, but a power cut or the like may take it back to its old content
inline constexpr std::string_view kNotDurable =
    "\x83t\x83@\x83" "C\x83\x8b %s \x82\xf0\x95\xdb\x91\xb6\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x82\xaa\x81" "A\x92\xe2\x93" "d\x82\xc8\x82\xc7\x82\xcc\x8d\xdb\x82\xc9\x82\xcd\x8c\xb3\x82\xc9\x96\xdf\x82\xe9\x82\xa8\x82\xbb\x82\xea\x82\xaa\x82\xa0\x82\xe8\x82\xdc\x82\xb7";
// "保存しましたが、元の内容の写し %s を消せませんでした" - saved, but the copy of the old content at %s could not be removed
inline constexpr std::string_view kJournalLeft =
    "\x95\xdb\x91\xb6\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x82\xaa\x81" "A\x8c\xb3\x82\xcc\x93\xe0\x97" "e\x82\xcc\x8e\xca\x82\xb5 %s \x82\xf0\x8f\xc1\x82\xb9\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd";
// Generated by tools/gen_messages.py from app/messages.txt: end
}  // namespace messages

}  // namespace linkfix
