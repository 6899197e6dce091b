// The few-calls layer with the real plug-in: loading and finding formats,
// the pixel formats a page is delivered in, descriptions and resolution,
// the errors of opening and decoding, and Error::Text.
#include <gtest/gtest.h>

#include "kit_util.h"
#include "plugin.h"

namespace kittest {
namespace {

using rskit::PixelFormat;

TEST(KitLoad, FormatsAreFoundByIdAndExtension) {
  // Find is compared by pointer, so the id, every listed extension and a whole file name must lead
  // to the very same entry. Two formats that claimed one extension would therefore fail here.
  KIT_OR_FAIL(kit);
  EXPECT_TRUE(kit->Loaded());
  const std::vector<rskit::FormatInfo> formats = kit->Formats();
  ASSERT_GE(formats.size(), 13u);
  for (const rskit::FormatInfo& f : formats) {
    SCOPED_TRACE(f.id);
    const rskit::FormatEntry* byId = kit->Find(f.id);
    ASSERT_TRUE(byId);
    EXPECT_EQ(byId->id, f.id);
    EXPECT_TRUE(f.canRead);
    EXPECT_FALSE(f.extensions.empty());
    for (const std::string& e : f.extensions) {
      EXPECT_EQ(kit->Find(e), byId) << e;
      // The name has dots of its own, so only what follows the last one may decide the format.
      EXPECT_EQ(kit->Find("Some.File." + e), byId) << e;
    }
  }
  // Neither the id nor the extension is matched by case, and in the next line an extension and an
  // id written differently meet in one entry.
  EXPECT_EQ(kit->Find("png"), kit->Find("PNG"));
  EXPECT_EQ(kit->Find("j2k"), kit->Find("JP2K"));
  EXPECT_EQ(kit->Find("nope"), nullptr);
  EXPECT_EQ(kit->Find(""), nullptr);
}

TEST(KitLoad, ExtensionsAreTheNameAfterTheLastDirectory) {
  struct Case {
    const char* path;
    const char* extension;
  };
  // The extension comes without its dot and in lower case. A dot in a directory name does not
  // count, so dir.v2/photo has none, and a name that ends in a dot gives an empty one. On Windows
  // a backslash and the colon after a drive letter end the directory part as well.
  const Case cases[] = {
      {"photo.JPG", "jpg"},      {"dir/photo.tar.png", "png"},  {"dir.v2/photo", ""},
      {"./photo", ""},           {"noextension", ""},           {"trailing.", ""},
#ifdef _WIN32
      {"C:\\dir.v2\\photo", ""}, {"C:\\dir\\photo.Gif", "gif"}, {"D:name.pcx", "pcx"},
      {"D:.x\\name", ""},
#endif
  };
  for (const Case& c : cases) EXPECT_EQ(rskit::ExtensionOf(c.path), c.extension) << c.path;
}

TEST(KitLoad, ASecondLoadIsRefusedAndKeepsTheFirst) {
  // The test makes a kit of its own, because the shared one is const and already loaded.
  rskit::Kit kit;
  rskit::Error error;
  ASSERT_TRUE(kit.Load("", &error)) << error.Text();
  const size_t formats = kit.Formats().size();
  // Both paths must bring the same "already" error, even the one where no file exists. The refusal
  // thus does not depend on what the path leads to, and the formats of the first load stay usable.
  for (const std::string& path : {std::string(), rstest::TempDir() + "/missing.so"}) {
    EXPECT_FALSE(kit.Load(path, &error));
    EXPECT_TRUE(Contains(error.Text(), "already")) << error.Text();
    EXPECT_TRUE(kit.Loaded());
    EXPECT_EQ(kit.Formats().size(), formats);
  }
}

TEST(KitLoad, APluginThatDoesNotLoadIsAnError) {
  // The loop below covers two ways to fail: a path with no file behind it, and a file that exists
  // but holds only two letters of text.
  const std::string text = rstest::TempDir() + "/not-a-plugin.so";
  ASSERT_TRUE(rstest::WriteFile(text, {'n', 'o'}));
  for (const std::string& path : {rstest::TempDir() + "/missing.so", text}) {
    SCOPED_TRACE(path);
    rskit::Kit kit;
    rskit::Error error;
    EXPECT_FALSE(kit.Load(path, &error));
    EXPECT_FALSE(kit.Loaded());
    EXPECT_TRUE(Contains(error.Text(), path)) << error.Text();
    EXPECT_TRUE(kit.Formats().empty());
    // Nothing opens with it, and the reader stays closed.
    rskit::Reader reader;
    // The file exists, so the error must come from the kit not being loaded. The reader's getters
    // still have to answer on this closed reader, with zero pages, an empty id and a null format.
    EXPECT_FALSE(reader.Open(kit, text, &error));
    EXPECT_TRUE(Contains(error.Text(), "not loaded")) << error.Text();
    EXPECT_EQ(reader.PageCount(), 0u);
    EXPECT_EQ(reader.FormatId(), "");
    EXPECT_EQ(reader.Format(), nullptr);
  }
}

// --- Pixel formats ----------------------------------------------------------

// Native pixels expanded to RGBA through their layout and palette.
Picture ExpandNative(const rskit::Image& image) {
  Picture p;
  p.width = image.width;
  p.height = image.height;
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.Row(y);
    for (uint32_t x = 0; x < image.width; ++x) {
      // The pixel starts as opaque black. Layouts without alpha keep the 255, and a layout that
      // the switch does not know stays black and so shows up in the comparison.
      uint8_t rgba[4] = {0, 0, 0, 255};
      auto fromPalette = [&](size_t index) {
        if (index >= image.palette.size()) return;  // left black: shows as a difference
        const PaletteEntry& e = image.palette[index];
        rgba[0] = e.red, rgba[1] = e.green, rgba[2] = e.blue;
      };
      switch (image.layout) {
        case LAYOUT_MONO1:
          // The leftmost pixel sits in the highest bit: x = 10 reads byte 1 shifted right by 5.
          // The bit is an index into the palette and not a grey level, so the palette decides
          // which value is black.
          fromPalette((row[x / 8] >> (7 - x % 8)) & 1);
          break;
        case LAYOUT_INDEXED8:
          fromPalette(row[x]);
          break;
        case LAYOUT_GRAY8:
          rgba[0] = rgba[1] = rgba[2] = row[x];
          break;
        case LAYOUT_GRAYALPHA16:
          rgba[0] = rgba[1] = rgba[2] = row[2 * x], rgba[3] = row[2 * x + 1];
          break;
        case LAYOUT_BGR24:
          // Samples are stored blue first, so red is read from the third byte of the pixel.
          rgba[0] = row[3 * x + 2], rgba[1] = row[3 * x + 1], rgba[2] = row[3 * x];
          break;
        case LAYOUT_BGRA32:
          rgba[0] = row[4 * x + 2], rgba[1] = row[4 * x + 1], rgba[2] = row[4 * x];
          rgba[3] = row[4 * x + 3];
          break;
      }
      p.rgba.insert(p.rgba.end(), rgba, rgba + 4);
    }
  }
  return p;
}

struct PixelCase {
  const char* name;
  const char* format;  // written by the kit in this format, or
  Kind kind;           // a netpbm file of this picture when format is null
  std::vector<rskit::Parameter> params;
  // Both Describe and a native decode must report this layout.
  uint32_t nativeLayout;
};

// One page decoded in every pixel format: RGB is RGBA over white, grey its
// luma, native the page's own layout and palette, which expand to the RGBA;
// and each of them written again stands for the same picture.
TEST(KitPixelFormats, EveryFormatIsTheSamePage) {
  KIT_OR_FAIL(kit);
  // The first two cases write the same picture and differ only in ITYP, which decides the layout
  // that the page has when it is read back. The last three go through netpbm, so the kit's own
  // writer takes no part in making their files.
  const PixelCase cases[] = {
      {"PNG with alpha", "PNG", Kind::kColourAlpha, {"ITYP=21"}, LAYOUT_BGRA32},
      {"PNG grey with alpha", "PNG", Kind::kColourAlpha, {"ITYP=13"}, LAYOUT_GRAYALPHA16},
      {"GIF", "GIF", Kind::kFewColours, {}, LAYOUT_INDEXED8},
      {"PBM", nullptr, Kind::kBilevel, {}, LAYOUT_MONO1},
      {"PGM", nullptr, Kind::kGrey, {}, LAYOUT_GRAY8},
      {"PPM", nullptr, Kind::kColour, {}, LAYOUT_BGR24},
  };
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    rskit::Error error;
    Bytes file;
    if (c.format) {
      ASSERT_TRUE(rskit::WriteMemory(*kit, c.format, {ToImage(MakePicture(c.kind))}, &file, &error,
                                     c.params))
          << error.Text();
    } else {
      file = ToNetpbm(MakePicture(c.kind), c.kind);
    }
    rskit::Reader reader;
    ASSERT_TRUE(reader.OpenMemory(*kit, file.data(), file.size(), &error)) << error.Text();
    // One reader decodes page 0 four times. The RGBA result is the reference from which the
    // expected values of the other three are worked out.
    rskit::Image rgba, rgb, grey, native;
    ASSERT_TRUE(reader.Decode(0, PixelFormat::kRgba8, &rgba, &error)) << error.Text();
    ASSERT_TRUE(reader.Decode(0, PixelFormat::kRgb8, &rgb, &error)) << error.Text();
    ASSERT_TRUE(reader.Decode(0, PixelFormat::kGray8, &grey, &error)) << error.Text();
    ASSERT_TRUE(reader.Decode(0, PixelFormat::kNative, &native, &error)) << error.Text();
    const uint32_t w = rgba.width, h = rgba.height;
    ASSERT_EQ(w, kWidth);
    ASSERT_EQ(h, kHeight);

    // This is expected for every case, also where the page itself is indexed or grey. It does not
    // give the byte order of the pixels, which is red first here, as the checks below rely on.
    EXPECT_EQ(rgba.layout, uint32_t(LAYOUT_BGRA32));
    EXPECT_EQ(rgb.format, PixelFormat::kRgb8);
    EXPECT_EQ(rgb.stride, size_t(w) * 3);
    ASSERT_EQ(rgb.pixels.size(), size_t(w) * h * 3);
    EXPECT_EQ(grey.format, PixelFormat::kGray8);
    EXPECT_EQ(grey.stride, size_t(w));
    ASSERT_EQ(grey.pixels.size(), size_t(w) * h);
    // Wrong pixels are counted and checked once after the loop, so a bad decode gives one failure
    // and not one for each pixel.
    size_t rgbWrong = 0, greyWrong = 0;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      const uint8_t* s = &rgba.pixels[i * 4];
      const uint8_t r = OnWhite(s[0], s[3]), g = OnWhite(s[1], s[3]), b = OnWhite(s[2], s[3]);
      rgbWrong +=
          rgb.pixels[i * 3] != r || rgb.pixels[i * 3 + 1] != g || rgb.pixels[i * 3 + 2] != b;
      // Grey is worked out from the samples already laid over white and rounded, not from the raw
      // RGBA. Taking the luma first could round differently and would give transparent pixels the
      // wrong value.
      greyWrong += grey.pixels[i] != Luma601(r, g, b);
    }
    EXPECT_EQ(rgbWrong, 0u);
    EXPECT_EQ(greyWrong, 0u);

    rskit::PageDescription d;
    ASSERT_TRUE(reader.Describe(0, &d, &error)) << error.Text();
    EXPECT_EQ(native.format, PixelFormat::kNative);
    EXPECT_EQ(native.layout, c.nativeLayout);
    EXPECT_EQ(native.layout, d.layout);
    // A row needs its bits rounded up to whole bytes: 20 pixels of one bit take (20 + 7) / 8 = 3
    // bytes. The stride may be larger, so rows have to be reached through it and not by
    // multiplying the width.
    ASSERT_GE(native.stride, (size_t(w) * rskit::LayoutBits(native.layout) + 7) / 8);
    ASSERT_GE(native.pixels.size(), native.stride * h);
    // One-bit pages need exactly two palette entries and indexed ones at most 256. Grey pages get
    // no palette check, and the remaining layouts must have none.
    const bool indexed = native.layout == LAYOUT_MONO1 || native.layout == LAYOUT_INDEXED8;
    if (native.layout == LAYOUT_MONO1) {
      EXPECT_EQ(native.palette.size(), 2u);
    } else if (native.layout == LAYOUT_INDEXED8) {
      EXPECT_LE(native.palette.size(), 256u);
    } else if (!indexed && native.layout != LAYOUT_GRAY8) {
      EXPECT_TRUE(native.palette.empty());
    }
    // Difference returns an empty text for equal pictures, so a failure prints the first wrong
    // pixel and the number of them.
    EXPECT_EQ(Difference(FromImage(rgba), ExpandNative(native)), "");

    // Each image given back to the kit as a page to write: a PNG that keeps
    // alpha reads as the RGBA the image stands for.
    const Picture onWhite = OverWhite(FromImage(rgba));
    // The picture is flattened first and turned grey after that, the same order as in the check of
    // the grey decode above.
    Picture greyOnWhite = onWhite;
    for (size_t i = 0; i < greyOnWhite.rgba.size(); i += 4) {
      uint8_t* q = &greyOnWhite.rgba[i];
      q[0] = q[1] = q[2] = Luma601(q[0], q[1], q[2]);
    }
    // A null picture stands for the RGBA page itself, since the RGBA and native images still carry
    // their alpha. RGB and grey have lost it and can only come back as the opaque picture over
    // white.
    const std::pair<const rskit::Image*, const Picture*> written[] = {
        {&rgba, nullptr}, {&rgb, &onWhite}, {&grey, &greyOnWhite}, {&native, nullptr}};
    for (const auto& [image, expected] : written) {
      SCOPED_TRACE("written from pixel format " + std::to_string(int(image->format)));
      Bytes png;
      // The same ITYP is used for all four sources, so the file can hold colour and alpha whatever
      // the image was, and one comparison in RGBA serves them all.
      ASSERT_TRUE(rskit::WriteMemory(*kit, "PNG", {*image}, &png, &error, {"ITYP=21"}))
          << error.Text();
      rskit::Reader back;
      rskit::Image again;
      ASSERT_TRUE(back.OpenMemory(*kit, png.data(), png.size(), &error));
      ASSERT_TRUE(back.Decode(0, PixelFormat::kRgba8, &again, &error)) << error.Text();
      EXPECT_EQ(Difference(expected ? *expected : FromImage(rgba), FromImage(again)), "");
    }
  }
}

// --- Descriptions ------------------------------------------------------------

TEST(KitDescribe, SizeLayoutTextAndResolution) {
  KIT_OR_FAIL(kit);
  struct Case {
    const char* name;
    const char* file;
    const char* tool;
    const char* make;  // makes {out} from {in}, a colour PPM
    uint32_t layout;
    uint32_t dpi;       // 0: the file stores none
    const char* title;  // TX00 text, or null when the file has none
  } cases[] = {
      {"PNG, text, no resolution", "text.png", "convert",
       "convert {in} -set Title 'A title' -set comment 'kit comment' png:{out}", LAYOUT_BGR24, 0,
       "A title"},
      {"PNG at 300 dpi", "300.png", "convert",
       "convert {in} -density 300 -units PixelsPerInch png:{out}", LAYOUT_BGR24, 300, nullptr},
      {"JPEG, JFIF without units", "units0.jpg", "cjpeg", "cjpeg -outfile {out} {in}", LAYOUT_BGR24,
       0, nullptr},
      {"JPEG at 150 dpi", "150.jpg", "convert",
       "convert {in} -density 150 -units PixelsPerInch jpg:{out}", LAYOUT_BGR24, 150, nullptr},
      {"grey TGA", "grey.tga", "convert", "convert {in} -colorspace gray tga:{out}", LAYOUT_GRAY8,
       0, nullptr},
  };
  const std::string dir = rstest::TempDir();
  const std::string in = dir + "/describe.ppm";
  ASSERT_TRUE(rstest::WriteFile(in, ToNetpbm(MakePicture(Kind::kColour), Kind::kColour)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing tool skips only its own case, with a line of output, so the test still passes on a
    // machine without the tool.
    if (!rstest::HaveTool(c.tool)) {
      std::printf("skipped %s: %s is not installed\n", c.name, c.tool);
      continue;
    }
    const std::string out = dir + "/" + c.file;
    // Both paths are quoted for the shell before they are put into the command. The status must be
    // 0, or the file read next might be missing or incomplete.
    ASSERT_EQ(rstest::Run(Substitute(c.make, {{"in", Q(in)}, {"out", Q(out)}})), 0);
    rskit::Reader reader;
    rskit::Error error;
    ASSERT_TRUE(reader.Open(*kit, out, &error)) << error.Text();
    rskit::PageDescription d;
    ASSERT_TRUE(reader.Describe(0, &d, &error)) << error.Text();
    EXPECT_EQ(d.width, kWidth);
    EXPECT_EQ(d.height, kHeight);
    EXPECT_EQ(d.layout, c.layout);
    // Each case sets one density for both axes, so a single number is checked twice. Zero is the
    // answer for a file that stores no resolution and also for a JFIF header that gives no units.
    EXPECT_EQ(d.xdpi, c.dpi);
    EXPECT_EQ(d.ydpi, c.dpi);
    // The pointer refers into d.properties, so d must stay unchanged while it is used. It stays
    // null when no TX00 property turns up, which is what the cases without a title expect.
    const rskit::Property* title = nullptr;
    for (const rskit::Property& p : d.properties)
      if (p.name == "TX00") title = &p;
    if (c.title) {
      ASSERT_TRUE(title);
      EXPECT_EQ(title->kind, uint32_t(PT_STRING));
      EXPECT_EQ(title->text, c.title);
    } else {
      EXPECT_FALSE(title);
    }
    // Decoding reports the same resolution.
    rskit::Image image;
    ASSERT_TRUE(reader.Decode(0, PixelFormat::kRgba8, &image, &error)) << error.Text();
    EXPECT_EQ(image.xdpi, c.dpi);
    EXPECT_EQ(image.ydpi, c.dpi);
  }
}

// --- Errors ------------------------------------------------------------------

TEST(KitErrors, FilesThatCannotBeReadAreErrorsNamingTheFile) {
  KIT_OR_FAIL(kit);
  const std::string dir = rstest::TempDir();
  // The result of WriteMemory is not checked inside the lambda, because gtest's ASSERT macros need
  // a function that returns void. A failed write is caught by the check for an empty result after
  // it.
  const Bytes png = [&] {
    Bytes b;
    rskit::Error e;
    rskit::WriteMemory(*kit, "PNG", {ToImage(MakePicture(Kind::kColour))}, &b, &e);
    return b;
  }();
  ASSERT_FALSE(png.empty());
  // For signature.png the first 12 bytes are the 8-byte PNG signature and the 4-byte length of the
  // first chunk, so the data stops just before that chunk's type.
  struct Case {
    const char* name;
    Bytes bytes;       // written to the file (unless missing)
    bool missing;      // no such file
    const char* says;  // part of the error's text
  } cases[] = {
      {"missing.png", {}, true, "cannot open"},
      {"empty.png", {}, false, "empty"},
      {"words.png", Bytes(300, 'x'), false, "no format"},
      {"zeros.bin", Bytes(4096, 0), false, ""},
      // A PNG signature and nothing of the header that must follow it.
      {"signature.png", Bytes(png.begin(), png.begin() + 12), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    if (!c.missing) {
      ASSERT_TRUE(rstest::WriteFile(path, c.bytes));
    }
    rskit::Reader reader;
    rskit::Error error;
    bool opened = reader.Open(*kit, path, &error);
    // A file may fail on opening or only when its page is decoded. Either will do, and the checks
    // below look at the error of whichever call failed.
    if (opened) {
      // Opened on a plausible header: the page then fails.
      rskit::Image image;
      EXPECT_FALSE(reader.Decode(0, PixelFormat::kRgba8, &image, &error));
    }
    EXPECT_EQ(error.file, path);
    EXPECT_FALSE(error.message.empty()) << error.Text();  // words, also for a status
    EXPECT_TRUE(Contains(error.Text(), path)) << error.Text();
    EXPECT_TRUE(Contains(error.Text(), c.says)) << error.Text();
    // The same from memory, where the file is called by the name given.
    rskit::Reader fromMemory;
    rskit::Error memoryError;
    // The missing case has no bytes to offer, so it is left out before OpenMemory is called. For
    // empty.png the size is 0 and data() may be null, which OpenMemory has to report as an error
    // like the others.
    if (!c.missing && fromMemory.OpenMemory(*kit, c.bytes.data(), c.bytes.size(), &memoryError)) {
      rskit::Image image;
      EXPECT_FALSE(fromMemory.Decode(0, PixelFormat::kRgba8, &image, &memoryError));
    }
    if (!c.missing) {
      // No name was passed to OpenMemory, so the error carries the default one.
      EXPECT_EQ(memoryError.file, "memory");
      // The two readers had different names for the data, so equal messages show that the name
      // stays out of the message. Text() is what joins them.
      EXPECT_EQ(memoryError.message, error.message);
      EXPECT_EQ(memoryError.status, error.status);
    }
  }
}

TEST(KitErrors, PagesOverTheLimitAreRefused) {
  KIT_OR_FAIL(kit);
  const std::vector<rskit::Image> pages = {ToImage(MakePicture(Kind::kFewColours)),
                                           ToImage(MakePicture(Kind::kFewColours, 20, 10))};
  // DCX decodes page by page: its small second page is within the limit.
  // GIF decodes every page in one call, which stops at the first page.
  const struct {
    const char* format;
    bool secondDecodes;
  } cases[] = {{"DCX", true}, {"GIF", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    Bytes file;
    rskit::Error error;
    ASSERT_TRUE(rskit::WriteMemory(*kit, c.format, pages, &file, &error)) << error.Text();
    rskit::ReadOptions options;
    // The limit is one less than the first page's pixel count, so that page is over it by exactly
    // one. The second page has 20 x 10 = 200 pixels. The cast makes the product 64 bits wide
    // before it is compared.
    options.limits.maxPixels = uint64_t(kWidth) * kHeight - 1;
    rskit::Reader reader;
    // Opening succeeds and both pages are counted although the first is too large; the limit only
    // shows when a page is described or decoded.
    ASSERT_TRUE(reader.OpenMemory(*kit, file.data(), file.size(), &error, options, "big"))
        << error.Text();
    ASSERT_EQ(reader.PageCount(), 2u);
    rskit::PageDescription d;
    EXPECT_FALSE(reader.Describe(0, &d, &error));
    EXPECT_EQ(error.page, 0);
    // The message has to give the limit itself as a number, so that a user can see what to raise.
    EXPECT_TRUE(Contains(error.message, std::to_string(options.limits.maxPixels))) << error.Text();
    rskit::Image image;
    // The error is cleared before each call, or values left by the previous failure could satisfy
    // the checks that follow.
    error = {};
    EXPECT_FALSE(reader.Decode(0, PixelFormat::kRgba8, &image, &error));
    EXPECT_EQ(error.page, 0);
    EXPECT_TRUE(Contains(error.message, "limit")) << error.Text();
    // A refused decode must not leave pixels behind in the image.
    EXPECT_TRUE(image.pixels.empty());
    error = {};
    EXPECT_EQ(reader.Decode(1, PixelFormat::kRgba8, &image, &error), c.secondDecodes)
        << error.Text();
    if (c.secondDecodes) {
      EXPECT_EQ(image.width, 20u);
    } else {
      // Page 1 was asked for, but the error names page 0, because that is where the decoding of
      // the whole file stopped.
      EXPECT_EQ(error.page, 0);
    }
  }
}

TEST(KitErrors, ReaderCallsOutOfTurn) {
  KIT_OR_FAIL(kit);
  rskit::Reader closed;
  rskit::Error error;
  rskit::Image image;
  rskit::PageDescription d;
  EXPECT_FALSE(closed.Decode(0, PixelFormat::kRgba8, &image, &error));
  EXPECT_TRUE(Contains(error.Text(), "no file is open")) << error.Text();
  EXPECT_FALSE(closed.Describe(0, &d, &error));
  EXPECT_EQ(closed.PageCount(), 0u);
  EXPECT_EQ(closed.FormatId(), "");
  std::vector<rskit::Image> pages;
  // Decoding all pages of a closed reader succeeds with an empty list: it has no pages, so there
  // is none that could fail. Decode and Describe name a page and therefore do fail.
  EXPECT_TRUE(closed.DecodeAll(PixelFormat::kRgba8, &pages, &error));
  EXPECT_TRUE(pages.empty());

  const Bytes file = ToNetpbm(MakePicture(Kind::kGrey), Kind::kGrey);
  rskit::Reader reader;
  ASSERT_TRUE(reader.OpenMemory(*kit, file.data(), file.size(), &error, {}, "grey.pgm"));
  // Pages count from 0, so 1 is the first number outside a file of one page.
  EXPECT_FALSE(reader.Decode(1, PixelFormat::kRgba8, &image, &error));
  EXPECT_EQ(error.page, 1);
  // The whole text is compared here: the name given to OpenMemory, the page and the message,
  // joined by colons.
  EXPECT_EQ(error.Text(), "grey.pgm: page 1: no such page");
  EXPECT_FALSE(reader.Describe(7, &d, &error));
  EXPECT_EQ(error.page, 7);

  // A forced format that does not read the file, and one that does.
  rskit::ReadOptions gif;
  gif.format = "GIF";
  rskit::Reader forced;
  // The same reader is used for the next open, so a failed open must leave it fit for another one.
  // The format may be given in lower case, as pgm is below.
  EXPECT_FALSE(forced.OpenMemory(*kit, file.data(), file.size(), &error, gif));
  EXPECT_NE(error.Text(), "");
  rskit::ReadOptions pgm;
  pgm.format = "pgm";
  EXPECT_TRUE(forced.OpenMemory(*kit, file.data(), file.size(), &error, pgm)) << error.Text();

  // Moved, the reader keeps the file; the one moved from is closed.
  rskit::Reader moved = std::move(reader);
  // FormatId gives the id in the format's own spelling, whatever name the data was opened under.
  EXPECT_EQ(moved.FormatId(), "PGM");
  EXPECT_TRUE(moved.Decode(0, PixelFormat::kGray8, &image, &error)) << error.Text();
  const Picture want = MakePicture(Kind::kGrey);
  // The exact size means that the grey rows have no padding, so one index can run over the entire
  // page.
  ASSERT_EQ(image.pixels.size(), size_t(kWidth) * kHeight);
  // The three colour bytes of a grey picture are equal, so each decoded byte is compared with the
  // first of every four.
  for (size_t i = 0; i < image.pixels.size(); ++i)
    ASSERT_EQ(image.pixels[i], want.rgba[i * 4]) << i;
}

// A TGA file whose first bytes WBMP's detection finds as likely as TGA's:
// WBMP is asked first and refuses it, and TGA opens it, with or without a
// name to go by.
TEST(KitDetect, AFormatThatRefusesTheDataLeavesItToTheNextAtTheSameLevel) {
  KIT_OR_FAIL(kit);
  // Type 10 (RLE true colour), no colour map, 10 x 1, 24-bit, top-down:
  // the header starts 00 00 0a 00 like a WBMP of type 0.
  Bytes tga = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 1, 0, 24, 0x20};
  // In 0x89 the top bit marks a run and the low seven bits hold its length less one: 9 + 1 = 10,
  // the full row. The colour that follows is stored blue, green, red.
  const Bytes run = {0x89, 1, 2, 3};  // ten pixels of one colour
  tga.insert(tga.end(), run.begin(), run.end());
  // The first two names have no extension that could help, while the third one points to TGA. The
  // result must be the same for all of them.
  for (const char* name : {"memory", "noextension", "file.tga"}) {
    rskit::Reader reader;
    rskit::Error error;
    ASSERT_TRUE(reader.OpenMemory(*kit, tga.data(), tga.size(), &error, {}, name))
        << name << ": " << error.Text();
    EXPECT_EQ(reader.FormatId(), "TGA") << name;
    rskit::Image image;
    ASSERT_TRUE(reader.Decode(0, PixelFormat::kRgb8, &image, &error)) << error.Text();
    EXPECT_EQ(image.width, 10u);
    // The file stores 1, 2, 3 as blue, green, red, so RGB output has to start with 3, 2, 1.
    EXPECT_EQ(std::vector<uint8_t>(image.pixels.begin(), image.pixels.begin() + 3),
              (std::vector<uint8_t>{3, 2, 1}));
  }
}

// A grey page of rows wider than 64 KiB and above 50 megapixels, from
// memory, in grey and in its own layout.
TEST(KitLarge, RowsOver64KiBAndPagesOver50Megapixels) {
  KIT_OR_FAIL(kit);
  const uint32_t w = 70000, h = 760;  // 53.2 MP, rows of 70000 bytes
  const std::string header = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  Bytes pgm(header.begin(), header.end());
  pgm.resize(header.size() + size_t(w) * h);
  // The modulus 251 does not divide 65536, so a column number cut to 16 bits is noticed: column
  // 65536 of row 0 has 458752 % 251 = 175, while column 0 has 0.
  auto level = [](uint32_t x, uint32_t y) { return uint8_t((x * 7 + y * 13) % 251); };
  uint8_t* p = pgm.data() + header.size();
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) *p++ = level(x, y);
  rskit::Reader reader;
  rskit::Error error;
  ASSERT_TRUE(reader.OpenMemory(*kit, pgm.data(), pgm.size(), &error, {}, "big.pgm"))
      << error.Text();
  // The caller's buffer is released before anything is decoded, so the reader must not depend on
  // it. It also takes 53 MB off the memory in use during the decodes.
  pgm = Bytes();
  for (PixelFormat f : {PixelFormat::kGray8, PixelFormat::kNative}) {
    // The image lives inside the loop, so the first large page is freed before the second is
    // decoded.
    rskit::Image image;
    ASSERT_TRUE(reader.Decode(0, f, &image, &error)) << error.Text();
    ASSERT_EQ(image.width, w);
    ASSERT_EQ(image.height, h);
    ASSERT_GE(image.stride, size_t(w));
    // A few places stand for the page: the first, second, middle and last rows, and in each the
    // two columns on either side of the 64 KiB boundary as well as both ends.
    for (uint32_t y : {0u, 1u, h / 2, h - 1})
      for (uint32_t x : {0u, 65535u, 65536u, w - 1})
        ASSERT_EQ(image.Row(y)[x], level(x, y)) << x << "," << y;
  }
}

TEST(KitErrors, TextFormat) {
  // The fields are status, page, file and message. A page of -1, a status of 0 and an empty file
  // or message are left out together with their separator, while page 0 is printed. A status
  // without a known name appears as STATUS with its number.
  struct Case {
    rskit::Error error;
    const char* text;
  } cases[] = {
      {{FMT_E_CORRUPT, 2, "f.gif", "the data is corrupt"},
       "f.gif: page 2: FMT_E_CORRUPT (0x82650005): the data is corrupt"},
      {{FMT_E_BADFORMAT, -1, "f.png", ""}, "f.png: FMT_E_BADFORMAT (0x82650002)"},
      {{0, 0, "f.pgm", "too large"}, "f.pgm: page 0: too large"},
      {{0, -1, "", "no pages to write"}, "no pages to write"},
      {{0x12345678, -1, "", "odd"}, "STATUS (0x12345678): odd"},
      {{FMT_W_TRUNCATED, 1, "", ""}, "page 1: FMT_W_TRUNCATED (0x42650005)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.Text(), c.text);
}

}  // namespace
}  // namespace kittest
