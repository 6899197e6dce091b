// rsimg on files and targets that try to break it: pages over the limits in
// formats that decode every page in one call, many pages that must not all
// stay in memory, standard input at chunk boundaries, a file size limit in
// the middle of a write, outputs behind symbolic links and outputs the user
// may not write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using e2e::Quote;
using e2e::Rsimg;
using e2e::Slurp;

void Put16(std::string* s, uint32_t v) {
  s->push_back(char(v & 0xFF));
  s->push_back(char(v >> 8));
}
void Put32(std::string* s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

// A GIF of `frames` frames, each covering the whole w x h screen with LZW
// data for a single pixel (the rest of every frame is missing).
std::string ScreenGif(uint32_t w, uint32_t h, int frames) {
  std::string g = "GIF89a";
  Put16(&g, w);
  Put16(&g, h);
  g += std::string("\x80\0\0", 3);
  g += std::string("\0\0\0\xff\xff\xff", 6);
  for (int i = 0; i < frames; ++i) {
    g += std::string("\x21\xf9\x04\0\0\0\0\0", 8);
    g += ',';
    Put16(&g, 0);
    Put16(&g, 0);
    Put16(&g, w);
    Put16(&g, h);
    g += std::string("\0\x02\x02\x44\x01\0", 6);
  }
  return g + ';';
}

// A DCX whose `entries` table entries all name one w x h 8-bit PCX page of
// `rows` complete rows (runs of zero), the rest of the page missing.
std::string SamePageDcx(uint32_t w, uint32_t h, int entries, uint32_t rows) {
  std::string d;
  Put32(&d, 0x3ADE68B1);
  uint32_t page = 4 + 4 * uint32_t(entries + 1);
  for (int i = 0; i < entries; ++i) Put32(&d, page);
  Put32(&d, 0);
  std::string pcx = std::string("\x0a\x05\x01\x08", 4);
  Put16(&pcx, 0);
  Put16(&pcx, 0);
  Put16(&pcx, w - 1);
  Put16(&pcx, h - 1);
  Put16(&pcx, 72);
  Put16(&pcx, 72);
  pcx += std::string(48, '\0');
  pcx += std::string("\0\x01", 2);
  Put16(&pcx, w);
  Put16(&pcx, 1);
  pcx += std::string(58, '\0');
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < w; x += 63) {
      pcx += char(0xC0 | std::min<uint32_t>(63, w - x));
      pcx += '\0';
    }
  if (rows == h) pcx += '\x0c' + std::string(768, '\0');  // the 256-colour palette
  return d + pcx;
}

std::string Write(const std::string& name, const std::string& bytes) {
  std::string path = rstest::TempDir() + "/" + name;
  std::vector<uint8_t> b(bytes.begin(), bytes.end());
  EXPECT_TRUE(rstest::WriteFile(path, b));
  return path;
}

// A P6 PPM of w x h with a pattern in every pixel.
std::string Ppm(uint32_t w, uint32_t h) {
  std::string p = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      p += char(x * 7 + y);
      p += char(x ^ y);
      p += char(y * 3);
    }
  return p;
}

TEST(CliHostile, PageOverALimitInAOneCallFormatStopsTheRunThere) {
  // 64 x 64 frames: 4096 pixels each. The total limit admits two pages; the
  // per-page limit none. Every case reports each page and exits 1, and the
  // pages before the refused one are still decoded.
  std::string gif = Write("three.gif", ScreenGif(64, 64, 3));
  struct Case {
    const char* flags;
    const char* page0;
    const char* page1;
    const char* page2;
    const char* message;
  } cases[] = {
      {"--max-total-pixels 9000", "page 0: ok", "page 1: ok", "page 2: error",
       "raise it with --max-total-pixels"},
      {"--max-total-pixels 5000", "page 0: ok", "page 1: error", "page 2: not read",
       "raise it with --max-total-pixels"},
      {"--max-pixels 1000", "page 0: error", "page 1: not read", "page 2: not read",
       "raise it with --max-pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    e2e::Result r = Rsimg(std::string("check ") + c.flags + " " + Quote(gif));
    EXPECT_EQ(r.code, 1) << r.err;
    for (const char* line : {c.page0, c.page1, c.page2})
      EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ok"), std::string::npos) << r.err;
  }
  // The same limits hold for a conversion of every page.
  e2e::Result r = Rsimg("convert --max-total-pixels 5000 --all-pages " + Quote(gif) + " " +
                        Quote(rstest::TempDir() + "/three-out.gif"));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("--max-total-pixels"), std::string::npos) << r.err;
}

TEST(CliHostile, ManyFramesOnALargeScreenAreRefusedByTheTotalLimit) {
  // 50 frames of a 4096 x 4096 screen in a file of about a kilobyte: the
  // default total limit refuses the file's pages from the 17th on instead
  // of holding 800 million pixels.
  std::string gif = Write("screen50.gif", ScreenGif(4096, 4096, 50));
  e2e::Result r = Rsimg("check " + Quote(gif));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("exceed the limit of 268435456 (raise it with --max-total-pixels)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("page 49: not read"), std::string::npos) << r.out;
}

TEST(CliHostile, PagesOfAFileDecodedPageByPageAreCheckedOneAtATime) {
  // 40 table entries naming one 200 x 100 page: 800,000 pixels in all, but
  // check holds one page at a time, so a total limit of one page suffices.
  // A conversion of all pages into one file keeps them all and is refused
  // by it.
  std::string dcx = Write("same.dcx", SamePageDcx(200, 100, 40, 100));
  e2e::Result r = Rsimg("check --max-total-pixels 20000 " + Quote(dcx));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("DCX, 40 pages"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("page 39: ok"), std::string::npos) << r.out;

  // One output file per page takes the pages one at a time too.
  r = Rsimg("convert --max-total-pixels 20000 --all-pages " + Quote(dcx) + " " +
            Quote(rstest::TempDir() + "/same-%d.pgm"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Slurp(rstest::TempDir() + "/same-39.pgm").substr(0, 11), "P5\n200 100\n");

  r = Rsimg("convert --max-total-pixels 50000 --all-pages " + Quote(dcx) + " " +
            Quote(rstest::TempDir() + "/same-out.dcx"));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("page 2: 60000 pixels of pages held at once exceed the limit of 50000"),
            std::string::npos)
      << r.err;
}

TEST(CliHostile, PagesLostWhenOpeningAreTold) {
  // A third table entry far past the end of the file: opening keeps the two
  // pages and says the file is cut, which check fails on.
  std::string dcx = SamePageDcx(200, 100, 3, 100);
  uint32_t past = 1u << 20;
  for (int k = 0; k < 4; ++k) dcx[12 + k] = char((past >> (8 * k)) & 0xFF);
  std::string path = Write("lost.dcx", dcx);
  e2e::Result r = Rsimg("check " + Quote(path));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.out.find("DCX, 2 pages"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("FMT_W_TRUNCATED"), std::string::npos) << r.err;
  r = Rsimg("check --json " + Quote(path));
  EXPECT_NE(r.out.find("\"open\":\"FMT_W_TRUNCATED\""), std::string::npos) << r.out;
  EXPECT_EQ(Rsimg("check --strict " + Quote(path)).code, 3);
}

TEST(CliHostile, StandardInputAcrossChunkBoundaries) {
  // Inputs read from a pipe are gathered in 1 MiB chunks: sizes around the
  // boundaries decode as the same file read directly.
  for (uint32_t h : {1u, 4369u, 4370u, 9000u}) {  // 80 x h x 3 bytes plus a header
    SCOPED_TRACE(h);
    std::string ppm = Write("pipe.ppm", Ppm(80, h));
    std::string viaFile = rstest::TempDir() + "/file.pam";
    std::string viaPipe = rstest::TempDir() + "/pipe.pam";
    ASSERT_EQ(Rsimg("decode " + Quote(ppm) + " -o " + Quote(viaFile)).code, 0);
    e2e::Result r = Rsimg("decode - -o " + Quote(viaPipe), ppm);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Slurp(viaFile), Slurp(viaPipe));
  }
#ifndef _WIN32
  // An endless device stops at the limit with a message naming it.
  e2e::Result r = Rsimg("check --max-pixels 1000 /dev/zero");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("raise it with --max-pixels"), std::string::npos) << r.err;
#endif
}

#ifdef _WIN32

// The three cases below need what only POSIX systems have: a file size limit
// (ulimit -f), symbolic links made by ln, and users and permission bits.
TEST(CliHostile, FileSizeLimitFailsTheWriteAndLeavesNothing) {
  GTEST_SKIP() << "Windows has no file size limit for a process (ulimit -f)";
}
TEST(CliHostile, OutputThroughASymbolicLinkReplacesItsTarget) {
  GTEST_SKIP() << "symbolic links on Windows need a privilege the tests do not have";
}
TEST(CliHostile, FilesTheUserMayNotWriteAreLeftAlone) {
  GTEST_SKIP() << "POSIX owners and permission bits";
}
TEST(CliHostile, StrictHoldsMorePagesThanDescriptors) {
  GTEST_SKIP() << "Windows has no limit on a process's open files to set (ulimit -n)";
}

#else

TEST(CliHostile, FileSizeLimitFailsTheWriteAndLeavesNothing) {
  // A large output fails in the middle; a small one is held back in the
  // file stream's buffer and fails only when it is sent before the rename.
  const struct {
    int side, limitKiB;
  } cases[] = {{300, 64}, {64, 4}};  // 270 KB and 12 KB of pixels
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    std::string dir = rstest::TempDir() + "/fsize" + std::to_string(c.side);
    ASSERT_EQ(rstest::Run("mkdir -p " + Quote(dir)), 0);
    std::string ppm = Write("fsize" + std::to_string(c.side) + ".ppm", Ppm(c.side, c.side));
    std::string out = dir + "/out.tga";
    int code =
        rstest::Run("bash -c " +
                    Quote("ulimit -f " + std::to_string(c.limitKiB) + "; exec " +
                          Quote(e2e::RsimgPath()) + " convert " + Quote(ppm) + " " + Quote(out)) +
                    " 2>/dev/null");
    EXPECT_EQ(code, 1);  // a failed write, not death by SIGXFSZ
    EXPECT_NE(access(out.c_str(), F_OK), 0);
    EXPECT_EQ(e2e::FilesNamed(dir, ".out.tga.rsimg-"), 0);
  }
}

TEST(CliHostile, OutputThroughASymbolicLinkReplacesItsTarget) {
  std::string dir = rstest::TempDir() + "/links";
  ASSERT_EQ(rstest::Run("mkdir -p " + Quote(dir + "/real")), 0);
  std::string ppm = Write("link.ppm", Ppm(5, 4));
  std::string target = dir + "/real/target.pgm";
  std::string link = dir + "/link.pgm";
  ASSERT_EQ(rstest::Run("echo old >" + Quote(target) + " && chmod 640 " + Quote(target) +
                        " && ln -sf real/target.pgm " + Quote(link)),
            0);
  e2e::Result r = Rsimg("convert " + Quote(ppm) + " " + Quote(link));
  ASSERT_EQ(r.code, 0) << r.err;
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Slurp(target).substr(0, 2), "P5");
  // A dangling link gets its target created.
  std::string dangling = dir + "/dangling.pgm";
  ASSERT_EQ(rstest::Run("ln -sf real/new.pgm " + Quote(dangling)), 0);
  r = Rsimg("convert " + Quote(ppm) + " " + Quote(dangling));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Slurp(dir + "/real/new.pgm").substr(0, 2), "P5");
  ASSERT_EQ(lstat(dangling.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Runs rsimg as an unprivileged user when the tests run as root (root may
// write any file), else as the current user.
int RsimgAsUser(const std::string& args, std::string* err) {
  e2e::Command c(e2e::RsimgPath(), args);
  if (getuid() == 0) {
    c.args = "--reuid=65534 --regid=65534 --clear-groups " + Quote(c.program) + " " + args;
    c.program = "setpriv";
  }
  c.out = e2e::NullDevice();
  c.err = rstest::TempDir() + "/asuser.err";
  int code = c.Run();
  *err = Slurp(c.err);
  return code;
}

TEST(CliHostile, FilesTheUserMayNotWriteAreLeftAlone) {
  if (getuid() == 0 && !rstest::HaveTool("setpriv"))
    GTEST_SKIP() << "running as root without setpriv to drop privileges";
  // A directory anyone may write, holding files the user may not.
  std::string dir = rstest::TempDir() + "/shared";
  ASSERT_EQ(rstest::Run("chmod 711 " + Quote(rstest::TempDir()) + " && mkdir -p " + Quote(dir) +
                        " && chmod 1777 " + Quote(dir)),
            0);
  std::string ppm = dir + "/in.ppm";
  std::string pixels = Ppm(6, 5);
  ASSERT_TRUE(rstest::WriteFile(ppm, std::vector<uint8_t>(pixels.begin(), pixels.end())));
  ASSERT_EQ(rstest::Run("chmod 644 " + Quote(ppm)), 0);
  std::string probe;
  if (RsimgAsUser("--version", &probe) != 0)
    GTEST_SKIP() << "the unprivileged user cannot run the build's rsimg: " << probe;

  std::string locked = dir + "/locked.pgm";
  std::string dcx = dir + "/locked.dcx";
  ASSERT_EQ(Rsimg("convert " + Quote(ppm) + " " + Quote(locked)).code, 0);
  ASSERT_EQ(Rsimg("convert " + Quote(ppm) + " " + Quote(dcx)).code, 0);
  std::string before = Slurp(locked), beforeDcx = Slurp(dcx);
  std::string err;
  int code = RsimgAsUser("convert " + Quote(ppm) + " " + Quote(locked), &err);
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
  code = RsimgAsUser("dcx insert " + Quote(dcx) + " 0 " + Quote(ppm), &err);
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
  EXPECT_EQ(Slurp(locked), before);
  EXPECT_EQ(Slurp(dcx), beforeDcx);
  struct stat st;
  ASSERT_EQ(stat(dcx.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getuid());

  // A file the user may write through its group but does not own: edited
  // in place, it keeps its owner.
  if (getuid() == 0) {
    ASSERT_EQ(rstest::Run("chgrp 65534 " + Quote(dcx) + " && chmod 664 " + Quote(dcx)), 0);
    code = RsimgAsUser("dcx insert " + Quote(dcx) + " 0 " + Quote(ppm), &err);
    EXPECT_EQ(code, 0) << err;
    ASSERT_EQ(stat(dcx.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    e2e::Result r = Rsimg("info " + Quote(dcx));
    EXPECT_NE(r.out.find("2 pages"), std::string::npos) << r.out;
  }
}

// --strict holds every output of a conversion until its end, so that a
// warning on a late page leaves none: a file of more pages than the process
// may have files open still converts, each page's output put in place.
TEST(CliHostile, StrictHoldsMorePagesThanDescriptors) {
  const int kPages = 80;
  std::string dir = rstest::TempDir() + "/strictpages";
  ASSERT_EQ(rstest::Run("mkdir -p " + Quote(dir)), 0);
  std::string inputs;
  for (int i = 0; i < kPages; ++i) {
    std::string pgm = "P5\n4 3\n255\n" + std::string(12, char(i * 3));
    inputs += " " + Quote(Write("strict" + std::to_string(100 + i) + ".pgm", pgm));
  }
  std::string gif = dir + "/many.gif";
  ASSERT_EQ(Rsimg("-q convert" + inputs + " " + Quote(gif)).code, 0);
  int code = rstest::Run("bash -c " +
                         Quote("ulimit -n 32; exec " + Quote(e2e::RsimgPath()) +
                               " -q --strict convert --all-pages " + Quote(gif) + " " +
                               Quote(dir + "/out%d.png")) +
                         " 2>/dev/null");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(e2e::FilesNamed(dir, ".png"), kPages);
  EXPECT_EQ(e2e::FilesNamed(dir, ".rsimg-"), 0);  // no temporary file left
}

#endif

}  // namespace
