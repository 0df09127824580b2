// The check beside what it must not cost more than: the repair of the same
// document without its save (load, repair in memory, release).
// Usage: check_bench DOCUMENT [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "app/link_check.h"
#include "app/repair.h"
#include "ini/ini_document.h"

namespace {

using namespace linkfix;

std::string g_document;
const TCodePage& CodePage() {
  static const TCodePage cp = TCodePage::ForId(932);
  return cp;
}

void BM_RepairWithoutSave(benchmark::State& state) {
  for (auto _ : state) {
    TIniDocumentPtr doc = LoadDocument(g_document, CodePage());
    RepairDocument(*doc);
    doc.reset();
  }
}
BENCHMARK(BM_RepairWithoutSave)->Unit(benchmark::kMillisecond)->UseRealTime();

// As the program checks: the document loaded as the repair loads it, the
// file let go, the repair run in memory where the text does not tell.
void BM_Check(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CheckLinks(g_document, CodePage()));
}
BENCHMARK(BM_Check)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: check_bench DOCUMENT [benchmark flags]\n");
    return 2;
  }
  g_document = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
