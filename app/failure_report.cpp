#include "app/failure_report.h"

#include <cstring>

namespace linkfix {
namespace {

// " がモジュール " - " in module "
constexpr std::string_view kInModule = "\x20\x82\xaa\x83\x82\x83\x57\x83\x85\x81\x5b\x83\x8b\x20";
// " の " - " at "
constexpr std::string_view kAt = "\x20\x82\xcc\x20";
// " で発生しました。" - " occurred."
constexpr std::string_view kOccurred = "\x20\x82\xc5\x94\xad\x90\xb6\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x42";

// Appends what still fits below the limit.
void Put(TFailureReport& out, std::string_view s) noexcept {
  std::size_t room = TFailureReport::kMaxText - out.size;
  std::size_t n = s.size() < room ? s.size() : room;
  std::memcpy(out.text + out.size, s.data(), n);
  out.size += n;
}

}  // namespace

void FormatFailureReport(TFailureReport& out, std::string_view kind, std::string_view module,
                         std::uint32_t place, std::string_view message, std::size_t verbatim_pos,
                         std::size_t verbatim_len) noexcept {
  out.size = 0;
  Put(out, kind);
  Put(out, kInModule);
  Put(out, module);
  Put(out, kAt);
  char hex[8];
  for (int i = 0; i < 8; ++i) hex[i] = "0123456789ABCDEF"[(place >> (28 - 4 * i)) & 0xF];
  Put(out, std::string_view(hex, 8));
  Put(out, kOccurred);
  Put(out, "\r\n");
  std::size_t message_at = out.size;
  Put(out, message);
  if (!message.empty() && message.back() != '.') Put(out, ".");
  Put(out, "\r\n");
  out.text[out.size] = '\0';

  // The verbatim bytes keep their place only where they were not cut.
  out.verbatim_pos = out.verbatim_len = 0;
  if (verbatim_len != 0 && message_at + verbatim_pos + verbatim_len <= out.size) {
    out.verbatim_pos = message_at + verbatim_pos;
    out.verbatim_len = verbatim_len;
  }
}

void FormatFailureReport(TFailureReport& out, const Exception& error, std::string_view module,
                         std::uintptr_t module_base) noexcept {
  std::uintptr_t place = error.Place();
  place = place >= module_base ? place - module_base : 0;
  FormatFailureReport(out, error.KindName(), module, static_cast<std::uint32_t>(place), error.Message(),
                      error.VerbatimPos(), error.VerbatimLen());
}

}  // namespace linkfix
