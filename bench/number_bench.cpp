// The number text of the link keys on the texts the bench documents hold:
// values in mixed forms (as ReadNumber meets them), values already in the
// written form (as the repair's check of a link in that form meets them),
// and the writing of link numbers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ini/ini_number.h"

namespace {

using namespace linkfix;

// Link numbers as a 1M-link document holds them: indices, small keys, -1.
std::vector<std::int32_t> Values() {
  std::vector<std::int32_t> v;
  for (std::int32_t i = 0; i < 4096; ++i) {
    v.push_back(i * 241 % 1000000);
    v.push_back(i % 11);
    v.push_back(i % 2 ? -1 : i % 97);
    v.push_back(i % 4096);
  }
  return v;
}

// The texts side by side in one buffer, as a document holds its values.
struct TTexts {
  std::string bytes;
  std::vector<std::string_view> views;
};
TTexts Texts(bool mixed) {
  TTexts t;
  std::vector<std::size_t> ends;
  std::size_t k = 0;
  for (std::int32_t n : Values()) {
    std::string s = std::to_string(n);
    if (mixed) {
      char hex[16];
      switch (k++ % 4) {
        case 0: s = " " + s; break;
        case 1: std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(n)); s = hex; break;
        case 2: s = "0" + s; break;
        default: break;
      }
    }
    t.bytes += s;
    ends.push_back(t.bytes.size());
  }
  std::size_t begin = 0;
  for (std::size_t end : ends) {
    t.views.push_back(std::string_view(t.bytes).substr(begin, end - begin));
    begin = end;
  }
  return t;
}

// Each result is added up, so that the loop around the call costs little
// beside it.
template <class Parse>
void ParseAll(benchmark::State& state, bool mixed, Parse parse) {
  const TTexts texts = Texts(mixed);
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::string_view s : texts.views) sum += parse(s).value_or(7);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.views.size()));
}

void BM_ParseNumberMixed(benchmark::State& state) { ParseAll(state, true, ParseNumber); }
BENCHMARK(BM_ParseNumberMixed);
void BM_ParseNumberWritten(benchmark::State& state) { ParseAll(state, false, ParseNumber); }
BENCHMARK(BM_ParseNumberWritten);
void BM_ParseWrittenNumber(benchmark::State& state) { ParseAll(state, false, ParseWrittenNumber); }
BENCHMARK(BM_ParseWrittenNumber);

void BM_FormatNumber(benchmark::State& state) {
  const std::vector<std::int32_t> values = Values();
  for (auto _ : state) {
    std::size_t length = 0;
    for (std::int32_t n : values) length += FormatNumber(n).size();
    benchmark::DoNotOptimize(length);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_FormatNumber);

}  // namespace

BENCHMARK_MAIN();
