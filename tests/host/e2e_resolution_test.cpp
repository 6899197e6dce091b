// Resolution and texts through `rsimg convert`: a resolution goes into the
// written file only when the source stored one (or the caller asks for it),
// and PNG texts written after the image data survive a conversion.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e_support.h"

using namespace e2e;

namespace {

uint32_t Be32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3]);
}

struct PngChunks {
  bool ok = false;
  std::vector<std::string> types;
  std::string phys;                                        // data of the pHYs chunk
  std::vector<std::pair<std::string, std::string>> texts;  // tEXt keyword, text
};

PngChunks ListPng(const std::string& path) {
  PngChunks c;
  std::string b = Slurp(path);
  if (b.size() < 8 || b.compare(1, 3, "PNG") != 0) return c;
  for (size_t at = 8; at + 12 <= b.size();) {
    uint32_t n = Be32(b, at);
    if (n > b.size() - at - 12) return c;
    std::string type = b.substr(at + 4, 4), data = b.substr(at + 8, n);
    c.types.push_back(type);
    if (type == "pHYs") c.phys = data;
    if (type == "tEXt") {
      size_t z = data.find('\0');
      if (z != std::string::npos) c.texts.emplace_back(data.substr(0, z), data.substr(z + 1));
    }
    at += 12 + size_t(n);
    if (type == "IEND") c.ok = true;
  }
  return c;
}

bool HasChunk(const PngChunks& c, const std::string& type) {
  for (const std::string& t : c.types)
    if (t == type) return true;
  return false;
}

// Pixels per metre of a pHYs chunk, 0 without one.
uint32_t PhysX(const PngChunks& c) { return c.phys.size() == 9 ? Be32(c.phys, 0) : 0; }

uint32_t PcxDpiX(const std::string& path) {
  std::string b = Slurp(path);
  return b.size() < 128 ? 0xFFFFFFFFu : uint32_t(uint8_t(b[12])) | uint32_t(uint8_t(b[13])) << 8;
}

class E2eResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rstest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick (convert) not installed";
    if (!Writable("PNG")) GTEST_SKIP() << "PNG is not built";
    dir_ = rstest::TempDir() + "/resolution";
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    ASSERT_TRUE(std::filesystem::is_directory(dir_)) << dir_;
    // ImageMagick writes its texts after the image data; the first file has
    // no pHYs, the second one of 300 dots per inch.
    plain_ = dir_ + "/plain.png";
    dense_ = dir_ + "/dense.png";
    ASSERT_EQ(rstest::Run("convert -size 7x5 gradient:red-blue -set comment 'after the pixels' " +
                          Quote(plain_) + " 2>/dev/null"),
              0);
    ASSERT_EQ(rstest::Run("convert -size 7x5 gradient:red-blue -units PixelsPerInch -density 300 " +
                          Quote(dense_) + " 2>/dev/null"),
              0);
    PngChunks p = ListPng(plain_), d = ListPng(dense_);
    ASSERT_TRUE(p.ok && d.ok);
    ASSERT_FALSE(HasChunk(p, "pHYs"));
    ASSERT_EQ(PhysX(d), 11811u);
    // The comment really is after the image data.
    bool idat = false, after = false;
    for (const std::string& t : p.types) {
      idat = idat || t == "IDAT";
      after = after || (idat && t == "tEXt");
    }
    ASSERT_TRUE(after);
  }
  std::string Out(const std::string& name) { return dir_ + "/" + name; }
  std::string dir_, plain_, dense_;
};

TEST_F(E2eResolution, WrittenOnlyWhenStoredOrAsked) {
  struct Case {
    const char* name;
    std::string in, args, out;
    uint32_t perMetre;  // pHYs x of the PNG written, 0 for none
  };
  const Case cases[] = {
      {"no pHYs stays without", plain_, "", "a.png", 0},
      {"a stored resolution is kept", dense_, "", "b.png", 11811},
      {"the caller's resolution is written", plain_, "-p DPIX=150", "c.png", 5906},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Rsimg("convert " + Quote(c.in) + " " + Quote(Out(c.out)) + " " + c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    PngChunks w = ListPng(Out(c.out));
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(PhysX(w), c.perMetre);
    EXPECT_EQ(HasChunk(w, "pHYs"), c.perMetre != 0);
  }

  // Into PCX, whose header always holds a resolution: 0 when the source had
  // none, the stored one otherwise; back from PCX (a reader that reports only
  // what its header stores) the resolution carries over as before.
  if (!Writable("PCX")) return;
  Result r = Rsimg("convert " + Quote(plain_) + " " + Quote(Out("plain.pcx")));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(PcxDpiX(Out("plain.pcx")), 0u);
  r = Rsimg("convert " + Quote(dense_) + " " + Quote(Out("dense.pcx")));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(PcxDpiX(Out("dense.pcx")), 300u);
  r = Rsimg("convert " + Quote(Out("dense.pcx")) + " " + Quote(Out("back.png")));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(PhysX(ListPng(Out("back.png"))), 11811u);
}

TEST_F(E2eResolution, TextsAfterTheImageDataSurvive) {
  Result r = Rsimg("convert " + Quote(plain_) + " " + Quote(Out("texts.png")));
  ASSERT_EQ(r.code, 0) << r.err;
  PngChunks w = ListPng(Out("texts.png"));
  ASSERT_TRUE(w.ok);
  std::map<std::string, std::string> texts(w.texts.begin(), w.texts.end());
  EXPECT_EQ(texts["Comment"], "after the pixels");
  // pngcheck, where installed, reads the same text back.
  if (rstest::HaveTool("pngcheck")) {
    std::string out;
    rstest::Run("pngcheck -t " + Quote(Out("texts.png")), &out);
    EXPECT_NE(out.find("after the pixels"), std::string::npos) << out;
  }
}

}  // namespace
