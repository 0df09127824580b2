// The "whole text in memory" sinks that a save writing into the document
// itself uses on every platform: the producer is asked once for the length
// and once for the bytes, so that the text is whole before the first old
// byte is overwritten.
#pragma once

#include <cstddef>
#include <cstring>

#include "ini/errors.h"
#include "ini/file_io.h"

namespace linkfix {

// Counts what it is given.
class TCountSink : public TByteSink {
 public:
  void Write(const char*, std::size_t size) override { total += size; }
  std::size_t total = 0;
};

// Fills a buffer of the counted size. A second pass that says more than the
// first is refused rather than overrun.
class TMemorySink : public TByteSink {
 public:
  TMemorySink(char* data, std::size_t capacity) : data_(data), capacity_(capacity) {}
  void Write(const char* data, std::size_t size) override {
    if (size > capacity_ - used) throw EWriteError();
    if (size > 0) std::memcpy(data_ + used, data, size);
    used += size;
  }
  std::size_t used = 0;

 private:
  char* data_;
  std::size_t capacity_;
};

}  // namespace linkfix
