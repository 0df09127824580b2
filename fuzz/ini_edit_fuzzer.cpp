// Lookups and edits on a loaded document, driven by the input, against a
// model that keeps sections and lines in plain vectors and scans them for
// every lookup. The real document keeps a folded-name index with tombstones,
// reads loaded sections' lines from the loaded bytes, gives a section owned
// lines (spans of those bytes) once it is written, and moves a section as a
// new name over the same lines; whatever the sequence of reads, writes,
// moves, appends and removals, both must agree, and so must their saves.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_util.h"

using namespace linkfix;
using namespace linkfix::fuzz;

namespace {

class TModel {
 public:
  TModel(Shape shape, const TCodePage& cp) : shape_(std::move(shape)), cp_(cp) {}
  const Shape& shape() const { return shape_; }

  std::optional<std::string> Value(std::string_view section, std::string_view key) const {
    auto s = FindSection(section);
    if (!s) return std::nullopt;
    auto line = FindKey(shape_[*s].second, key);
    if (!line) return std::nullopt;
    const std::string& l = shape_[*s].second[*line];
    return l.substr(cp_.FindSeparator(l) + 1);
  }
  void Write(std::string_view section, std::string_view key, std::string_view value) {
    std::string line = std::string(key) + "=" + std::string(value);
    auto s = FindSection(section);
    if (!s) {
      shape_.push_back({std::string(section), {line}});
      return;
    }
    auto& lines = shape_[*s].second;
    if (auto hit = FindKey(lines, key)) lines[*hit] = line;
    else lines.push_back(line);
  }
  void Remove(std::string_view section) {
    if (auto s = FindSection(section)) shape_.erase(shape_.begin() + static_cast<std::ptrdiff_t>(*s));
  }
  // The section's lines under a new name at the end; false where there is
  // no such section.
  bool Move(std::string_view section, std::string_view name) {
    auto s = FindSection(section);
    if (!s) return false;
    std::vector<std::string> lines = std::move(shape_[*s].second);
    shape_.erase(shape_.begin() + static_cast<std::ptrdiff_t>(*s));
    shape_.push_back({std::string(name), std::move(lines)});
    return true;
  }
  void Append(std::string_view name, std::vector<std::string> lines) { shape_.push_back({std::string(name), std::move(lines)}); }

 private:
  std::optional<std::size_t> FindSection(std::string_view name) const {
    std::optional<std::size_t> hit;
    std::string folded = cp_.FoldName(name);
    // No early exit: running to the end is what makes the last match win.
    for (std::size_t i = 0; i < shape_.size(); ++i)
      if (cp_.FoldName(shape_[i].first) == folded) hit = i;
    return hit;
  }
  std::optional<std::size_t> FindKey(const std::vector<std::string>& lines, std::string_view key) const {
    std::optional<std::size_t> hit;
    std::string folded = cp_.FoldName(key);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::size_t sep = cp_.FindSeparator(lines[i]);
      // Lines without a separator are passed over, so no key can find or overwrite them; they
      // still count in the final comparison.
      if (sep != std::string::npos && cp_.FoldName(std::string_view(lines[i]).substr(0, sep)) == folded) hit = i;
    }
    return hit;
  }

  Shape shape_;
  // Must be the document's code page, or the two sides would fold names differently and disagree
  // without cause.
  TCodePage cp_;
};

// A name that often collides with one already there, in another letter case.
std::string PickName(FuzzedDataProvider& in, const std::vector<std::string>& pool, const TCodePage& cp) {
  static const char* const kFixed[] = {"a", "A", "Link0", "LINK0", "RerederurIvad", "Links", "", "\x82\x81", "\x82\x60"};
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return kFixed[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kFixed) - 1)];
    case 1:
      // With an empty pool there is nothing to pick, and the case falls through to a random name.
      if (!pool.empty()) {
        std::string name = pool[in.ConsumeIntegralInRange<std::size_t>(0, pool.size() - 1)];
        if (in.ConsumeBool()) cp.LowerInPlace(name.data(), name.size());
        return name;
      }
      [[fallthrough]];
    default: return in.ConsumeRandomLengthString(12);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  TCodePage cp = TCodePage::ForId(in.ConsumeBool() ? 932 : 1252);
  std::string text = in.ConsumeRandomLengthString(4096);
  auto doc = Parse(text, cp);
  TModel model(ShapeOf(*doc), cp);

  std::vector<std::string> pool;
  for (const auto& [name, lines] : model.shape()) {
    pool.push_back(name);
    for (const std::string& l : lines) pool.push_back(l.substr(0, l.find('=')));
  }

  for (int step = 0; step < 200 && in.remaining_bytes() > 0; ++step) {
    std::string section = PickName(in, pool, cp);
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0: {
        std::string key = PickName(in, pool, cp);
        FUZZ_CHECK(ReadValue(*doc, section, key, "\x01") == model.Value(section, key).value_or("\x01"));
        break;
      }
      case 1: {
        std::string key = PickName(in, pool, cp);
        auto def = in.ConsumeIntegral<std::int32_t>();
        auto value = model.Value(section, key);
        std::int32_t want = value ? ParseNumber(*value).value_or(def) : def;
        FUZZ_CHECK(ReadNumber(*doc, section, key, def) == want);
        break;
      }
      case 2: {
        std::string key = PickName(in, pool, cp);
        std::string value = in.ConsumeRandomLengthString(300);
        WriteValue(*doc, section, key, value);
        model.Write(section, key, value);
        pool.push_back(section);
        break;
      }
      case 3: {
        std::string key = PickName(in, pool, cp);
        auto number = in.ConsumeIntegral<std::int32_t>();
        WriteNumber(*doc, section, key, number);
        model.Write(section, key, FormatNumber(number));
        break;
      }
      case 4: {
        // Moved whole: a new name over the same lines, wherever they are.
        std::string name = PickName(in, pool, cp);
        const TSectionId id = FindSection(*doc, section);
        FUZZ_CHECK((id != kNoSection) == model.Move(section, name));
        if (id != kNoSection) MoveSection(*doc, id, name);
        pool.push_back(name);
        break;
      }
      case 5: {
        // A new section of key lines, one value a view of what a lookup
        // gave (the loaded bytes, or lines written before).
        std::string name = PickName(in, pool, cp), key = PickName(in, pool, cp);
        const std::optional<std::string_view> found = FindValue(*doc, FindSection(*doc, section), key);
        const std::string number = FormatNumber(in.ConsumeIntegral<std::int32_t>());
        const TKeyLine lines[] = {{"n", number}, {key, found.value_or("")}};
        std::vector<std::string> model_lines{"n=" + number, key + "=" + std::string(found.value_or(""))};
        AppendSection(*doc, name, lines);
        model.Append(name, std::move(model_lines));
        pool.push_back(name);
        break;
      }
      case 6: {
        // A link: its numbers and its Point value, a view of what a lookup
        // gave or a text of its own; read and written later as its lines.
        std::string name = PickName(in, pool, cp), key = PickName(in, pool, cp);
        const std::optional<std::string_view> found = FindValue(*doc, FindSection(*doc, section), key);
        const std::string own = in.ConsumeRandomLengthString(40);
        const std::string_view point = found && in.ConsumeBool() ? *found : std::string_view(own);
        std::int32_t numbers[3];
        for (std::int32_t& n : numbers) n = in.ConsumeIntegral<std::int32_t>();
        std::vector<std::string> model_lines;
        for (std::size_t i = 0; i < 3; ++i)
          model_lines.push_back(std::string(kLinkLineKeys[i]) + "=" + FormatNumber(numbers[i]));
        model_lines.push_back("Point=" + std::string(point));
        AppendLink(*doc, name, numbers[0], numbers[1], numbers[2], point);
        model.Append(name, std::move(model_lines));
        pool.push_back(name);
        for (std::string_view k : kLinkLineKeys) pool.emplace_back(k);
        break;
      }
      default:
        RemoveSection(*doc, section);
        model.Remove(section);
        break;
    }
  }
  FUZZ_CHECK(ShapeOf(*doc) == model.shape());
  // The save: runs of loaded bytes where they stand, every other section
  // line by line, all as the fixed layout says.
  FUZZ_CHECK(DocumentText(*doc) == test::ModelText(model.shape()));
  FUZZ_CHECK(SectionCount(*doc) == model.shape().size());
  return 0;
}
