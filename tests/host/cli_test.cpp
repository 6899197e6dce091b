// rsimg on real files: every command, JSON checked by a JSON parser, exit
// statuses, PAM in and out, batch mode, atomic output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands.h"
#include "e2e_support.h"
#include "plugin.h"

namespace {

using e2e::NullDevice;
using e2e::Quote;
using e2e::Result;
using e2e::Rsimg;
using e2e::Slurp;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The cases that read rsimg's JSON through Python skip without it.
#define REQUIRE_PYTHON() \
  if (!rstest::HaveTool("python3")) GTEST_SKIP() << "python3 not installed"

// Checks JSON with Python's parser and evaluates a Python expression on it
// (as d); returns the printed result.
std::string JsonEval(const std::string& json, const std::string& expr) {
  std::string path = rstest::TempDir() + "/doc.json";
  std::ofstream(path) << json;
  std::string out;
  int rc = rstest::Run(
      "python3 -c " +
          Quote("import json,sys\nd=json.load(open(sys.argv[1]))\nprint(" + expr + ")") + " " +
          path + " 2>&1",
      &out);
  EXPECT_EQ(rc, 0) << "not JSON or expression failed: " << out << "\n" << json;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A 5x3 colour PAM with alpha, one with a grey gradient, and a truncated one.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = rstest::TempDir();
    std::string head = "P7\nWIDTH 5\nHEIGHT 3\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    std::string body;
    for (int i = 0; i < 5 * 3; ++i)
      body += std::string{char(i * 16), char(255 - i * 16), char(i * 7), char(i < 10 ? 255 : 128)};
    rgba_ = dir_ + "/rgba.pam";
    std::ofstream(rgba_, std::ios::binary) << head << body;
    big_ = dir_ + "/big.pam";
    std::ofstream(big_, std::ios::binary) << "P7\n" << std::string(70000, 'x');
    cut_ = dir_ + "/cut.pam";
    std::ofstream(cut_, std::ios::binary) << head << body.substr(0, 20);
  }
  std::string dir_, rgba_, cut_, big_;
};

TEST_F(Cli, FormatsVersionAndParamsInJson) {
  REQUIRE_PYTHON();
  // Each listing in JSON (what the parser finds in it) and as text (a line
  // it shows).
  struct Listing {
    const char* command;
    const char* expr;
    const char* json;
    const char* text;
  };
  const Listing listings[] = {
      {"formats",
       "d['schema'], len(d['formats']), d['formats'][14]['id'], "
       "d['formats'][8]['extensions'], type(d['formats'][0]['read'])",
       "1 15 TGA ['jp2', 'jpc', 'j2k'] <class 'bool'>", "Truevision Targa"},
      {"--version", "d['schema'], d['plugin_version'], d['formats'], 'zlib' in d['codecs']",
       "1 0x00030001 15 True", "plug-in version: 3.1"},
  };
  Result r;
  for (const Listing& l : listings) {
    SCOPED_TRACE(l.command);
    r = Rsimg(std::string(l.command) + " --json");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(JsonEval(r.out, l.expr), l.json);
    r = Rsimg(l.command);
    EXPECT_NE(r.out.find(l.text), std::string::npos);
  }
  // Every codec library is named with a version, built in and from the
  // shared plug-in alike.
  for (std::string plugin : {std::string(), "--plugin " + Quote(e2e::SharedPlugin()) + " "}) {
    r = Rsimg(plugin + "--version --json");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(JsonEval(r.out,
                       "sorted(d['codecs']), all(__import__('re').search(r'\\d+\\.\\d+', v) "
                       "for v in d['codecs'].values())"),
              "['inflate', 'jbig2dec', 'jbigkit', 'libjpeg', 'libjpeg-12bit', 'openjpeg', 'zlib'] "
              "True")
        << plugin;
  }

  for (const char* fmt : {"TGA", "png", "WBMP", "DCX"}) {
    r = Rsimg(std::string("params ") + fmt + " --json");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(JsonEval(r.out, "d['schema'], d['table'], type(d['parameters'])"),
              "1 save <class 'list'>");
    r = Rsimg(std::string("params ") + fmt + " --page --json");
    EXPECT_EQ(JsonEval(r.out, "d['table']"), "page");
  }
  EXPECT_EQ(Rsimg("params NOPE").code, 2);
  EXPECT_EQ(Rsimg("params").code, 2);
}

TEST_F(Cli, UnknownInterfaceVersionIsRefused) {
  Result r = Rsimg("--plugin " + Quote(e2e::FakePlugin()) + " --version");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("interface version 0x00040000"), std::string::npos) << r.err;
  r = Rsimg("--plugin " + Quote(e2e::FakePlugin()) + " formats");
  EXPECT_EQ(r.code, 1);
  r = Rsimg("--plugin " + dir_ + "/missing.so formats");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot load the plug-in"), std::string::npos);
}

TEST_F(Cli, TheSharedPluginLoadedByPathWorksAsTheDefaultOne) {
  REQUIRE_PYTHON();
  // The installed plug-in file, given with --plugin, whether rsimg holds a
  // plug-in of its own or not: the same formats, codecs and output.
  const std::string shared = "--plugin " + Quote(e2e::SharedPlugin()) + " ";
  Result own = Rsimg("--version --json");
  Result loaded = Rsimg(shared + "--version --json");
  ASSERT_EQ(loaded.code, 0) << loaded.err;
  EXPECT_EQ(JsonEval(loaded.out, "d['formats'], d['codecs']"),
            JsonEval(own.out, "d['formats'], d['codecs']"));
#ifdef _WIN32
  const char* pluginFile = "rsformats.dll";
#else
  const char* pluginFile = "librsformats.so";
#endif
  EXPECT_NE(JsonEval(loaded.out, "d['plugin']").find(pluginFile), std::string::npos) << loaded.out;
  for (const char* ext : {"png", "gif", "jpg", "pcx"}) {
    SCOPED_TRACE(ext);
    const std::string a = dir_ + "/own." + ext, b = dir_ + "/loaded." + ext;
    ASSERT_EQ(Rsimg("convert " + rgba_ + " " + a).code, 0);
    Result r = Rsimg(shared + "convert " + rgba_ + " " + b);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Slurp(a), Slurp(b));
    ASSERT_EQ(Rsimg(shared + "decode " + b + " -o " + b + ".pam").code, 0);
    ASSERT_EQ(Rsimg("decode " + a + " -o " + a + ".pam").code, 0);
    EXPECT_EQ(Slurp(a + ".pam"), Slurp(b + ".pam"));
  }
  // A failure is reported the same way.
  const std::string cut = dir_ + "/cut.png";
  std::ofstream(cut, std::ios::binary) << Slurp(dir_ + "/own.png").substr(0, 40);
  Result r = Rsimg(shared + "decode " + cut + " -o " + dir_ + "/cut.pam");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, Rsimg("decode " + cut + " -o " + dir_ + "/cut.pam").err);
}

TEST_F(Cli, HelpForEveryCommand) {
  for (const char* cmd : {"", "formats", "info", "check", "decode", "convert", "params", "dcx"}) {
    Result r = Rsimg(std::string(cmd) + " --help");
    EXPECT_EQ(r.code, 0) << cmd;
    EXPECT_EQ(r.out.rfind("usage: rsimg", 0), 0u) << cmd;
  }
  EXPECT_EQ(Rsimg("").code, 2);
  EXPECT_EQ(Rsimg("frobnicate").code, 2);
}

TEST_F(Cli, InfoAndCheckOnPam) {
  REQUIRE_PYTHON();
  Result r = Rsimg("info --json " + Quote(rgba_));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(JsonEval(r.out,
                     "d['schema'], d['header_only'], d['files'][0]['format'], "
                     "d['files'][0]['pages'], d['files'][0]['page_info'][0]['layout'], "
                     "d['files'][0]['page_info'][0]['width'], "
                     "type(d['files'][0]['page_info'][0]['delay_ms'])"),
            "1 True PAM 1 LAYOUT_BGRA32 5 <class 'int'>");
  // One line by default, the detailed listing with -v.
  r = Rsimg("info " + Quote(rgba_));
  EXPECT_EQ(r.out,
            rgba_ + " PAM 5x3 32-bit RGBA 1 page " + std::to_string(Slurp(rgba_).size()) + "B\n");
  r = Rsimg("-v info " + Quote(rgba_));
  EXPECT_NE(r.out.find("header only"), std::string::npos);
  EXPECT_NE(r.out.find("page 0: LAYOUT_BGRA32 (RGBA) 5x3"), std::string::npos) << r.out;
  r = Rsimg("check --json " + Quote(rgba_));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(JsonEval(r.out, "d['files'][0]['ok'], d['files'][0]['pages'][0]['status']"), "True ok");
}

TEST_F(Cli, ExitStatusesOfFailures) {
  struct Case {
    std::string args;
    int code;
    std::string inErr;
  } cases[] = {
      {"check " + Quote(dir_ + "/missing.pam"), 1, "No such file"},
      {"info " + Quote(dir_ + "/missing.pam"), 1, "missing.pam"},
      {"check " + Quote(cut_), 1, "cut short"},
      {"decode " + Quote(cut_) + " -o " + Quote(dir_ + "/cut-out.pam"), 1, "cut short"},
      {"convert " + Quote(rgba_) + " " + Quote(dir_ + "/x.unknownext"), 2, "PAM"},
      {"convert " + Quote(rgba_) + " " + Quote(dir_ + "/x.unknownext"), 2,
       "unknown output extension \".unknownext\"; use --to"},
      {"convert " + Quote(rgba_) + " " + NullDevice(), 2,
       NullDevice() + " has no extension to tell the format by; use --to with one of PAM"},
      {"convert " + Quote(rgba_) + " " + Quote(dir_ + "/x.pam") + " --to NOPE", 2, "NOPE"},
      {"convert " + Quote(rgba_) + " " + Quote(dir_ + "/x.pam") + " --page 1", 1,
       "page 1: FMT_E_BADPAGE (0x82650004)"},
      {"convert " + Quote(rgba_) + " " + Quote(rgba_), 2, "same file"},
      {"convert " + Quote(rgba_) + " " + Quote(dir_ + "/x.pam") + " -p ITYP=9", 2, "PAM"},
      {"convert " + Quote(rgba_) + " -", 2, "--to"},
      {"--max-pixels 14 convert " + Quote(rgba_) + " " + Quote(dir_ + "/x.pam"), 1, "--max-pixels"},
      // Longer than any page within the limit: refused before it is read.
      {"--max-pixels 1 check " + Quote(big_), 1, "raise it with --max-pixels"},
      {"convert --bogus " + Quote(rgba_) + " " + Quote(dir_ + "/x.pam"), 2, "--bogus"},
      {"decode " + Quote(rgba_), 2, "-o"},
      {"check " + NullDevice(), 1, NullDevice() + ": the file is empty"},
      {"info -", 1, "-: the file is empty"},  // standard input is the null device
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = Rsimg(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("rsimg: error: ", 0), 0u) << r.err;
  }
  EXPECT_FALSE(Exists(dir_ + "/x.pam"));
  EXPECT_FALSE(Exists(dir_ + "/cut-out.pam"));
  // With --json the error is a JSON object on stderr (read through Python
  // where it is installed).
  Result r = Rsimg("--json convert " + Quote(rgba_) + " " + Quote(dir_ + "/y.pam") + " --page 4");
  EXPECT_EQ(r.code, 1);
  if (rstest::HaveTool("python3")) {
    EXPECT_EQ(JsonEval(r.err,
                       "d['schema'], d['error']['status'], d['error']['code'], "
                       "d['error']['page']"),
              "1 FMT_E_BADPAGE 0x82650004 4");
  }
}

TEST_F(Cli, JsonStaysValidUtf8ForAnyFileName) {
  REQUIRE_PYTHON();
  // A lone byte of 0xC3, an encoded surrogate and an overlong "/" are not
  // UTF-8; "é" and "€" are.
  std::string name = dir_ + "/bad\xc3-\xed\xa0\x80-\xc0\xaf-\xc3\xa9\xe2\x82\xac.pam";
  std::ofstream(name, std::ios::binary) << Slurp(rgba_);
  Result r = Rsimg("check --json " + Quote(name));
  ASSERT_EQ(r.code, 0) << r.err;
  std::string path = dir_ + "/names.json";
  std::ofstream(path, std::ios::binary) << r.out;
  std::string out;
  ASSERT_EQ(rstest::Run("python3 -c " +
                            Quote("import json,sys\n"
                                  "d=json.loads(open(sys.argv[1],'rb').read().decode('utf-8'))\n"
                                  "print(ascii(d['files'][0]['file'].rsplit('/',1)[1]))") +
                            " " + path + " 2>&1",
                        &out),
            0)
      << out << r.out;
  EXPECT_EQ(out, "'bad\\ufffd-\\ufffd\\ufffd\\ufffd-\\ufffd\\ufffd-\\xe9\\u20ac.pam'\n");
}

TEST_F(Cli, PipesAndDevicesAreReadWithinTheLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "named pipes made by mkfifo and an endless /dev/zero are POSIX's";
#else
  // A named pipe has no size; its data is read as it comes.
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string out = dir_ + "/from-fifo.pam", err;
  int rc =
      rstest::Run("(cat " + Quote(rgba_) + " > " + Quote(fifo) + " &); " + Quote(e2e::RsimgPath()) +
                      " convert " + Quote(fifo) + " " + Quote(out) + " 2>&1",
                  &err);
  EXPECT_EQ(rc, 0) << err;
  EXPECT_EQ(Slurp(out), Slurp(rgba_));
  // An endless device or standard input stops at what a page within
  // --max-pixels can take.
  for (const std::string& args : {std::string("info /dev/zero"), std::string("check -")}) {
    SCOPED_TRACE(args);
    Result r = Rsimg("--max-pixels 1000 " + args, "/dev/zero");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("input longer than 73536 bytes, more than a page within the limit of "
                         "1000 pixels can hold (raise it with --max-pixels)"),
              std::string::npos)
        << r.err;
  }
  // An empty one is empty.
  Result r = Rsimg("info /dev/null");
  EXPECT_NE(r.err.find("/dev/null: the file is empty"), std::string::npos) << r.err;
#endif
}

TEST_F(Cli, PamInAndOut) {
  std::string out = dir_ + "/copy.pam";
  Result r = Rsimg("convert " + Quote(rgba_) + " " + Quote(out));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Slurp(out), Slurp(rgba_));
  r = Rsimg("decode " + Quote(rgba_) + " -o " + Quote(dir_ + "/dec.pam"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Slurp(dir_ + "/dec.pam"), Slurp(rgba_));
  // Standard input to standard output.
  r = Rsimg("convert - - --to PAM", rgba_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Slurp(rgba_));
  // --no-clobber refuses an existing output and leaves it alone.
  std::ofstream(dir_ + "/keep.pam") << "keep";
  r = Rsimg("convert --no-clobber " + Quote(rgba_) + " " + Quote(dir_ + "/keep.pam"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Slurp(dir_ + "/keep.pam"), "keep");
}

TEST_F(Cli, InjectedWriteFailureLeavesTheOldOutput) {
  std::string out = dir_ + "/old.pam";
  std::ofstream(out) << "previous contents";
  Result r = Rsimg("convert --test-fail-write 20 " + Quote(rgba_) + " " + Quote(out));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("IO_E_WRITE"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(out), "previous contents");
  EXPECT_EQ(e2e::FilesNamed(dir_, "rsimg-"), 0);  // no temporary file left behind
}

TEST_F(Cli, StandardOutputStreamsAndAFailureSaysWhatItLeft) {
  // 800x600 RGB: 1.44 MB of PAM, sent in blocks as it is written.
  std::string in = dir_ + "/wide.pam";
  {
    std::ofstream f(in, std::ios::binary);
    f << "P7\nWIDTH 800\nHEIGHT 600\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
    for (int i = 0; i < 800 * 600; ++i) f << char(i) << char(i >> 8) << char(i >> 16);
  }
  Result r = Rsimg("convert " + Quote(in) + " - --to PAM");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Slurp(in));
  // A write failing after 1 MB: what was sent stays, and the message says so.
  r = Rsimg("convert --test-fail-write 1000000 " + Quote(in) + " - --to PAM");
  EXPECT_EQ(r.code, 1);
  EXPECT_GT(r.out.size(), 0u);
  EXPECT_LT(r.out.size(), 1000000u);
  EXPECT_EQ(r.out, Slurp(in).substr(0, r.out.size()));
  EXPECT_NE(r.err.find("cut short after " + std::to_string(r.out.size()) + " bytes"),
            std::string::npos)
      << r.err;
  // Failing before the first block goes out leaves nothing.
  r = Rsimg("convert --test-fail-write 1000 " + Quote(in) + " - --to PAM");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
}

TEST_F(Cli, BatchGoesOnAfterAFailure) {
  std::string outDir = dir_ + "/batch";
  std::filesystem::create_directory(outDir);
  std::string inputs;
  for (int i = 0; i < 6; ++i) {
    std::string p = dir_ + "/in" + std::to_string(i) + ".pam";
    std::ofstream(p, std::ios::binary) << Slurp(rgba_);
    inputs += " " + Quote(p);
  }
  Result r =
      Rsimg("convert" + inputs + " " + Quote(cut_) + " -o " + Quote(outDir) + " --to PAM -j 3");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cut.pam"), std::string::npos) << r.err;
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(Slurp(outDir + "/in" + std::to_string(i) + ".pam"), Slurp(rgba_)) << i;
  EXPECT_FALSE(Exists(outDir + "/cut.pam"));
  r = Rsimg("convert" + inputs + " -o " + Quote(outDir) + " --to PAM -j 2");
  EXPECT_EQ(r.code, 0) << r.err;
}

// Inputs of different sizes, listed smallest first, on three threads: each
// output is its own input's page, whatever order the jobs ran in, and each
// is told once.
TEST_F(Cli, BatchOnSeveralThreadsWritesEachInputToItsOwnOutput) {
  std::string outDir = dir_ + "/sizes";
  std::filesystem::create_directory(outDir);
  std::vector<std::string> ins;
  std::string args;
  for (int i = 0; i < 7; ++i) {
    int width = 1 + i * 40;
    std::string p = dir_ + "/w" + std::to_string(width) + ".pam";
    std::ofstream f(p, std::ios::binary);
    f << "P7\nWIDTH " << width << "\nHEIGHT 3\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    for (int k = 0; k < width * 3 * 4; ++k) f << char(k * 13 + i);
    ins.push_back(p);
    args += " " + Quote(p);
  }
  Result r =
      Rsimg("-v convert" + args + " " + Quote(cut_) + " -o " + Quote(outDir) + " --to PAM -j 3");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cut.pam"), std::string::npos) << r.err;
  for (const std::string& in : ins) {
    std::string out = outDir + in.substr(in.find_last_of('/'));
    EXPECT_EQ(Slurp(out), Slurp(in)) << in;
    std::string note = in + " -> " + out;
    size_t at = r.err.find(note);
    EXPECT_NE(at, std::string::npos) << note << "\n" << r.err;
    if (at != std::string::npos) {
      EXPECT_EQ(r.err.find(note, at + 1), std::string::npos) << note;
    }
  }
}

// The order of a batch on several threads: unknown sizes first, then the
// largest files, equal sizes in the order given.
TEST(BatchOrder, LargestFirstAfterUnknownSizes) {
  std::string dir = rstest::TempDir() + "/order";
  std::filesystem::create_directory(dir);
  auto file = [&](const std::string& name, size_t bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << std::string(bytes, 'x');
    return dir + "/" + name;
  };
  std::vector<std::string> inputs = {file("small", 10), file("tie1", 300),
                                     dir + "/missing",  file("mid", 50),
                                     file("tie2", 300), "-",
                                     file("empty", 0),  dir};
  std::vector<size_t> order = rsimg::LargestFirst(inputs);
  EXPECT_EQ(order, (std::vector<size_t>{2, 5, 7, 1, 4, 3, 0, 6}));
  EXPECT_TRUE(rsimg::LargestFirst({}).empty());
}

TEST_F(Cli, BatchOutputDirectoryAndNameClashesAreCheckedFirst) {
  std::string outDir = dir_ + "/clash-out", sub = dir_ + "/clash-sub";
  std::filesystem::create_directory(outDir);
  std::filesystem::create_directory(sub);
  std::string a = dir_ + "/same.pam", b = sub + "/same.pam";
  std::ofstream(a, std::ios::binary) << Slurp(rgba_);
  std::ofstream(b, std::ios::binary) << Slurp(rgba_);
  struct Case {
    std::string args, inErr;
  } cases[] = {
      // Both would become clash-out/same.pam: nothing is written.
      {Quote(a) + " " + Quote(b) + " -o " + Quote(outDir),
       a + " and " + b + " would both be written to " + outDir + "/same.pam"},
      // -o names a directory; a missing one or a file is one error, not one
      // per input.
      {Quote(a) + " -o " + Quote(dir_ + "/missing"),
       "-o " + dir_ + "/missing is not an existing directory"},
      {Quote(a) + " -o " + Quote(rgba_), "-o " + rgba_ + " is not an existing directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = Rsimg("convert " + c.args + " --to PAM");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_FALSE(Exists(outDir + "/same.pam"));
}

TEST_F(Cli, DcxEditingNeedsItsSlots) {
  REQUIRE_PYTHON();
  // Until the DCX format is built its table has none of the editing slots.
  Result f = Rsimg("formats --json");
  if (JsonEval(f.out, "d['formats'][13]['edit']") == "True") GTEST_SKIP() << "DCX is built";
  for (const std::string& args :
       {std::string("dcx insert a.dcx 0 ") + Quote(rgba_), std::string("dcx delete a.dcx 0 1"),
        std::string("dcx move a.dcx 0 1 2")}) {
    Result r = Rsimg(args);
    EXPECT_EQ(r.code, 1) << args;
    EXPECT_NE(r.err.find("the format table has no such slot"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Rsimg("dcx delete a.dcx zero 1").code, 2);
  EXPECT_EQ(Rsimg("dcx frob a.dcx").code, 2);
}

}  // namespace
