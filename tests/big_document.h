// Large link tables made at test time, with the exact text their repair
// saves, both produced piece by piece so that documents of hundreds of
// megabytes never have to be held whole by the test.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace linkfix::test {

struct TBigDocument {
  std::int32_t links = 1000;  // every third one unset (Origin = -1)
  int data_every = 10;        // a [DataN] section after every so many links
  int data_lines = 20;
  int value_size = 60;
  // The file in the form the repair writes (CR LF, links as their copies
  // read), instead of LF line ends, blanks around "=" and an extra key.
  bool written_form = false;
  // Other than 0: runs of that many links, unset and set by turns.
  std::int32_t run = 0;

  // Other than 0: links 30000, 70000, 110000, ... hold a Point value this
  // long, letters that tell their place, for a value far over a page.
  std::size_t long_point = 0;

  bool Kept(std::int32_t i) const { return run > 0 ? (i / run) % 2 == 1 : i % 3 != 1; }
  std::string Point(std::int32_t i) const {
    if (long_point == 0 || i % 40000 != 30000) return std::to_string(i) + "," + std::to_string(i);
    std::string s(long_point, 'a');
    for (std::size_t k = 0; k < s.size(); ++k) s[k] = static_cast<char>('a' + (k + static_cast<std::size_t>(i)) % 23);
    return s;
  }
  std::string Value() const { return std::string(static_cast<std::size_t>(value_size), 'v'); }

  template <class Emit>
  void Input(Emit&& emit) const {
    const std::string eq = written_form ? "=" : " = ", br = written_form ? "\r\n" : "\n";
    emit(std::string(written_form ? "" : "; made for the test\n") + "[RerederurIvad]" + br + "Links" + eq +
         std::to_string(links) + br + (written_form ? br : ""));
    std::string value = Value(), piece;
    for (std::int32_t i = 0; i < links; ++i) {
      std::string n = std::to_string(i);
      piece = "[Link" + n + "]" + br + "Main" + eq + n + br + "Origin" + eq + (Kept(i) ? n : "-1") + br + "Final" +
              eq + n + br + "Point" + eq + Point(i) + br + (written_form ? br : "Color = red\n");
      if (i % data_every == 0) {
        piece += "[Data" + n + "]" + br;
        for (int j = 0; j < data_lines; ++j) piece += "key" + std::to_string(j) + eq + value + br;
        if (written_form) piece += br;
      }
      emit(piece);
    }
  }

  // What the repair saves: the table, the data sections in their order, then
  // the kept links renumbered from 0.
  template <class Emit>
  void Repaired(Emit&& emit) const {
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < links; ++i) kept += Kept(i);
    emit("[RerederurIvad]\r\nLinks=" + std::to_string(kept) + "\r\n\r\n");
    std::string value = Value(), piece;
    for (std::int32_t i = 0; i < links; i += data_every) {
      piece = "[Data" + std::to_string(i) + "]\r\n";
      for (int j = 0; j < data_lines; ++j) piece += "key" + std::to_string(j) + "=" + value + "\r\n";
      emit(piece + "\r\n");
    }
    std::int32_t j = 0;
    for (std::int32_t i = 0; i < links; ++i) {
      if (!Kept(i)) continue;
      std::string n = std::to_string(i);
      emit("[Link" + std::to_string(j++) + "]\r\nMain=" + n + "\r\nOrigin=" + n + "\r\nFinal=" + n + "\r\nPoint=" +
           Point(i) + "\r\n\r\n");
    }
  }

  std::string InputText() const {
    std::string s;
    Input([&](std::string_view p) { s += p; });
    return s;
  }
  std::string RepairedText() const {
    std::string s;
    Repaired([&](std::string_view p) { s += p; });
    return s;
  }

  void WriteInput(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    Input([&](std::string_view p) { out.write(p.data(), static_cast<std::streamsize>(p.size())); });
  }
  // Whether the file holds exactly the repaired text, read in pieces.
  bool FileIsRepaired(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    bool same = true;
    std::string got;
    Repaired([&](std::string_view p) {
      if (!same) return;
      got.resize(p.size());
      same = in.read(got.data(), static_cast<std::streamsize>(p.size())) && got == p;
    });
    return same && in.peek() == std::char_traits<char>::eof();
  }
};

}  // namespace linkfix::test
