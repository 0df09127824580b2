// Lookups and removal must not depend on the size of the document.
#include <benchmark/benchmark.h>

#include <string>

#include "ini/ini_document.h"
#include "tests/document_support.h"

namespace {

using namespace linkfix;

// The section names differ from each other, so a lookup has exactly one match whatever the size.
TIniDocumentPtr MakeDoc(int sections) {
  std::string text;
  for (int i = 0; i < sections; ++i)
    text += "[Link" + std::to_string(i) + "]\r\nMain=1\r\nOrigin=2\r\nFinal=3\r\nPoint=\r\n";
  auto doc = ParseDocument(text, TCodePage::ForId(932));
  return doc;
}

void BM_FindSection(benchmark::State& state) {
  auto doc = MakeDoc(static_cast<int>(state.range(0)));
  int n = static_cast<int>(state.range(0)), i = 0;
  std::string names[64];
  // The stride spreads the names over the document: with n = 10 it gives 0, 9, 8 and so on. Upper
  // case makes the lookup depend on folding, and building the names here keeps that cost out of
  // the timed loop.
  for (int j = 0; j < 64; ++j) names[j] = "LINK" + std::to_string((j * 7919) % n);
  FindSection(*doc, names[0]);  // the index is built on the first lookup
  for (auto _ : state) benchmark::DoNotOptimize(FindSection(*doc, names[i++ & 63]));
}
BENCHMARK(BM_FindSection)->Arg(10)->Arg(1000)->Arg(1000000);

void BM_ReadNumber(benchmark::State& state) {
  auto doc = MakeDoc(static_cast<int>(state.range(0)));
  int n = static_cast<int>(state.range(0)), i = 0;
  std::string names[64];
  for (int j = 0; j < 64; ++j) names[j] = "link" + std::to_string((j * 7919) % n);
  FindSection(*doc, names[0]);
  // The key differs from the stored "Final" in letter case, so its comparison needs folding too.
  for (auto _ : state) benchmark::DoNotOptimize(ReadNumber(*doc, names[i++ & 63], "final", -1));
}
BENCHMARK(BM_ReadNumber)->Arg(10)->Arg(1000)->Arg(1000000);

// Removing a section and adding one back, so the document keeps its size.
void BM_RemoveAndAppend(benchmark::State& state) {
  auto doc = MakeDoc(static_cast<int>(state.range(0)));
  int n = static_cast<int>(state.range(0)), i = 0;
  FindSection(*doc, "Link0");
  for (auto _ : state) {
    std::string name = "Link" + std::to_string(i++ % n);
    // Removal must come first: the write then finds no section and adds one at the end. The other
    // way round, the document would shrink with each turn. Sections added back hold one line
    // instead of four.
    RemoveSection(*doc, name);
    WriteValue(*doc, name, "Main", "1");
  }
}
BENCHMARK(BM_RemoveAndAppend)->Arg(10)->Arg(1000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
