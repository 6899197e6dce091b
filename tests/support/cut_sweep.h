// Cut files for the PBM, PGM, PPM, WBMP and TGA tests: files made by
// reference tools are cut at twenty offsets inside their pixel data, and
// every cut must be reported, never pass for a whole file.
#ifndef RSFORMATS_TESTS_CUT_SWEEP_H
#define RSFORMATS_TESTS_CUT_SWEEP_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "kit.h"
#include "plugin.h"

namespace rstest {

// The standard output of a shell command.
inline std::vector<uint8_t> CommandBytes(const std::string& command) {
  std::string out;
  int rc = Run(command, &out);
  EXPECT_EQ(rc, 0) << command;
  return BytesOf(out);
}

struct CutFile {
  std::string recipe;  // the command that made the file
  std::vector<uint8_t> bytes;
  size_t dataStart = 0;  // offset of the first sample byte
  size_t dataEnd = 0;    // offset just after the last sample byte
  size_t rowBytes = 0;   // bytes per stored row; 0 when rows vary (plain text, run-length)
};

// Twenty offsets below dataEnd, or all of them for a smaller file: the empty
// file, the header, the first samples, the first row boundary, the last
// bytes, and the rest spread evenly.
inline std::vector<size_t> CutOffsets(const CutFile& f) {
  std::set<size_t> cuts;
  auto add = [&](size_t c) {
    if (c < f.dataEnd && cuts.size() < 20) cuts.insert(c);
  };
  const size_t s = f.dataStart, e = f.dataEnd;
  for (size_t c : {size_t(0), size_t(1), s ? s - 1 : 0, s, s + 1, e - 1, e - 2}) add(c);
  if (f.rowBytes) {
    for (size_t c : {s + f.rowBytes - 1, s + f.rowBytes, s + f.rowBytes + 1}) add(c);
  }
  for (size_t k = 1; cuts.size() < 20 && k < 64; ++k) add(s + (e - s) * k / 16 + k / 16);
  for (size_t c = 0; cuts.size() < std::min<size_t>(20, e); ++c) add(c);
  return std::vector<size_t>(cuts.begin(), cuts.end());
}

// Reads every cut of f through the slots of a format. A cut may fail to open
// (nothing was read) or fail or warn in the page; it must not give plain
// success, nor a success without a page. With fixed-size rows, the rows
// wholly before the cut are delivered as the whole file has them.
inline void CheckCuts(uint32_t index, const CutFile& f) {
  SCOPED_TRACE(f.recipe);
  ASSERT_GT(f.dataEnd, f.dataStart);
  ASSERT_LE(f.dataEnd, f.bytes.size());
  ReadResult whole;
  ReadAll(index, f.bytes, &whole);
  ASSERT_EQ(whole.openStatus, 0u);
  ASSERT_EQ(whole.pageCount, 1u);
  ASSERT_EQ(whole.readStatus.at(0), 0u) << "the whole file";
  TestPage* full = whole.pages[0];
  for (size_t cut : CutOffsets(f)) {
    std::vector<uint8_t> prefix(f.bytes.begin(), f.bytes.begin() + std::ptrdiff_t(cut));
    ReadResult r;
    ReadAll(index, prefix, &r);
    if (StatusFailed(r.openStatus)) {
      EXPECT_EQ(r.pageCount, 0u) << "cut at " << cut;
      continue;
    }
    ASSERT_EQ(r.pageCount, 1u) << "cut at " << cut << ": opened without a page";
    if (StatusFailed(r.infoStatus.at(0))) continue;
    const uint32_t status = r.readStatus.at(0);
    EXPECT_NE(status, 0u) << "cut at " << cut << " of " << f.bytes.size()
                          << " bytes read as a whole file";
    EXPECT_TRUE(status == FMT_W_TRUNCATED || StatusFailed(status))
        << "cut at " << cut << ": status " << std::hex << status;
    if (status != FMT_W_TRUNCATED || !f.rowBytes || cut < f.dataStart) continue;
    TestPage* p = r.pages[0];
    ASSERT_NE(p->info.frameBuffer, nullptr);
    const size_t rows = (cut - f.dataStart) / f.rowBytes;
    for (uint32_t y = 0; y < rows; ++y) {
      ASSERT_TRUE(RowOf(p, y) == RowOf(full, y))
          << "cut at " << cut << ": row " << y << " of the " << rows << " before it differs";
    }
  }
}

}  // namespace rstest

#endif  // RSFORMATS_TESTS_CUT_SWEEP_H
