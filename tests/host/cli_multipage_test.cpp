// rsimg's multipage and page-editing paths, through a made-up plug-in whose
// "MPG " format holds several grey pages (decoded with ReadPages) and whose
// "DCX " entry deletes and moves pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "e2e_support.h"
#include "plugin.h"

namespace {

using e2e::Result;
using e2e::Slurp;

// rsimg with the made-up plug-in; env is set for rsimg alone.
Result Rsimg(const std::string& args, const std::vector<e2e::EnvVar>& env = {}) {
  return e2e::Rsimg("--plugin " + e2e::Quote(e2e::FakeMultipage()) + " " + args, "", "", env);
}

// Three 4x2 pages of grey 10, 20, 30 shown for 50, 100 and 150 ms.
std::string ThreePages() {
  std::string f = "MPG1";
  f += char(3);
  for (int i = 1; i <= 3; ++i) {
    f += char(4);
    f += char(2);
    f += char(5 * i);
    f += std::string(8, char(10 * i));
  }
  return f;
}

// The grey values of the pages of an MPG file, in order.
std::string PageGreys(const std::string& file) {
  std::string g;
  size_t pos = 5;
  for (int i = 0; i < uint8_t(file[4]); ++i) {
    g += std::to_string(uint8_t(file[pos + 3])) + " ";
    pos += 3 + size_t(uint8_t(file[pos])) * uint8_t(file[pos + 1]);
  }
  return g;
}

class CliMultipage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = rstest::TempDir();
    file_ = dir_ + "/three.mpg1";
    std::ofstream(file_, std::ios::binary) << ThreePages();
  }
  std::string dir_, file_;
};

TEST_F(CliMultipage, InfoCheckDecodeEveryPage) {
  Result r = Rsimg("info --json " + file_);
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* want : {"\"pages\":3", "\"delay_ms\":50", "\"delay_ms\":150"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  r = Rsimg("check " + file_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("page 2: ok"), std::string::npos) << r.out;
  r = Rsimg("decode " + file_ + " --page 2 -o " + dir_ + "/p2.pam");
  ASSERT_EQ(r.code, 0) << r.err;
  std::string pam = Slurp(dir_ + "/p2.pam");
  EXPECT_EQ(pam.substr(pam.size() - 8), std::string(8, char(30)));
  r = Rsimg("decode " + file_ + " --page 3 -o " + dir_ + "/p3.pam");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("page 3: FMT_E_BADPAGE"), std::string::npos) << r.err;
  r = Rsimg("--max-pages 2 check " + file_);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("--max-pages"), std::string::npos) << r.err;
  r = Rsimg("--max-pixels 7 info " + file_);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("--max-pixels"), std::string::npos) << r.err;
}

TEST_F(CliMultipage, AllPagesKeepTheirOrderAndDelays) {
  std::string out = dir_ + "/copy.mpg1";
  Result r = Rsimg("convert --all-pages " + file_ + " " + out);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Slurp(out), ThreePages());
  // One PAM per page with %d; without it the conversion is refused.
  r = Rsimg("convert --all-pages " + file_ + " " + dir_ + "/page%d.pam");
  ASSERT_EQ(r.code, 0) << r.err;
  for (int i = 0; i < 3; ++i) {
    std::string pam = Slurp(dir_ + "/page" + std::to_string(i) + ".pam");
    ASSERT_FALSE(pam.empty());
    EXPECT_EQ(uint8_t(pam.back()), 10 * (i + 1));
  }
  r = Rsimg("convert --all-pages " + file_ + " " + dir_ + "/one.pam");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("%d"), std::string::npos) << r.err;
  r = Rsimg("convert --page 1 " + file_ + " " + dir_ + "/second.mpg1");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(PageGreys(Slurp(dir_ + "/second.mpg1")), "20 ");
}

TEST_F(CliMultipage, PagesDecodedInOneCallAreDecodedOnce) {
  std::string log = dir_ + "/reads.log";
  for (const char* args : {"convert --all-pages FILE OUT.mpg1", "convert --page 1 FILE OUT.pam",
                           "decode --page 2 FILE -o OUT.pam"}) {
    SCOPED_TRACE(args);
    std::string a = args;
    a.replace(a.find("FILE"), 4, file_);
    a.replace(a.find("OUT"), 3, dir_ + "/once");
    std::remove(log.c_str());
    Result r = Rsimg(a, {{"RS_FAKE_READ_LOG", log}});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string calls = Slurp(log);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
  }
}

TEST_F(CliMultipage, EditingReplacesTheFileOnlyOnSuccess) {
  std::string dcx = dir_ + "/edit.dcx";
  std::ofstream(dcx, std::ios::binary) << ThreePages();
  Result r = Rsimg("dcx delete " + dcx + " 0 1");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(PageGreys(Slurp(dcx)), "20 30 ");
  std::ofstream(dcx, std::ios::binary) << ThreePages();
  r = Rsimg("dcx move " + dcx + " 0 1 3");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(PageGreys(Slurp(dcx)), "20 30 10 ");
  std::string before = Slurp(dcx);
  r = Rsimg("dcx delete " + dcx + " 5 1");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("FMT_E_BADPAGE"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(dcx), before);
  EXPECT_EQ(e2e::FilesNamed(dir_, "rsimg-"), 0);
  r = Rsimg("dcx insert " + dcx + " 0 " + file_);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("the format table has no such slot (InsertPages)"), std::string::npos)
      << r.err;
}

}  // namespace

TEST_F(CliMultipage, ALoadedPluginSharesTheHostsRuntime) {
  // The plug-in registers the text of its own status with the runtime it is
  // bound to; rsimg finds it only if that is rsimg's runtime too (a
  // self-contained rsimg holds one and exports it to plug-ins it loads).
  std::string bad = ThreePages();
  bad[4] = char(255);
  std::string file = dir_ + "/refused.mpg1";
  std::ofstream(file, std::ios::binary) << bad;
  Result r = Rsimg("info " + file);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("(0x81F00042): the fake plug-in refuses 255 pages"), std::string::npos)
      << r.err;
}
