// rsimg dcx insert, delete and move on real DCX files through the plug-in:
// the file is checked after each edit, by the plug-in and, where
// installed, by ImageMagick.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e_support.h"
#include "plugin.h"

namespace {

// rsimg runs, their results and file reads as the end-to-end tests make them.
using e2e::Quote;
using e2e::Result;
using e2e::Rsimg;
using e2e::Slurp;

// A PAM of one colour.
std::string Pam(const std::string& name, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::string path = rstest::TempDir() + "/" + name;
  std::ofstream f(path, std::ios::binary);
  f << "P7\nWIDTH " << w << "\nHEIGHT " << h << "\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
  for (int i = 0; i < w * h; ++i) f << char(r) << char(g) << char(b);
  return path;
}

// Each test starts from three one-colour pictures of different sizes (5x3, 7x2 and 4x4), so a list
// of page sizes is enough to show which picture sits where.
class CliDcx : public ::testing::Test {
 protected:
  void SetUp() override {
    Result f = Rsimg("formats --json");
    if (f.out.find("\"DCX\"") == std::string::npos) GTEST_SKIP() << "no DCX format";
    a_ = Pam("a.pam", 5, 3, 200, 0, 0);
    b_ = Pam("b.pam", 7, 2, 0, 0, 200);
    c_ = Pam("c.pam", 4, 4, 0, 200, 0);
    file_ = rstest::TempDir() + "/edit.dcx";
  }
  // Page sizes as "WxH " per page, read with rsimg info --json (through
  // Python: callers skip without it); every page must also decode without a
  // problem.
  std::string Pages() {
    Result check = Rsimg("check --strict " + Quote(file_));
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    Result r = Rsimg("info --json " + Quote(file_));
    EXPECT_EQ(r.code, 0) << r.err;
    std::string json = rstest::TempDir() + "/info.json", out;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(json) << r.out;
    rstest::Run(
        "python3 -c \"import json,sys; d=json.load(open(sys.argv[1]))['files'][0]; "
        "print(' '.join('%dx%d' % (p['width'], p['height']) for p in d['page_info']))\" '" +
            json + "'",
        &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string a_, b_, c_, file_;
};

// Each step edits the file the previous one left, so the expected lists only hold in this order.
TEST_F(CliDcx, InsertDeleteAndMoveEditTheFileInPlace) {
  if (!rstest::HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  ASSERT_EQ(Rsimg("convert " + Quote(a_) + " " + Quote(file_)).code, 0);
  EXPECT_EQ(Pages(), "5x3");
  // Position -1 appends, and the new pages keep the order of the arguments.
  Result r = Rsimg("dcx insert " + Quote(file_) + " -1 " + Quote(b_) + " " + Quote(c_));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Pages(), "5x3 7x2 4x4");
  r = Rsimg("dcx insert " + Quote(file_) + " 0 " + Quote(c_));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Pages(), "4x4 5x3 7x2 4x4");
  // The arguments are first page, page count and destination: one page from 0 goes to the end,
  // turning 4x4 5x3 7x2 4x4 into 5x3 7x2 4x4 4x4.
  r = Rsimg("dcx move " + Quote(file_) + " 0 1 -1");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Pages(), "5x3 7x2 4x4 4x4");
  r = Rsimg("dcx move " + Quote(file_) + " 2 1 0");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Pages(), "4x4 5x3 7x2 4x4");
  const std::string before = Slurp(file_);
  // Here -1 names the last page and 1 is the count, so the trailing 4x4 goes.
  r = Rsimg("dcx delete " + Quote(file_) + " -1 1");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Pages(), "4x4 5x3 7x2");
  // The page list alone would not show that the file itself got shorter.
  EXPECT_LT(Slurp(file_).size(), before.size());
  r = Rsimg("dcx delete " + Quote(file_) + " 0 1");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Pages(), "5x3 7x2");

  // The decoded pages keep their colours.
  std::string pam = rstest::TempDir() + "/p1.pam";
  // Pages count from 0, so page 1 is the 7x2 picture made with colour 0, 0, 200.
  ASSERT_EQ(Rsimg("decode " + Quote(file_) + " --page 1 -o " + Quote(pam)).code, 0);
  std::string px = Slurp(pam);
  // With fewer than three bytes, size() - 3 would wrap around and substr would throw.
  ASSERT_GE(px.size(), 3u);
  // Pixel data ends the PAM, so these bytes are the last pixel. The character list keeps the zero
  // bytes, at which a C string would end.
  EXPECT_EQ(px.substr(px.size() - 3), std::string({char(0), char(0), char(200)}));

  if (rstest::HaveTool("identify")) {
    std::string out;
    rstest::Run("identify -format '%wx%h ' " + Quote(file_) + " 2>/dev/null", &out);
    EXPECT_EQ(out, "5x3 7x2 ");
  }
}

TEST_F(CliDcx, RefusedEditsLeaveTheFileUnchanged) {
  ASSERT_EQ(Rsimg("convert " + Quote(a_) + " " + Quote(file_)).code, 0);
  ASSERT_EQ(Rsimg("dcx insert " + Quote(file_) + " -1 " + Quote(b_)).code, 0);
  const std::string before = Slurp(file_);
  struct Case {
    std::string args;
    const char* status;
  };
  // The file holds pages 0 and 1. The cases are a negative count, a first page past the end, a
  // move of page 0 to 1, and an insert position beyond the end.
  const Case cases[] = {
      {"dcx delete " + Quote(file_) + " 0 -1", "FMT_E_INVALIDARG"},
      {"dcx delete " + Quote(file_) + " 5 1", "FMT_E_BADPAGE"},
      {"dcx move " + Quote(file_) + " 0 1 1", "FMT_E_BADPAGE"},
      {"dcx insert " + Quote(file_) + " 3 " + Quote(c_), "FMT_E_BADPAGE"},
  };
  for (const Case& c : cases) {
    Result r = Rsimg(c.args);
    EXPECT_EQ(r.code, 1) << c.args;
    EXPECT_NE(r.err.find(c.status), std::string::npos) << r.err;
    // Comparing after every case, against bytes read once before the loop, ties a stray write to
    // the command that made it.
    EXPECT_EQ(Slurp(file_), before) << c.args;
  }
  // Not a DCX file at all.
  std::string pcx = rstest::TempDir() + "/one.pcx";
  ASSERT_EQ(Rsimg("convert " + Quote(a_) + " " + Quote(pcx)).code, 0);
  const std::string pcxBytes = Slurp(pcx);
  Result r = Rsimg("dcx delete " + Quote(pcx) + " 0 1");
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(Slurp(pcx), pcxBytes);
}

}  // namespace
