// The JPEG writer through the plug-in interface: PrepareWrite, image types,
// quality, densities, progress, failures; files read back through the reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpeg12_util.h"
#include "jpeg_util.h"

using namespace jpegtest;

namespace {

// The bytes of the first segment with this marker, from its 0xFF on.
Bytes Segment(const Bytes& f, uint8_t code) {
  // FindMarker gives the offset of the 0xFF byte, so the indices the tests use count from the
  // marker: 0 and 1 are the marker, 2 and 3 the length, and the payload starts at 4. A file
  // without the marker yields an empty vector, which is why callers check the size before
  // indexing.
  size_t at = FindMarker(f, code);
  if (at == std::string::npos) return {};
  // The length is big-endian and counts its own two bytes but not the marker, hence the extra 2 in
  // the end offset. A length field of 16 gives an 18-byte segment.
  size_t len = (size_t(f[at + 2]) << 8) | f[at + 3];
  return Bytes(f.begin() + long(at), f.begin() + long(at + 2 + len));
}

// Every type other than ITYPE_GRAY8 gets three bytes per pixel. A 12-bit grey job must therefore
// be built as ITYPE_GRAY8 and have its type changed afterwards, as TwelveBitTypes does.
WriteJob Picture(uint32_t imageType, int32_t w, int32_t h) {
  WriteJob job;
  job.imageType = imageType;
  job.width = w;
  job.height = h;
  job.rows = TestPicture(uint32_t(w), uint32_t(h), imageType == ITYPE_GRAY8 ? 1 : 3);
  return job;
}

// PrepareWrite turns the requested image type into the row layout the caller has to deliver. The
// 12-bit types ask for the same 8-bit layouts as their 8-bit partners, so the layout alone does
// not tell which precision gets written.
TEST(JpegPrepareWrite, TypesAndRefusals) {
  struct Case {
    const char* what;
    bool setType;
    uint32_t type;
    bool qualityAsText;
    uint32_t want, layout, bits;
  } cases[] = {
      {"grey 8", true, ITYPE_GRAY8, false, 0, LAYOUT_GRAY8, 8},
      {"grey 12", true, ITYPE_GRAY12, false, 0, LAYOUT_GRAY8, 8},
      {"colour 8", true, ITYPE_RGB8, false, 0, LAYOUT_BGR24, 24},
      {"colour 12", true, ITYPE_RGB12, false, 0, LAYOUT_BGR24, 24},
      {"no type", false, 0, false, FMT_E_UNSUPPORTED, 0, 0},
      {"indexed", true, ITYPE_INDEXED8, false, FMT_E_UNSUPPORTED, 0, 0},
      {"RGBA", true, ITYPE_RGBA8, false, FMT_E_UNSUPPORTED, 0, 0},
      {"quality as text", true, ITYPE_RGB8, true, FMT_E_UNSUPPORTED, 0, 0},
  };
  rstest::Format f = rstest::GetFormat(kJpegIndex);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rstest::TestPage page;
    // The type is left out altogether in the "no type" case, so the slot meets a missing property
    // and not one holding 0.
    if (c.setType) SetIntProperty(&page.props, PROP_ITYP, c.type);
    if (c.qualityAsText) SetStringProperty(&page.props, PROP_JQLT, "90", -1);
    PageInfo* pages[1] = {&page.info};
    ImageOpList* ops[1] = {&page.ops};
    uint32_t status[1] = {0xDEADu};
    EXPECT_EQ(f.t.PrepareWrite(1, nullptr, pages, ops, status), c.want);
    EXPECT_EQ(page.ops.count, 0u);
    if (c.want == 0) {
      EXPECT_EQ(page.info.layout, c.layout);
      EXPECT_EQ(page.info.header.biBitCount, c.bits);
      // Eight-bit pages announce a full palette of 256 entries, and 24-bit pages announce none.
      EXPECT_EQ(page.info.header.biClrUsed, c.bits == 8 ? 256u : 0u);
    }
  }
  // Page counts.
  EXPECT_EQ(rstest::ExpectOnlyFirstPagePrepared(kJpegIndex, ITYPE_RGB8, ITYPE_RGB8),
            uint32_t(LAYOUT_BGR24));
}

TEST(JpegWrite, ColourAndGreyReadBack) {
  for (uint32_t type : {ITYPE_RGB8, ITYPE_GRAY8}) {
    SCOPED_TRACE(type);
    WriteJob job = Picture(type, 61, 43);
    // JPEG is lossy, so the pixels are compared by PSNR further down. Quality 95 keeps the loss
    // small enough for the 33 dB limit.
    job.ints = {{PROP_JQLT, 95}};
    Written w;
    Encode(job, &w);
    ASSERT_EQ(w.prepare, 0u);
    ASSERT_EQ(w.write, 0u);
    // The writer pulls its rows from the job's source, and a count equal to the height shows that
    // none was skipped or asked for twice.
    EXPECT_EQ(w.rowsPulled, 43u);
    Decoded d;
    Decode(w.bytes, &d);
    ASSERT_EQ(d.info, 0u);
    ASSERT_EQ(d.read, 0u);
    EXPECT_EQ(d.Int(PROP_ITYP), type);
    EXPECT_EQ(d.Int(PROP_JPDT), 0u);
    EXPECT_EQ(d.Width(), 61u);
    EXPECT_EQ(d.Height(), 43u);
    EXPECT_GT(Psnr(d.Pixels(), job.rows), 33.0);
    // The frame header carries one or three components.
    Bytes sof = Segment(w.bytes, 0xC0);
    // Byte 9 holds the component count: marker 2, length 2, precision 1, height 2 and width 2 add
    // up to 9. The size is asserted first so that the index stays inside the segment.
    ASSERT_GT(sof.size(), 9u);
    EXPECT_EQ(sof[9], type == ITYPE_RGB8 ? 3 : 1);
  }
}

TEST(JpegWrite, TwelveBitTypes) {
  // 12-bit extended sequential files from 8-bit rows; a build without the
  // 12-bit coder refuses the types in WritePage and writes nothing.
  for (uint32_t type : {ITYPE_GRAY12, ITYPE_RGB12}) {
    SCOPED_TRACE(type);
    // Built under the 8-bit type to get the right number of channels, then relabelled on the next
    // line. The rows stay 8 bits per sample.
    WriteJob job = Picture(type == ITYPE_GRAY12 ? ITYPE_GRAY8 : ITYPE_RGB8, 8, 8);
    job.imageType = type;
    job.ints = {{PROP_DPIX, 200}};
    Written w;
    Encode(job, &w);
    EXPECT_EQ(w.prepare, 0u);
    // PrepareWrite accepts the 12-bit types in both kinds of build, so the refusal can only be
    // seen in the status of WritePage.
    if (!jpeg12test::BuiltWith12Bit()) {
      EXPECT_EQ(w.write, FMT_E_UNSUPPORTED);
      EXPECT_TRUE(w.bytes.empty());
      continue;
    }
    ASSERT_EQ(w.write, 0u);
    // 0xC1 is the extended sequential frame header. Baseline, 0xC0, allows 8-bit samples only, so
    // looking for 0xC0 here would find nothing.
    Bytes sof = Segment(w.bytes, 0xC1);
    ASSERT_GT(sof.size(), 9u);
    EXPECT_EQ(sof[4], 12);  // precision
    EXPECT_EQ(sof[9], type == ITYPE_RGB12 ? 3 : 1);
    EXPECT_EQ(w.rowsPulled, 8u);
    Decoded d;
    Decode(w.bytes, &d);
    ASSERT_EQ(d.read, 0u);
    EXPECT_EQ(d.Int(PROP_ITYP), type);
    EXPECT_EQ(d.Int(PROP_BPC), 12u);
    EXPECT_EQ(d.Int(PROP_DPIX), 200u);
    // The decoded page is compared with the 8-bit source rows directly, which works because the
    // reader delivers 12-bit files in an 8-bit layout.
    EXPECT_GT(Psnr(d.Pixels(), job.rows), 33.0);
  }
}

TEST(JpegWrite, QualityZeroMeans75AndIsCappedAt100) {
  // Quality is observed through the quantization tables it produces: two settings count as equal
  // when the first DQT segment is the same byte for byte. Only that first segment is compared.
  auto tables = [](std::vector<std::pair<uint32_t, uint32_t>> props) {
    WriteJob job = Picture(ITYPE_RGB8, 16, 16);
    job.ints = props;
    Written w;
    Encode(job, &w);
    EXPECT_EQ(w.write, 0u);
    return Segment(w.bytes, 0xDB);
  };
  Bytes q75 = tables({{PROP_JQLT, 75}});
  Bytes q100 = tables({{PROP_JQLT, 100}});
  // Without this check a writer that produced no tables would pass the equality checks below,
  // since two empty vectors compare equal.
  ASSERT_FALSE(q75.empty());
  EXPECT_EQ(tables({}), q75);
  EXPECT_EQ(tables({{PROP_JQLT, 0}}), q75);
  EXPECT_EQ(tables({{PROP_JQLT, 250}}), q100);
  EXPECT_NE(tables({{PROP_JQLT, 30}}), q75);
  EXPECT_NE(q100, q75);
  // Quality 100 quantizes every coefficient by 1.
  EXPECT_EQ(q100[5], 1);
  // After the marker (2), length (2) and table number (1), the 64 entries take bytes 5 to 68. This
  // is the last one, and the check before it is the first.
  EXPECT_EQ(q100[5 + 63], 1);
}

// A single given density is used for both axes, no density at all becomes 1 x 1, and values too
// large for the 16-bit fields are held at 65535, as the 100000 case shows.
TEST(JpegWrite, DensitiesInTheJfifHeader) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> props;
    uint16_t x, y;
  } cases[] = {
      {"neither", {}, 1, 1},
      {"DPIY only", {{PROP_DPIY, 200}}, 200, 200},
      {"DPIX only", {{PROP_DPIX, 72}}, 72, 72},
      {"both", {{PROP_DPIX, 300}, {PROP_DPIY, 150}}, 300, 150},
      {"beyond 16 bits", {{PROP_DPIX, 100000}}, 65535, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteJob job = Picture(ITYPE_GRAY8, 8, 8);
    job.ints = c.props;
    Written w;
    Encode(job, &w);
    ASSERT_EQ(w.write, 0u);
    Bytes app0 = Segment(w.bytes, 0xE0);
    // A JFIF APP0 segment without a thumbnail is 18 bytes. After marker 2, length 2, identifier 5
    // and version 2 comes the unit at byte 11, then the big-endian x density at 12 and y density
    // at 14.
    ASSERT_GE(app0.size(), 18u);
    EXPECT_EQ(app0[11], 1);  // dots per inch
    EXPECT_EQ((app0[12] << 8) | app0[13], c.x);
    EXPECT_EQ((app0[14] << 8) | app0[15], c.y);
  }
}

TEST(JpegWrite, ProgressCannotStopTheWriter) {
  WriteJob job = Picture(ITYPE_RGB8, 20, 30);
  // Asks the recording progress to stop after the first tick. The writer must carry on: all 30
  // rows are pulled, all 30 ticks arrive, and the finished file decodes at full height.
  job.stopAfterTicks = 1;
  Written w;
  Encode(job, &w);
  EXPECT_EQ(w.write, 0u);
  EXPECT_EQ(w.rowsPulled, 30u);
  EXPECT_EQ(w.progress.ticks, 30u);
  EXPECT_EQ(w.progress.total, 30u);
  EXPECT_EQ(w.progress.finishes, 1u);
  Decoded d;
  Decode(w.bytes, &d);
  EXPECT_EQ(d.read, 0u);
  EXPECT_EQ(d.Height(), 30u);
}

TEST(JpegWrite, FailuresAreStatuses) {
  rstest::Format f = rstest::GetFormat(kJpegIndex);
  // A stream that fails after 100 bytes: the stream's status comes back.
  {
    DSizedMemoryBlock memory;
    // The fault stream wraps the memory block and starts to fail once 100 bytes have gone through,
    // which a 64 x 64 colour picture exceeds.
    DFaultStream failing(&memory, DFaultStream::kFailWrites, 100);
    WriteJob job = Picture(ITYPE_RGB8, 64, 64);
    job.stream = &failing;
    Written w;
    Encode(job, &w);
    EXPECT_EQ(w.write, IO_E_WRITE);
  }
  // Missing or unknown ITYP at WritePage, sizes the encoder cannot take.
  struct Case {
    const char* what;
    bool setType;
    uint32_t type;
    int32_t w, h;
    uint32_t want;
  } cases[] = {
      {"no type", false, 0, 4, 4, FMT_E_BADPARAM},
      {"indexed", true, ITYPE_INDEXED8, 4, 4, FMT_E_BADPARAM},
      {"zero width", true, ITYPE_RGB8, 0, 4, FMT_E_BADPARAM},
      {"too wide", true, ITYPE_RGB8, 70000, 4, FMT_E_TOOLARGE},
  };
  // These cases call WritePage without PrepareWrite, so WritePage has to check the type and size
  // itself. A missing type is FMT_E_BADPARAM here but FMT_E_UNSUPPORTED in PrepareWrite. A width
  // of 70000 does not fit the 16-bit field of a JPEG frame header, whose limit is 65535.
  for (const Case& c : cases) {
    rstest::TestPage page;
    page.info.header.biWidth = c.w;
    page.info.header.biHeight = c.h;
    if (c.setType) SetIntProperty(&page.props, PROP_ITYP, c.type);
    PageInfo* pages[1] = {&page.info};
    DSizedMemoryBlock out;
    rstest::Context ctx(f);
    ASSERT_NE(ctx.get(), nullptr);
    // The source reports success without filling the row. That is enough, because each case
    // expects a refusal and no pixels are compared.
    RowSource sources[1] = {[](uint8_t*, void*) -> int32_t { return 0; }};
    void* contexts[1] = {nullptr};
    EXPECT_EQ(f.t.WritePage(ctx.get(), &out, pages, sources, contexts, 1, nullptr), c.want)
        << c.what;
  }
}

// WritePage of a colour job with every allocation from PrepareWrite on
// subject to the injected failure, the context's too: the kit's Encode
// needs a context, and CreateContext gives none (status 0) when memory runs
// out, which is then kNoContext here.
constexpr uint32_t kNoContext = 0xFFFFFFFFu;
uint32_t WriteUnderFailure(const WriteJob& job) {
  rstest::TestPage page;
  page.info.header.biWidth = job.width;
  page.info.header.biHeight = job.height;
  SetIntProperty(&page.props, PROP_ITYP, job.imageType);
  PageInfo* pages[1] = {&page.info};
  ImageOpList* ops[1] = {&page.ops};
  uint32_t status = 0;
  const rstest::Format f = rstest::GetFormat(kJpegIndex);
  if (StatusFailed(f.t.PrepareWrite(1, nullptr, pages, ops, &status))) return 0;
  rstest::Context ctx(f);
  if (!ctx.get()) return kNoContext;
  rstest::RowFeeder feeder;
  feeder.rows = &job.rows;
  // Three bytes per pixel is right for the callers' jobs, which are all colour. A grey job would
  // need its own row size.
  feeder.rowBytes = uint32_t(job.width) * 3;
  RowSource sources[1] = {&rstest::RowFeeder::Pull};
  void* contexts[1] = {&feeder};
  DSizedMemoryBlock out;
  return f.t.WritePage(ctx.get(), &out, pages, sources, contexts, 1, nullptr);
}

TEST(JpegWrite, AllocationFailures) {
  std::vector<WriteJob> jobs = {Picture(ITYPE_RGB8, 16, 16)};
  if (jpeg12test::BuiltWith12Bit()) {
    jobs.push_back(jobs[0]);
    jobs.back().imageType = ITYPE_RGB12;
  }
  for (const WriteJob& job : jobs) {
    SCOPED_TRACE(job.imageType);
    // Each round makes a later allocation fail. The loop ends with the first round that needs
    // fewer than nth allocations, since the failure then never struck and the write must succeed.
    // If a write needs 12, round 13 is that round.
    for (uint64_t nth = 1; nth < 50; ++nth) {
      int64_t live = MKLiveBlocks();
      uint64_t before = MKAllocCount();
      MKSetAllocFailure(nth, 0);
      const uint32_t write = WriteUnderFailure(job);
      MKSetAllocFailure(0, 0);
      // Context, stream and page are gone once WriteUnderFailure has returned, so a higher number
      // of live blocks means an error path kept memory.
      EXPECT_EQ(MKLiveBlocks(), live) << nth;
      if (MKAllocCount() - before < nth) {
        EXPECT_EQ(write, 0u);
        break;
      }
      // The memory stream itself may be the one that cannot grow (IO_E_WRITE).
      EXPECT_TRUE(write == 0 || write == FMT_E_OUTOFMEMORY || write == IO_E_WRITE ||
                  write == kNoContext)
          << std::hex << write;
    }
  }
}

TEST(JpegWrite, ContextIsReusableForASecondPage) {
  // rowBuffer survives WritePage and is replaced by the next one.
  rstest::Context ctx(kJpegIndex);
  ASSERT_NE(ctx.get(), nullptr);
  // The second page is wider on purpose: its rows need 120 bytes against 15 for the first, so a
  // buffer kept at the first page's size would be too small.
  for (int32_t w : {5, 40}) {
    rstest::TestPage page;
    page.info.header.biWidth = w;
    page.info.header.biHeight = 3;
    SetIntProperty(&page.props, PROP_ITYP, ITYPE_RGB8);
    PageInfo* pages[1] = {&page.info};
    DSizedMemoryBlock out;
    RowSource sources[1] = {[](uint8_t* row, void*) -> int32_t {
      row[0] = 9;
      return 0;
    }};
    void* contexts[1] = {nullptr};
    EXPECT_EQ(ctx.format().t.WritePage(ctx.get(), &out, pages, sources, contexts, 1, nullptr), 0u);
    Decoded d;
    Decode(Bytes(out.Data(), out.Data() + out.Size()), &d);
    EXPECT_EQ(d.Width(), uint32_t(w));
  }
}

}  // namespace
