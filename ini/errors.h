// The error kinds that end a run. Each carries its kind name and its message
// text in Shift-JIS bytes; a path put into a message is kept byte for byte and
// its place is remembered, so a display can convert the text around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

 protected:
  void SetPlace(void* return_address) noexcept { place_ = reinterpret_cast<std::uintptr_t>(return_address); }
};

class EStreamError : public Exception { using Exception::Exception; };
class EFOpenError : public EStreamError {
 public:
  explicit EFOpenError(std::string_view path);
};
class EFCreateError : public EStreamError {
 public:
  explicit EFCreateError(std::string_view path);
};
class EFilerError : public EStreamError { using EStreamError::EStreamError; };
class EWriteError : public EFilerError {
 public:
  EWriteError();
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
class EHeapException : public Exception { using Exception::Exception; };
class EOutOfMemory : public EHeapException {
 public:
  EOutOfMemory();
};

// The message texts, Shift-JIS.
namespace messages {
// "ファイル %s は開けません" - file %s cannot be opened
inline constexpr std::string_view kOpenError =
    "\x83\x74\x83\x40\x83\x43\x83\x8b\x20\x25\x73\x20\x82\xcd\x8a\x4a\x82\xaf\x82\xdc\x82\xb9\x82\xf1";
// "ファイル %s を作成できません" - file %s cannot be created
inline constexpr std::string_view kCreateError =
    "\x83\x74\x83\x40\x83\x43\x83\x8b\x20\x25\x73\x20\x82\xf0\x8d\xec\x90\xac\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1";
// "ストリームへの書き込みエラー" - error writing to the stream
inline constexpr std::string_view kWriteError =
    "\x83\x58\x83\x67\x83\x8a\x81\x5b\x83\x80\x82\xd6\x82\xcc\x8f\x91\x82\xab\x8d\x9e\x82\xdd\x83\x47\x83\x89\x81\x5b";
// "メモリが足りません" - not enough memory
inline constexpr std::string_view kOutOfMemory =
    "\x83\x81\x83\x82\x83\x8a\x82\xaa\x91\xab\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
// "ファイル %s の形式が正しくありません" - file %s is not in the right format
inline constexpr std::string_view kFormatError =
    "\x83\x74\x83\x40\x83\x43\x83\x8b\x20\x25\x73\x20\x82\xcc\x8c\x60\x8e\xae\x82\xaa\x90\xb3\x82\xb5\x82\xad\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
// "ファイル %s は読み込んだ後で変更されました" - file %s was changed after it was read
inline constexpr std::string_view kChangedError =
    "\x83\x74\x83\x40\x83\x43\x83\x8b\x20\x25\x73\x20\x82\xcd\x93\xc7\x82\xdd\x8d\x9e\x82\xf1\x82\xbe\x8c\xe3\x82\xc5\x95\xcf\x8d\x58\x82\xb3\x82\xea\x82\xdc\x82\xb5\x82\xbd";
}  // namespace messages

}  // namespace linkfix
