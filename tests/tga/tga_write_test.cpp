// The TGA writer through the plug-in interface: PrepareWrite, the packer,
// 15/16-bit packing, the header, extension area and footer, failures.
#include <gtest/gtest.h>

#include <cstring>

#include "codec_library/pixcore40.h"
#include "tga_util.h"

using namespace tgatest;

namespace {

using Bytes = std::vector<uint8_t>;

// Pixel data of a written file: after the header and colour map, before the
// extension area and footer.
Bytes PixelData(const Bytes& file, size_t mapBytes = 0) {
  // Anything shorter than the fixed parts gives an empty result instead of crossed iterators:
  // without a map that is below 18 + 495 + 26 = 539 bytes. The caller states the map size; left at
  // 0 for an indexed file, the map would be counted as pixels.
  if (file.size() < 18 + mapBytes + 495 + 26) return {};
  return Bytes(file.begin() + 18 + long(mapBytes), file.end() - 495 - 26);
}

// At one byte per pixel the row's length is its width. The status is checked with EXPECT because
// gtest's ASSERT macros return without a value, which a function returning Bytes can't do; after a
// failed write the code still goes on to PixelData.
Bytes EncodeGrayRow(const Bytes& row, uint32_t comp = kCompRle) {
  WriteJob job;
  job.imageType = ITYPE_GRAY8;
  job.compression = comp;
  job.width = int32_t(row.size());
  job.rows = row;
  Written w;
  Encode(job, &w);
  EXPECT_EQ(w.write, 0u);
  return PixelData(w.bytes);
}

// Each expected packet starts with a header byte: the top bit marks a run, the low seven bits hold
// the pixel count minus one. So 0x7F opens 128 raw pixels and 0xFF a run of 128, the longest
// either kind can be.
TEST(TgaPacker, PacketBoundaries) {
  Bytes distinct130;
  for (int i = 0; i < 130; ++i) distinct130.push_back(uint8_t(i));
  Bytes want130 = {0x7F};
  want130.insert(want130.end(), distinct130.begin(), distinct130.begin() + 128);
  want130.insert(want130.end(), {0x01, 128, 129});

  Bytes raw128run;  // 128 distinct, then a pair
  for (int i = 0; i < 128; ++i) raw128run.push_back(uint8_t(i));
  raw128run.insert(raw128run.end(), {200, 200});
  // The raw packet is already full when the pair arrives, so its 128 pixels stay in it and the two
  // 200s become a run of their own, 0x81.
  Bytes wantRaw128run = {0x7F};
  wantRaw128run.insert(wantRaw128run.end(), raw128run.begin(), raw128run.begin() + 128);
  wantRaw128run.insert(wantRaw128run.end(), {0x81, 200});

  Bytes raw128pair;  // 128 distinct, the last one repeated
  for (int i = 0; i < 128; ++i) raw128pair.push_back(uint8_t(i));
  raw128pair.push_back(127);
  // The repeat of 127 pulls the earlier 127 out of the raw packet, which shrinks from 128 pixels
  // to 127 (0x7E); both copies then form a run of two.
  Bytes wantRaw128pair = {0x7E};
  wantRaw128pair.insert(wantRaw128pair.end(), raw128pair.begin(), raw128pair.begin() + 127);
  wantRaw128pair.insert(wantRaw128pair.end(), {0x81, 127});

  struct Case {
    const char* what;
    Bytes row, want;
  };
  // A lone pixel can carry either header. In 5 7 7 9 the 5 is what remains of a raw packet once
  // the 7 moves to the run, hence 0x00; the 9 is closed as a run of one, hence 0x80. For 300 equal
  // pixels the split is 128 + 128 + 44, and 44 gives 0x80 | 43 = 0xAB.
  const Case cases[] = {
      {"128 distinct, the last one repeated", raw128pair, wantRaw128pair},
      {"5 7 7 9", {5, 7, 7, 9}, {0x00, 5, 0x81, 7, 0x80, 9}},
      {"300 equal", Bytes(300, 4), {0xFF, 4, 0xFF, 4, 0xAB, 4}},
      {"130 distinct", distinct130, want130},
      {"raw then run", {1, 2, 3, 3, 3}, {0x01, 1, 2, 0x82, 3}},
      {"run then raw", {3, 3, 1, 2}, {0x81, 3, 0x01, 1, 2}},
      {"one pixel", {9}, {0x80, 9}},
      {"128 distinct then a pair", raw128run, wantRaw128run},
      {"129 equal", Bytes(129, 6), {0xFF, 6, 0x80, 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeGrayRow(c.row), c.want) << c.what;
}

// A pixel-by-pixel packer, written from the packet rules: each pixel either
// extends the open packet, turns a run of one into a raw packet of two,
// closes the open packet, or takes the last pixel of a raw packet into a
// new run.
Bytes ReferencePack(const Bytes& px, uint32_t ps) {
  Bytes out;
  const uint32_t n = uint32_t(px.size() / ps);
  bool isRun = true;
  std::vector<Bytes> packet;  // pixels of the open packet
  auto pixel = [&](uint32_t i) { return Bytes(px.begin() + i * ps, px.begin() + (i + 1) * ps); };
  // Writes the open packet and empties it but leaves isRun as it was, so the code that opens the
  // next packet must set the kind where it changes. The packet must not be empty, or the count
  // minus one would wrap around.
  auto close = [&] {
    out.push_back(uint8_t((isRun ? 0x80 : 0) | (packet.size() - 1)));
    if (isRun) {
      out.insert(out.end(), packet[0].begin(), packet[0].end());
    } else {
      for (auto& q : packet) out.insert(out.end(), q.begin(), q.end());
    }
    packet.clear();
  };
  for (uint32_t i = 0; i < n; ++i) {
    Bytes q = pixel(i);
    if (packet.empty()) {
      packet = {q};
      isRun = true;
      continue;
    }
    bool equal = q == packet.back();
    // A single pixel is held as a run of one until its neighbour decides: a different one makes
    // the packet raw. A raw packet therefore starts with two pixels.
    if (!equal && isRun && packet.size() == 1) {
      packet.push_back(q);
      isRun = false;
    } else if (!equal && (isRun || packet.size() == 128)) {
      close();
      packet = {q};
      isRun = true;
    } else if (!equal) {
      packet.push_back(q);
    } else if (isRun && packet.size() < 128) {
      packet.push_back(q);
    } else if (isRun) {
      close();
      packet = {q};
    } else {
      // The raw packet holds at least two pixels, so one remains to be closed after its last is
      // taken away. With 1 2 3 open and another 3 arriving, 1 2 goes out under 0x01 and 3 3
      // becomes the new run.
      Bytes last = packet.back();
      packet.pop_back();
      close();
      packet = {last, q};
      isRun = true;
    }
  }
  if (!packet.empty()) close();
  return out;
}

// Each random row is encoded twice. The uncompressed file shows the pixels as stored, after any
// 15/16-bit packing, and ReferencePack turns them into the expected packets. Thus ps is the stored
// pixel size, while in is the size of the input layout: 2 against 3 or 4 for the HiColor types.
TEST(TgaPacker, AgreesWithPixelByPixelPacker) {
  Lcg rng{4242};
  struct Type {
    uint32_t itype, ps;
  };
  for (Type t : {Type{ITYPE_GRAY8, 1}, Type{ITYPE_HICOLOR, 2}, Type{ITYPE_RGB8, 3},
                 Type{ITYPE_RGBA8, 4}, Type{ITYPE_HICOLOR_ALPHA, 2}}) {
    for (int trial = 0; trial < 40; ++trial) {
      const uint32_t in = InputBytes(t.itype);
      const uint32_t width = 1 + rng.Next() % 700;
      Bytes row;
      // Stretches of equal pixels of random length between random pixels,
      // with few distinct values so that pairs and 128-long stretches occur.
      while (row.size() < size_t(width) * in) {
        uint32_t len = rng.Next() % 4 == 0 ? 1 + rng.Next() % 300 : 1 + rng.Next() % 3;
        Bytes p(in);
        for (auto& b : p) b = uint8_t((rng.Next() % 3) * 100);
        const bool distinct = rng.Next() % 3 == 0;  // a stretch of all different pixels
        for (uint32_t k = 0; k < len && row.size() < size_t(width) * in; ++k) {
          // A step of 8 moves a five-bit channel by one, so neighbours stay different even after
          // HiColor packing drops the low three bits.
          if (distinct) p[0] = uint8_t(p[0] + 8);
          row.insert(row.end(), p.begin(), p.end());
        }
      }
      WriteJob job;
      job.imageType = t.itype;
      job.compression = kCompRle;
      job.width = int32_t(width);
      job.rows = row;
      Written w;
      Encode(job, &w);
      ASSERT_EQ(w.write, 0u);
      // The stored pixels, from the uncompressed file.
      job.compression = 1;
      Written raw;
      Encode(job, &raw);
      EXPECT_EQ(PixelData(w.bytes), ReferencePack(PixelData(raw.bytes), t.ps))
          << "ITYP " << t.itype << " width " << width;
    }
  }
}

TEST(TgaPacker, PacketsNeverSpanRows) {
  WriteJob job;
  job.imageType = ITYPE_GRAY8;
  job.compression = kCompRle;
  job.width = 3;
  job.height = 2;
  // Six equal pixels would fit one packet, 0x85 8, but each row of three must give its own 0x82 8.
  job.rows = Bytes(6, 8);
  Written w;
  Encode(job, &w);
  EXPECT_EQ(PixelData(w.bytes), (Bytes{0x82, 8, 0x82, 8}));
}

// Encoding agrees with an independent packer over many rows: random,
// flat and mixed, in all pixel sizes, read back by our reader.
TEST(TgaPacker, RoundTripEveryImageType) {
  Lcg rng{12345};
  for (uint32_t type : kWritableTypes) {
    for (uint32_t comp : kCompressions) {
      WriteJob job;
      job.imageType = type;
      job.compression = comp;
      job.width = 700;
      job.height = 9;
      const uint32_t bpp = InputBytes(type);
      for (int y = 0; y < job.height; ++y) {
        for (int x = 0; x < job.width; ++x) {
          // Each row is cut into stretches of 50 pixels, of which about one in three is flat;
          // adding y shifts the pattern from row to row. In row 0, pixels 0 to 49 and 150 to 199
          // are flat.
          bool flat = (x / 50 + y) % 3 == 0;
          for (uint32_t k = 0; k < bpp; ++k)
            job.rows.push_back(flat ? uint8_t(40 * k) : rng.Byte());
        }
      }
      for (int i = 0; i < 256; ++i)
        job.palette.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i * 3), 0});
      Written w;
      Encode(job, &w);
      ASSERT_EQ(w.write, 0u);
      Decoded d;
      Decode(w.bytes, &d);
      ASSERT_EQ(d.read, 0u) << type << " " << comp;
      EXPECT_EQ(d.page->ops.count, 0u);  // written top row first
      EXPECT_EQ(d.Int(PROP_COMP), comp);
      EXPECT_EQ(d.Int(PROP_ITYP), type);
      EXPECT_EQ(d.Int(PROP_VER), 2u);
      size_t mismatches = 0;
      for (int y = 0; y < job.height; ++y) {
        const uint8_t* got = d.Row(uint32_t(y));
        const uint8_t* in = &job.rows[size_t(y) * job.width * bpp];
        for (int x = 0; x < job.width; ++x) {
          const uint8_t* g = got + x * bpp;
          const uint8_t* p = in + x * bpp;
          bool same;
          if (type == ITYPE_HICOLOR || type == ITYPE_HICOLOR_ALPHA) {
            // The HiColor types keep five bits per channel, so the low three are left out of the
            // comparison. Alpha has one bit and comes back as 0 or 255, with 128 as the lowest
            // value that counts as set.
            same = (g[0] >> 3) == (p[0] >> 3) && (g[1] >> 3) == (p[1] >> 3) &&
                   (g[2] >> 3) == (p[2] >> 3);
            if (type == ITYPE_HICOLOR_ALPHA) same = same && g[3] == (p[3] > 127 ? 255 : 0);
          } else {
            same = std::memcmp(g, p, bpp) == 0;
          }
          mismatches += !same;
        }
      }
      EXPECT_EQ(mismatches, 0u) << type << " " << comp;
      if (type == ITYPE_INDEXED8) {
        EXPECT_EQ(d.page->info.palette[10].green, 245);
        EXPECT_EQ(d.page->info.palette[10].red, 30);
      }
    }
  }
}

TEST(TgaPacker, HiColorPacking) {
  struct Case {
    uint32_t type;
    Bytes pixel;
    uint16_t stored;
  };
  // The stored word has blue in bits 0 to 4, green in 5 to 9, red in 10 to 14 and alpha in 15. For
  // 07 08 F8 the shifts give 0, 1 and 31: 0x20 + 0x7C00, plus 0x8000 because the type without
  // alpha sets the top bit, makes 0xFC20.
  const Case cases[] = {
      {ITYPE_HICOLOR, {0xFF, 0, 0}, 0x801F},
      {ITYPE_HICOLOR, {0, 0xFF, 0}, 0x83E0},
      {ITYPE_HICOLOR, {0x07, 0x08, 0xF8}, 0xFC20},
      {ITYPE_HICOLOR_ALPHA, {0xFF, 0, 0, 0x80}, 0x801F},
      {ITYPE_HICOLOR_ALPHA, {0xFF, 0, 0, 0x7F}, 0x001F},
      {ITYPE_HICOLOR_ALPHA, {0, 0, 0xFF, 0xFF}, 0xFC00},
  };
  for (const Case& c : cases) {
    for (uint32_t comp : kCompressions) {
      WriteJob job;
      job.imageType = c.type;
      job.compression = comp;
      job.rows = c.pixel;
      Written w;
      Encode(job, &w);
      ASSERT_EQ(w.write, 0u);
      Bytes px = PixelData(w.bytes);
      Bytes want = {uint8_t(c.stored), uint8_t(c.stored >> 8)};
      if (comp != 1) want.insert(want.begin(), 0x80);
      EXPECT_EQ(px, want) << c.type;
      EXPECT_EQ(w.bytes[16], c.type == ITYPE_HICOLOR ? 15 : 16);
      EXPECT_EQ(w.bytes[17], c.type == ITYPE_HICOLOR ? 0x20 : 0x21);
    }
  }
}

TEST(TgaWriter, HeaderExtensionAndFooter) {
  WriteJob job;
  job.imageType = ITYPE_INDEXED8;
  job.compression = 1;
  job.width = 3;
  job.height = 2;
  job.rows = {0, 1, 2, 2, 1, 0};
  job.palette = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}};
  job.keyColor = 0xA1B2C3D4;
  job.texts = {{PROP_TX00, "title"},
               {PROP_TX01, std::string(60, 'a')},
               {PROP_TX05, "tool"},
               {PROP_TX09, std::string(400, 'c')}};
  Written w;
  Encode(job, &w);
  ASSERT_EQ(w.write, 0u);
  const Bytes& b = w.bytes;
  // Header, three map entries of three bytes, six pixels, extension area and footer: 554 bytes.
  // The asserted size keeps the fixed offsets below within the buffer.
  ASSERT_EQ(b.size(), 18u + 9 + 6 + 495 + 26);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 18),
            (Bytes{0, 1, 1, 0, 0, 3, 0, 24, 0, 0, 0, 0, 3, 0, 2, 0, 8, 0x20}));
  EXPECT_EQ(Bytes(b.begin() + 18, b.begin() + 27), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  const uint8_t* ext = b.data() + 18 + 9 + 6;
  const uint8_t* foot = ext + 495;
  EXPECT_EQ(ext[0] | (ext[1] << 8), 495);
  // Building the string from a char pointer stops at the first zero, so this shows both the cut
  // from 60 to 40 characters and the terminator behind them. The longer text is likewise cut from
  // 400 to 323.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ext + 2)), std::string(40, 'a'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ext + 43)), std::string(323, 'c'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ext + 379)), "title");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ext + 426)), "tool");
  // The bytes lie low first, D4 C3 B2 A1. The top one is widened to unsigned before the shift, as
  // 0xA1 << 24 does not fit a signed 32-bit int.
  EXPECT_EQ(ext[470] | (ext[471] << 8) | (ext[472] << 16) | (uint32_t(ext[473]) << 24),
            0xA1B2C3D4u);
  EXPECT_EQ(ext[494], 0);
  uint32_t extOffset = foot[0] | (foot[1] << 8) | (foot[2] << 16) | (uint32_t(foot[3]) << 24);
  EXPECT_EQ(extOffset, 18u + 9 + 6);
  EXPECT_EQ(Bytes(foot + 4, foot + 8), Bytes(4, 0));
  EXPECT_EQ(std::memcmp(foot + 8, "TRUEVISION-XFILE.", 18), 0);

  // Our reader sees the same texts and colours.
  Decoded d;
  Decode(b, &d);
  EXPECT_EQ(d.Text(PROP_TX01), std::string(40, 'a'));
  EXPECT_EQ(d.Text(PROP_TX09), std::string(323, 'c'));
  EXPECT_EQ(d.page->info.keyColor, 0xA1B2C3D4u);
}

TEST(TgaWriter, AttributesTypeAndDescriptorPerType) {
  struct Case {
    uint32_t type;
    uint8_t imageType, depth, descriptor, attributes, mapType;
  };
  const Case cases[] = {
      {ITYPE_INDEXED8, 1, 8, 0x20, 0, 1}, {ITYPE_GRAY8, 3, 8, 0x20, 0, 0},
      {ITYPE_RGB8, 2, 24, 0x20, 0, 0},    {ITYPE_HICOLOR, 2, 15, 0x20, 0, 0},
      {ITYPE_RGBA8, 2, 32, 0x28, 3, 0},   {ITYPE_HICOLOR_ALPHA, 2, 16, 0x21, 3, 0},
  };
  for (const Case& c : cases) {
    for (uint32_t comp : kCompressions) {
      WriteJob job;
      job.imageType = c.type;
      job.compression = comp;
      job.rows.assign(InputBytes(c.type), 0);
      Written w;
      Encode(job, &w);
      ASSERT_EQ(w.write, 0u);
      EXPECT_EQ(w.bytes[1], c.mapType);
      // Run-length packing adds 8 to the type code: 1, 2 and 3 become 9, 10 and 11.
      EXPECT_EQ(w.bytes[2], c.imageType | (comp == 1 ? 0 : 8));
      EXPECT_EQ(w.bytes[7], 24);
      EXPECT_EQ(w.bytes[16], c.depth);
      EXPECT_EQ(w.bytes[17], c.descriptor);
      EXPECT_EQ(w.bytes[w.bytes.size() - 26 - 1], c.attributes);
    }
  }
}

TEST(TgaWriter, WidthAndHeightClampAt65535) {
  WriteJob job;
  job.imageType = ITYPE_GRAY8;
  job.compression = 1;
  job.width = 70000;
  job.height = 2;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 70000; ++x) job.rows.push_back(uint8_t(x % 251));
  Written w;
  Encode(job, &w);
  ASSERT_EQ(w.write, 0u);
  EXPECT_EQ(w.bytes[12] | (w.bytes[13] << 8), 65535);
  Bytes px = PixelData(w.bytes);
  ASSERT_EQ(px.size(), 2u * 65535);
  EXPECT_EQ(px[65534], uint8_t(65534 % 251));
  // Clamping shortens the row written, not the row supplied: the last 4465 host pixels are passed
  // over. If the writer ran on through them, the value here would be 65535 % 251 = 24.
  EXPECT_EQ(px[65535], 0);  // second row starts with the host row's first pixel

  WriteJob tall;
  tall.imageType = ITYPE_GRAY8;
  tall.compression = kCompRle;
  tall.width = 1;
  tall.height = 65536 + 5;
  tall.rows.assign(size_t(tall.height), 3);
  Written t;
  Encode(tall, &t);
  ASSERT_EQ(t.write, 0u);
  EXPECT_EQ(t.bytes[14] | (t.bytes[15] << 8), 65535);
  // Of the 65541 rows on offer, the six beyond the limit must not be asked for, and the progress
  // total must count the clamped height.
  EXPECT_EQ(t.rowsPulled, 65535u);
  EXPECT_EQ(t.progress.total, 65535u);
  EXPECT_EQ(PixelData(t.bytes).size(), 2u * 65535);
}

TEST(TgaPrepareWrite, LayoutsAndOperations) {
  struct Case {
    uint32_t type;
    uint32_t layout, bitCount, clrUsed;
    size_t ops;
  };
  const Case cases[] = {
      {ITYPE_INDEXED8, LAYOUT_INDEXED8, 8, 256, 2}, {ITYPE_GRAY8, LAYOUT_GRAY8, 8, 256, 0},
      {ITYPE_RGB8, LAYOUT_BGR24, 24, 0, 0},         {ITYPE_HICOLOR, LAYOUT_BGR24, 24, 0, 0},
      {ITYPE_RGBA8, LAYOUT_BGRA32, 32, 0, 0},       {ITYPE_HICOLOR_ALPHA, LAYOUT_BGRA32, 32, 0, 0},
  };
  for (const Case& c : cases) {
    rstest::Format f = rstest::GetFormat(kTgaIndex);
    rstest::TestPage page;
    // A stale colour count, like the 123 in status below, shows that PrepareWrite writes the field
    // also where the answer is 0.
    page.info.header.biClrUsed = 77;
    SetIntProperty(&page.props, PROP_ITYP, c.type);
    SetIntProperty(&page.props, PROP_COMP, 1);
    SetIntProperty(&page.props, PROP_DITH, 0);
    PageInfo* pages[1] = {&page.info};
    ImageOpList* ops[1] = {&page.ops};
    uint32_t status = 123;
    EXPECT_EQ(f.t.PrepareWrite(1, nullptr, pages, ops, &status), 0u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(page.info.layout, c.layout);
    EXPECT_EQ(page.info.header.biBitCount, c.bitCount);
    EXPECT_EQ(page.info.header.biClrUsed, c.clrUsed);
    ASSERT_EQ(page.ops.count, c.ops);
    if (c.ops) {
      EXPECT_EQ(page.ops.items[0].code, uint32_t(IMGOP_DITHER));
      EXPECT_EQ(page.ops.items[0].value.u, 0u);
      EXPECT_EQ(page.ops.items[1].code, uint32_t(IMGOP_PALETTE));
      EXPECT_EQ(page.ops.items[1].value.u, 1u);
    }
  }
  // Dither defaults to "no" when absent, any non-zero value is "yes".
  for (int dith : {-1, 5}) {
    WriteJob job;
    job.imageType = ITYPE_INDEXED8;
    rstest::Format f = rstest::GetFormat(kTgaIndex);
    rstest::TestPage page;
    SetIntProperty(&page.props, PROP_ITYP, 9);
    SetIntProperty(&page.props, PROP_COMP, kCompRle);
    // Here -1 leaves the property out. The 5 must come back as exactly 1, since the operation's
    // value is a flag and not a copy of the property.
    if (dith >= 0) SetIntProperty(&page.props, PROP_DITH, uint32_t(dith));
    PageInfo* pages[1] = {&page.info};
    ImageOpList* ops[1] = {&page.ops};
    uint32_t status = 0;
    EXPECT_EQ(f.t.PrepareWrite(1, nullptr, pages, ops, &status), 0u);
    ASSERT_EQ(page.ops.count, 2u);
    EXPECT_EQ(page.ops.items[0].value.u, dith > 0 ? 1u : 0u);
  }
}

TEST(TgaPrepareWrite, Refusals) {
  struct Case {
    const char* what;
    int itype, comp;  // -1: absent
    uint32_t pageCount;
    uint32_t result, status0, status1;
  };
  // The preset value tells a status that was left alone from one that was set, zero included.
  const uint32_t kUntouched = 0xDEADBEEF;
  // An unknown ITYP marks the page's own status, while a missing ITYP and a missing or unknown
  // COMP show in the result alone. With three pages the call succeeds, the second is flagged as
  // extra and the third status stays untouched.
  const Case cases[] = {
      {"ITYP 18", 18, 1, 1, FMT_E_UNSUPPORTED, FMT_E_BADPARAM, kUntouched},
      {"ITYP 1", 1, 1, 1, FMT_E_UNSUPPORTED, FMT_E_BADPARAM, kUntouched},
      {"COMP 5", 16, 5, 1, FMT_E_BADPARAM, kUntouched, kUntouched},
      {"no COMP", 16, -1, 1, FMT_E_BADPARAM, kUntouched, kUntouched},
      {"no ITYP", -1, 1, 1, FMT_E_BADPARAM, kUntouched, kUntouched},
      {"no pages", 16, 1, 0, FMT_E_BADPAGE, kUntouched, kUntouched},
      {"three pages", 16, 1, 3, 0, 0, IMG_W_EXTRAPAGES},
  };
  for (const Case& c : cases) {
    rstest::Format f = rstest::GetFormat(kTgaIndex);
    rstest::TestPage page;
    if (c.itype >= 0) SetIntProperty(&page.props, PROP_ITYP, uint32_t(c.itype));
    if (c.comp >= 0) SetIntProperty(&page.props, PROP_COMP, uint32_t(c.comp));
    PageInfo* pages[3] = {&page.info, &page.info, &page.info};
    ImageOpList* ops[3] = {&page.ops, &page.ops, &page.ops};
    uint32_t status[3] = {kUntouched, kUntouched, kUntouched};
    EXPECT_EQ(f.t.PrepareWrite(c.pageCount, nullptr, pages, ops, status), c.result) << c.what;
    EXPECT_EQ(status[0], c.status0) << c.what;
    EXPECT_EQ(status[1], c.status1) << c.what;
    EXPECT_EQ(status[2], kUntouched) << c.what;
  }
}

TEST(TgaWritePage, Failures) {
  // Page count 0, missing or unknown parameters.
  {
    rstest::Context ctx(kTgaIndex);
    rstest::TestPage page;
    PageInfo* pages[1] = {&page.info};
    DSizedMemoryBlock s;
    DCallback progress;
    // Null is enough as a row source: both calls must be refused before a row is pulled. The
    // second call has a page, but none of the properties WritePage needs.
    RowSource src[1] = {nullptr};
    void* sc[1] = {nullptr};
    EXPECT_EQ(ctx.format().t.WritePage(ctx.get(), &s, pages, src, sc, 0, &progress), FMT_E_BADPAGE);
    EXPECT_EQ(ctx.format().t.WritePage(ctx.get(), &s, pages, src, sc, 1, &progress),
              FMT_E_INVALIDARG);
  }
  struct Case {
    const char* what;
    uint32_t itype;
    uint32_t comp;
    int failRow;
    uint32_t stopAfter;
    uint32_t want;
  };
  const Case cases[] = {
      {"unknown ITYP", 18, 1, -1, ~0u, FMT_E_BADPARAM},
      {"row source fails", 16, kCompRle, 2, ~0u, 0x82AB0001u},
      {"progress stops", 16, 1, -1, 3, FMT_E_ABORTED},
  };
  for (const Case& c : cases) {
    WriteJob job;
    job.imageType = c.itype == 18 ? 16 : c.itype;
    job.compression = c.comp;
    job.width = 4;
    job.height = 5;
    job.rows.assign(60, 1);
    job.failRow = c.failRow;
    job.stopAfterTicks = c.stopAfter;
    Written w;
    if (c.itype == 18) {
      // PrepareWrite would refuse; WritePage must refuse it too.
      rstest::TestPage page;
      page.info.header.biWidth = 4;
      page.info.header.biHeight = 5;
      page.info.header.biBitCount = 24;
      SetIntProperty(&page.props, PROP_ITYP, 18);
      SetIntProperty(&page.props, PROP_COMP, 1);
      rstest::Context ctx(kTgaIndex);
      PageInfo* pages[1] = {&page.info};
      DSizedMemoryBlock s;
      DCallback progress;
      // The source reports success without filling the row, so the refusal must come from ITYP.
      // The empty stream then shows that it comes before the header is written.
      RowSource src[1] = {[](uint8_t*, void*) { return 0; }};
      void* sc[1] = {nullptr};
      EXPECT_EQ(ctx.format().t.WritePage(ctx.get(), &s, pages, src, sc, 1, &progress), c.want)
          << c.what;
      EXPECT_EQ(s.Size(), 0u);
      continue;
    }
    Encode(job, &w);
    EXPECT_EQ(w.write, c.want) << c.what;
    // No extension area or footer after a stop; the header is there.
    ASSERT_GE(w.bytes.size(), 18u) << c.what;
    // The header plus the full 60 bytes of raw pixels would make 78, and the extension area with
    // the footer would alone add 521.
    EXPECT_LT(w.bytes.size(), 18u + 60) << c.what;
    EXPECT_EQ(w.progress.finishes, 1u);
  }
}

TEST(TgaWritePage, StreamAndMemoryFailures) {
  WriteJob job;
  job.imageType = ITYPE_INDEXED8;
  job.width = 64;
  job.height = 64;
  job.rows.assign(64 * 64, 3);
  job.palette.assign(256, PaletteEntry{1, 2, 3, 0});
  // Every write failure point gives a failing status.
  for (uint64_t limit : {0u, 10u, 18u, 30u, 18u + 768u + 100u, 18u + 768u + 4096u + 400u}) {
    DSizedMemoryBlock inner;
    DFaultStream faulty(&inner, DFaultStream::kFailWrites, limit);
    job.stream = &faulty;
    Written w;
    Encode(job, &w);
    EXPECT_TRUE(StatusFailed(w.write)) << limit;
  }
  // The row buffer cannot be allocated: header and colour map only.
  rstest::Format f = rstest::GetFormat(kTgaIndex);
  rstest::TestPage page;
  page.info.header.biWidth = 64;
  page.info.header.biHeight = 64;
  for (int i = 0; i < 256; ++i) page.info.palette[i] = {1, 2, 3, 0};
  SetIntProperty(&page.props, PROP_ITYP, 9);
  SetIntProperty(&page.props, PROP_COMP, 1);
  PageInfo* pages[1] = {&page.info};
  ImageOpList* ops[1] = {&page.ops};
  uint32_t st = 0;
  ASSERT_EQ(f.t.PrepareWrite(1, nullptr, pages, ops, &st), 0u);
  rstest::Context ctx(kTgaIndex);
  RowSource src[1] = {[](uint8_t*, void*) { return 0; }};
  void* sc[1] = {nullptr};
  DCallback progress;
  // Taken once the context and page exist and compared after the stream's scope has closed, so the
  // stream's own memory does not count and a difference points to blocks WritePage kept.
  int64_t live = MKLiveBlocks();
  {
    DSizedMemoryBlock s;
    // Room reserved up front, so that the row buffer is the first
    // allocation WritePage meets.
    s.Write(std::string(5000, 'p').data(), 5000);
    s.Seek(SEEK_FROM_START, 0);
    s.SetNewSize(0);
    MKSetAllocFailure(1, 0);
    EXPECT_EQ(f.t.WritePage(ctx.get(), &s, pages, src, sc, 1, &progress), FMT_E_OUTOFMEMORY);
    MKSetAllocFailure(0, 0);
    EXPECT_EQ(s.Size(), 18u + 768u);
  }
  EXPECT_EQ(MKLiveBlocks(), live);
}

// The stream sees writes of the buffered sizes: whole blocks of 4105 or
// more bytes uncompressed, 513 or more with run-length.
class RecordingStream final : public DSIO {
 public:
  std::vector<uint64_t> writes;
  DSizedMemoryBlock inner;
  int64_t GetCurPos() override { return inner.GetCurPos(); }
  int64_t GetDataSize() override { return inner.GetDataSize(); }
  int64_t SetNewSize(int64_t n) override { return inner.SetNewSize(n); }
  int64_t Seek(int32_t o, int64_t off) override { return inner.Seek(o, off); }
  int64_t Read(void* b, uint64_t n) override { return inner.Read(b, n); }
  int64_t Write(const void* b, uint64_t n) override {
    writes.push_back(n);
    return inner.Write(b, n);
  }
};

TEST(TgaWritePage, WriteSizes) {
  for (uint32_t comp : kCompressions) {
    WriteJob job;
    job.imageType = ITYPE_RGB8;
    job.compression = comp;
    job.width = 1000;
    job.height = 20;
    Lcg rng{7};
    for (int i = 0; i < 1000 * 20 * 3; ++i) job.rows.push_back(rng.Byte());
    RecordingStream s;
    job.stream = &s;
    Written w;
    Encode(job, &w);
    ASSERT_EQ(w.write, 0u);
    // Header, at least one block of pixels, extension area and footer; the index size() - 2 below
    // relies on it.
    ASSERT_GE(s.writes.size(), 4u);
    EXPECT_EQ(s.writes.front(), 18u);
    EXPECT_EQ(s.writes[s.writes.size() - 2], 495u);
    EXPECT_EQ(s.writes.back(), 26u);
    // Uncompressed rows also go out at the start of the next row.
    const uint64_t mark = 513;
    uint64_t total = 0;
    // The loop leaves out the header and the two tail writes. The last pixel block is summed but
    // not measured, since it is whatever remained in the buffer. With six writes, 1 to 3 are
    // summed, and 1 and 2 are measured.
    for (size_t i = 1; i + 2 < s.writes.size(); ++i) {
      total += s.writes[i];
      if (i + 3 < s.writes.size()) {
        EXPECT_GE(s.writes[i], mark) << i;
        EXPECT_LE(s.writes[i], 4112u) << i;
      }
    }
    if (comp == 1) {
      EXPECT_EQ(total, 1000u * 20 * 3);
    }
  }
}

TEST(TgaFillParameters, SaveAndPageTables) {
  rstest::Format f = rstest::GetFormat(kTgaIndex);
  FormatParameterList list = {};
  ASSERT_EQ(f.d.fillParameters(&list, 0, 0), 0u);
  ASSERT_EQ(list.count, 6u);
  const uint32_t saveIds[] = {PROP_ITYP, PROP_COMP, PROP_TX00, PROP_TX01, PROP_TX05, PROP_TX09};
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(list.entries[i].id, saveIds[i]);
  const FormatParameter& itype = list.entries[0];
  EXPECT_EQ(itype.kind, uint32_t(PT_ENUMTREE));
  EXPECT_EQ(std::wstring(itype.label), L"Image Type");
  // The items pointer is untyped: it leads to tree items here, to enum items for PROP_COMP and to
  // plain uint32_t values for PROP_BPP below. A cast to the wrong type would step through the
  // table at the wrong stride.
  auto* tree = static_cast<const FormatParamTreeItem*>(itype.items);
  ASSERT_EQ(itype.count, 6u);
  const uint32_t values[] = {9, 10, 19, 24, 16, 21};
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(tree[i].value, values[i]);
  // The default is a pointer to an item, not a value, and need not be the first: 21 is the last of
  // the six.
  EXPECT_EQ(static_cast<const FormatParamTreeItem*>(itype.defaultItem)->value, 21u);
  ASSERT_EQ(tree[0].subCount, 1u);
  EXPECT_EQ(tree[0].subs[0].id, uint32_t(PROP_DITH));
  EXPECT_EQ(std::wstring(tree[0].subs[0].label), L"Dither");
  EXPECT_EQ(static_cast<const FormatParamEnumItem*>(tree[0].subs[0].defaultItem)->value, 1u);
  EXPECT_EQ(std::wstring(tree[3].label), L"HiColor with Alpha");
  const FormatParameter& comp = list.entries[1];
  EXPECT_EQ(static_cast<const FormatParamEnumItem*>(comp.defaultItem)->value, 1u);
  EXPECT_EQ(std::wstring(static_cast<const FormatParamEnumItem*>(comp.items)[1].label),
            L"Run-Length");

  FormatParameterList page = {};
  // The last argument picks the table: 0 gave the six parameters for saving, 1 gives the eleven
  // that describe a page, whose entries carry no defaults.
  ASSERT_EQ(f.d.fillParameters(&page, 0, 1), 0u);
  ASSERT_EQ(page.count, 11u);
  const uint32_t pageIds[] = {PROP_ITYP, PROP_COMP, PROP_BPP,  PROP_VER,  PROP_XORG, PROP_YORG,
                              PROP_TX00, PROP_TX01, PROP_TX04, PROP_TX05, PROP_TX09};
  for (uint32_t i = 0; i < 11; ++i) {
    EXPECT_EQ(page.entries[i].id, pageIds[i]);
    const void* defaultItem = page.entries[i].defaultItem;  // packed field: copy first
    EXPECT_EQ(defaultItem, nullptr);
  }
  EXPECT_EQ(std::wstring(page.entries[8].label), L"Creation Time");
  EXPECT_EQ(page.entries[2].count, 5u);
  EXPECT_EQ(static_cast<const uint32_t*>(page.entries[2].items)[1], 15u);
  EXPECT_EQ(std::wstring(static_cast<const FormatParamEnumItem*>(page.entries[3].items)[1].label),
            L"Version 2.0 or later");
}

}  // namespace
