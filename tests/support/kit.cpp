/*
 * Drives a format plug-in through its function table as a host would, and records what came back
 * so that tests can check it. Decode opens bytes in memory and reads one page into a frame buffer,
 * while Encode describes a page, lets PrepareWrite choose the layout and then has WritePage pull
 * rows from a RowFeeder. Both hold a Context, which creates and destroys the plug-in's state, and
 * both pass a RecordingProgress that counts calls and can ask to stop. Accessors turn the
 * resulting page into plain bytes, text or RGBA. The Expect functions check rules that many
 * formats share, such as refusing a null context or reporting a file cut short.
 */
#include "kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace rstest {

void RecordingProgress::Start(uint32_t t, uint32_t a) { Start(t, a, 0); }

// One recorder may see several runs: firstTotal keeps the total of the first, while total and the
// arguments hold those of the latest.
void RecordingProgress::Start(uint32_t t, uint32_t a, uint32_t b) {
  if (starts++ == 0) firstTotal = t;
  total = t;
  startArg = a;
  startArg2 = b;
  // The baseline and the peak restart together, so maxLive less liveAtStart is the growth since
  // the latest Start.
  if (trackBlocks) liveAtStart = maxLive = MKLiveBlocks();
}

// Returns 0, the request to stop, once the accumulated ticks reach stopAfter. With stopAfter 3 and
// ticks of one, the answers are 1, 1, 0, and 0 from then on; with stopAfter 0 even the first tick
// asks to stop.
int32_t RecordingProgress::Tick(uint32_t n) {
  ticks += n;
  if (trackBlocks) maxLive = std::max(maxLive, MKLiveBlocks());
  return ticks >= stopAfter ? 0 : 1;
}

void RecordingProgress::Finish() { ++finishes; }

Context::Context(uint32_t formatIndex, uint32_t mode) : Context(GetFormat(formatIndex), mode) {}

// gtest's ASSERT macros cannot be used in a constructor, so a failure is only recorded here and
// the test runs on. Callers check get() for null before they use the context.
Context::Context(const Format& format, uint32_t mode) : f_(format) {
  if (!f_.t.CreateContext) {
    ADD_FAILURE() << "the format has no CreateContext";
    return;
  }
  create_ = f_.t.CreateContext(mode, &ctx_);
  EXPECT_FALSE(StatusFailed(create_)) << std::hex << create_;
}

// Checks the status of DestroyContext, so each test that holds a Context covers that slot too.
// Declare streams before the Context, as Decode does, so that they outlive it.
Context::~Context() {
  if (ctx_) {
    EXPECT_EQ(f_.t.DestroyContext(ctx_), 0u);
  }
}

// The cast is there only to call the buffer's accessors on a const page; nothing is written. The
// copy stops at PixelBytes, so row padding never enters a comparison.
Bytes RowOf(const TestPage* page, uint32_t y) {
  auto& fb = const_cast<DMemoryFrameBuffer&>(page->fb);
  return Bytes(fb.Row(y), fb.Row(y) + fb.PixelBytes());
}

uint32_t DetectBytes(uint32_t formatIndex, const Bytes& bytes) {
  Format f = GetFormat(formatIndex);
  DSizedMemoryBlock s;
  s.Assign(bytes.data(), bytes.size());
  return f.t.Detect(&s);
}

uint32_t IntOf(const TestPage& page, uint32_t id, uint32_t fallback) {
  return GetIntProperty(const_cast<PropertyList*>(&page.props), id, fallback);
}

// A missing property, one of another type and a null text all give the empty string; HasProperty
// tells a missing one from the rest.
std::string TextOf(const TestPage& page, uint32_t id) {
  Property* p = FindProperty(const_cast<PropertyList*>(&page.props), id);
  if (!p || p->type != PT_STRING || !p->value.text) return "";
  DString s(p->value.text);
  return std::string(s.GetText(), size_t(s.GetLength()));
}

Bytes BlobOf(const TestPage& page, uint32_t id) {
  uint64_t size = 0;
  const void* data = GetBlobProperty(const_cast<PropertyList*>(&page.props), id, &size);
  if (!data) return {};
  const uint8_t* b = static_cast<const uint8_t*>(data);
  return Bytes(b, b + size);
}

bool HasProperty(const TestPage& page, uint32_t id) {
  return FindProperty(const_cast<PropertyList*>(&page.props), id) != nullptr;
}

// Rows come in storage order with their padding dropped, and the page's operations are not
// applied; RgbaOf is the one that honours flips.
Bytes StoredRows(const TestPage& page) {
  auto& fb = const_cast<DMemoryFrameBuffer&>(page.fb);
  const uint32_t rowBytes = fb.PixelBytes();
  Bytes out;
  out.reserve(size_t(rowBytes) * fb.Height());
  for (uint32_t y = 0; y < fb.Height(); ++y) out.insert(out.end(), fb.Row(y), fb.Row(y) + rowBytes);
  return out;
}

// Gives the page as a viewer would show it, so that files stored in different layouts or
// directions can be compared. Of the page's operations only flip, mirror and the half turn are
// applied.
Bytes RgbaOf(const TestPage& page) {
  const PageInfo& info = page.info;
  auto& fb = const_cast<DMemoryFrameBuffer&>(page.fb);
  const uint32_t w = fb.Width(), h = fb.Height();
  Bytes out(size_t(w) * h * 4);
  // Each operation toggles, so two flips cancel out, and a half turn counts as a flip plus a
  // mirror.
  bool flip = false, mirror = false;
  for (uint64_t i = 0; i < page.ops.count; ++i) {
    uint32_t code = page.ops.items[i].code;
    if (code == IMGOP_FLIP || code == IMGOP_ROTATE180) flip = !flip;
    if (code == IMGOP_MIRROR || code == IMGOP_ROTATE180) mirror = !mirror;
  }
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = fb.Row(flip ? h - 1 - y : y);
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t sx = mirror ? w - 1 - x : x;
      uint8_t* o = &out[(size_t(y) * w + x) * 4];
      o[3] = 255;
      switch (info.layout) {
        case LAYOUT_MONO1:
        case LAYOUT_INDEXED8: {
          // The leftmost pixel is the top bit of its byte: pixel 10 is in byte 1, shifted right by
          // 5. The bit then goes through the palette, so either order of black and white comes out
          // right.
          uint32_t index =
              info.layout == LAYOUT_MONO1 ? (row[sx / 8] >> (7 - sx % 8)) & 1u : row[sx];
          const PaletteEntry& p = info.palette[index];
          o[0] = p.red, o[1] = p.green, o[2] = p.blue;
          break;
        }
        case LAYOUT_GRAY8:
          o[0] = o[1] = o[2] = row[sx];
          break;
        case LAYOUT_GRAYALPHA16:
          o[0] = o[1] = o[2] = row[sx * 2];
          o[3] = row[sx * 2 + 1];
          break;
        case LAYOUT_BGR24:
          o[0] = row[sx * 3 + 2], o[1] = row[sx * 3 + 1], o[2] = row[sx * 3];
          break;
        case LAYOUT_BGRA32:
          o[0] = row[sx * 4 + 2], o[1] = row[sx * 4 + 1], o[2] = row[sx * 4];
          o[3] = row[sx * 4 + 3];
          break;
        // The buffer starts zeroed and alpha is already set, so an unlisted layout gives opaque
        // black.
        default:
          break;
      }
    }
  }
  return out;
}

// Stops at the first slot that fails, leaving the later fields of out as they were. An ASSERT here
// ends only this function, so callers must look at the recorded statuses themselves.
void Decode(uint32_t formatIndex, const Bytes& bytes, Decoded* out, const DecodeOptions& options) {
  Format f = GetFormat(formatIndex);
  DSizedMemoryBlock stream;
  ASSERT_EQ(stream.Assign(bytes.data(), bytes.size()), 0u);
  out->detect = f.t.Detect ? f.t.Detect(&stream) : DETECT_NOMATCH;
  Context ctx(f);
  ASSERT_NE(ctx.get(), nullptr);
  // Detect used the same stream and may have moved its position.
  stream.Seek(SEEK_FROM_START, 0);
  out->open = f.t.OpenRead(ctx.get(), &stream, &out->pageCount);
  if (StatusFailed(out->open)) return;
  out->info = f.t.GetPageInfo(ctx.get(), options.page, &stream, &out->page->info);
  // Allocate needs the size and layout that GetPageInfo has just filled in.
  if (StatusFailed(out->info) || !out->page->Allocate()) return;
  // A known fill lets a test recognise pixels the reader never wrote. It covers the whole stride,
  // padding included; a negative value skips it.
  if (options.fill >= 0) {
    DMemoryFrameBuffer& fb = out->page->fb;
    for (uint32_t y = 0; y < fb.Height(); ++y) std::memset(fb.Row(y), options.fill, fb.Stride());
  }
  out->progress.stopAfter = options.stopAfterTicks;
  // Tells a read that returned 0 from one that was never reached.
  out->readCalled = true;
  if (f.t.ReadPage) {
    out->read = f.t.ReadPage(ctx.get(), options.page, &stream, &out->page->info, &out->page->ops,
                             &out->progress);
  } else {
    ASSERT_EQ(options.page, 0u) << "ReadPages reads from the first page here";
    PageInfo* targets[1] = {&out->page->info};
    out->read = f.t.ReadPages(ctx.get(), 1, &stream, targets, nullptr, &out->progress);
  }
}

// Supplies one row per call. The failing row is tested first and advances nothing, so pulling
// again fails again. A row beyond the data leaves the target as it was but still counts as pulled.
int32_t RowFeeder::Pull(uint8_t* row, void* feeder) {
  auto* s = static_cast<RowFeeder*>(feeder);
  if (int(s->next) == s->failRow) return s->failStatus;
  const size_t at = size_t(s->next) * s->rowBytes;
  if (s->rows && at + s->rowBytes <= s->rows->size())
    std::memcpy(row, s->rows->data() + at, s->rowBytes);
  ++s->next;
  ++s->pulled;
  return s->rowResult;
}

void Encode(uint32_t formatIndex, const WriteJob& job, Written* out) {
  Format f = GetFormat(formatIndex);
  ASSERT_NE(f.t.PrepareWrite, nullptr);
  TestPage page;
  page.info.header.biWidth = job.width;
  page.info.header.biHeight = job.height;
  page.info.keyColor = job.keyColor;
  for (size_t i = 0; i < job.palette.size() && i < 256; ++i) page.info.palette[i] = job.palette[i];
  if (job.imageType) SetIntProperty(&page.props, PROP_ITYP, job.imageType);
  for (auto& p : job.ints) SetIntProperty(&page.props, p.first, p.second);
  for (auto& t : job.texts)
    SetStringProperty(&page.props, t.first, t.second.c_str(), int32_t(t.second.size()));
  for (auto& b : job.blobs) SetBlobProperty(&page.props, b.first, b.second.data(), b.second.size());
  PageInfo* pages[1] = {&page.info};
  ImageOpList* ops[1] = {&page.ops};
  uint64_t perPage = 0;
  out->prepare = f.t.PrepareWrite(1, &perPage, pages, ops, &out->pageStatus);
  // These are copied before the refusal check and before the changes below, so they show what
  // PrepareWrite itself left, even when it refused.
  out->layout = page.info.layout;
  out->bitCount = page.info.header.biBitCount;
  out->clrUsed = page.info.header.biClrUsed;
  for (uint64_t i = 0; i < page.ops.count; ++i) out->ops.push_back(page.ops.items[i]);
  out->palette.assign(page.info.palette, page.info.palette + 256);
  if (StatusFailed(out->prepare)) {
    // Going on with a forced layout lets a test see how WritePage itself answers a page that
    // PrepareWrite turned down.
    if (!job.writeAfterRefusal) return;
    page.info.layout = job.refusedLayout;
    page.info.header.biBitCount = uint16_t(LayoutBitsPerPixel(job.refusedLayout));
  }
  if (!job.palette.empty()) page.info.header.biClrUsed = uint32_t(job.palette.size());

  DSizedMemoryBlock memory;
  DSIO* stream = job.stream ? job.stream : &memory;
  Context ctx(f);
  ASSERT_NE(ctx.get(), nullptr);
  uint32_t bits = LayoutBitsPerPixel(page.info.layout);
  if (!bits) bits = page.info.header.biBitCount;
  RowFeeder feeder;
  feeder.rows = &job.rows;
  // Rows are fed without padding: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes. A width of zero
  // or less gives 0 instead of wrapping to a huge size, so tests can pass bad widths.
  feeder.rowBytes = uint32_t((uint64_t(job.width > 0 ? job.width : 0) * bits + 7) / 8);
  // Puts the same rows in the page's own buffer as well as in the feeder. If job.rows is too short
  // for the height, nothing is copied.
  if (job.fillFrameBuffer) {
    ASSERT_TRUE(page.Allocate()) << "no frame buffer for the page";
    const size_t rowBytes = feeder.rowBytes;
    if (job.rows.size() >= rowBytes * uint32_t(job.height))
      for (uint32_t y = 0; y < uint32_t(job.height); ++y)
        std::memcpy(page.fb.Row(y), job.rows.data() + y * rowBytes, rowBytes);
  }
  feeder.failRow = job.failRow;
  feeder.failStatus = job.failStatus;
  feeder.rowResult = job.rowResult;
  RowSource sources[1] = {&RowFeeder::Pull};
  void* contexts[1] = {&feeder};
  out->progress.stopAfter = job.stopAfterTicks;
  out->write = f.t.WritePage(ctx.get(), stream, pages, sources, contexts, 1, &out->progress);
  out->rowsPulled = feeder.pulled;
  // Bytes sent to a caller's stream are not copied; the caller inspects that stream.
  if (!job.stream) out->bytes.assign(memory.Data(), memory.Data() + memory.Size());
}

// Each slot present must refuse a null context before it does anything else. With the other
// arguments null, a slot that used them first would crash; with real ones, a slot that went to
// work would show up in the pulled rows or written bytes checked at the end.
void ExpectSlotsRefuseBadContexts(uint32_t formatIndex) {
  SCOPED_TRACE("format " + std::to_string(formatIndex));
  const Format f = GetFormat(formatIndex);
  const FormatHandlerTable& t = f.t;
  if (t.DestroyContext) {
    EXPECT_EQ(t.DestroyContext(nullptr), FMT_E_INVALIDARG) << "DestroyContext";
  }
  for (bool withArguments : {false, true}) {
    SCOPED_TRACE(withArguments ? "other arguments given" : "other arguments null");
    DSizedMemoryBlock memory;
    TestPage page;
    RecordingProgress recording;
    Bytes rows(64);
    RowFeeder feeder;
    feeder.rows = &rows;
    feeder.rowBytes = 1;
    PageInfo* pageList[1] = {&page.info};
    RowSource sourceList[1] = {&RowFeeder::Pull};
    void* feederList[1] = {&feeder};
    DSIO* stream = withArguments ? &memory : nullptr;
    PageInfo* info = withArguments ? &page.info : nullptr;
    ImageOpList* ops = withArguments ? &page.ops : nullptr;
    DCallback* progress = withArguments ? &recording : nullptr;
    PageInfo** pages = withArguments ? pageList : nullptr;
    RowSource* sources = withArguments ? sourceList : nullptr;
    void** sourceContexts = withArguments ? feederList : nullptr;
    uint32_t pageCount = 0;
    if (t.OpenRead) {
      EXPECT_EQ(t.OpenRead(nullptr, stream, &pageCount), FMT_E_INVALIDARG) << "OpenRead";
    }
    if (t.GetPageInfo) {
      EXPECT_EQ(t.GetPageInfo(nullptr, 0, stream, info), FMT_E_INVALIDARG) << "GetPageInfo";
    }
    if (t.ReadPage) {
      EXPECT_EQ(t.ReadPage(nullptr, 0, stream, info, ops, progress), FMT_E_INVALIDARG)
          << "ReadPage";
    }
    if (t.ReadPages) {
      EXPECT_EQ(t.ReadPages(nullptr, 1, stream, pages, nullptr, progress), FMT_E_INVALIDARG)
          << "ReadPages";
    }
    if (t.WritePage) {
      EXPECT_EQ(t.WritePage(nullptr, stream, pages, sources, sourceContexts, 1, progress),
                FMT_E_INVALIDARG)
          << "WritePage";
    }
    if (t.InsertPages) {
      EXPECT_EQ(t.InsertPages(nullptr, 0, stream, pages, sources, sourceContexts, 1, progress),
                FMT_E_INVALIDARG)
          << "InsertPages";
    }
    if (t.DeletePages) {
      EXPECT_EQ(t.DeletePages(nullptr, 0, 1, stream, progress), FMT_E_INVALIDARG) << "DeletePages";
    }
    if (t.MovePages) {
      EXPECT_EQ(t.MovePages(nullptr, 0, 1, 1, stream), FMT_E_INVALIDARG) << "MovePages";
    }
    EXPECT_EQ(feeder.pulled, 0u) << "a row was pulled for a null context";
    EXPECT_EQ(memory.Size(), 0u) << "bytes were written for a null context";
  }
}

// PrepareWrite must succeed for two pages yet prepare just the first, marking the second with a
// warning and leaving its layout and operations untouched. A type of 0 leaves the property unset.
// The first page's layout is returned for the caller to check.
uint32_t ExpectOnlyFirstPagePrepared(uint32_t formatIndex, uint32_t firstType,
                                     uint32_t secondType) {
  const Format f = GetFormat(formatIndex);
  if (!f.t.PrepareWrite) {
    ADD_FAILURE() << "the format has no PrepareWrite";
    return 0;
  }
  TestPage a, b;
  if (firstType) SetIntProperty(&a.props, PROP_ITYP, firstType);
  if (secondType) SetIntProperty(&b.props, PROP_ITYP, secondType);
  PageInfo* pages[2] = {&a.info, &b.info};
  ImageOpList* ops[2] = {&a.ops, &b.ops};
  uint32_t status[2] = {0, 0};
  EXPECT_EQ(f.t.PrepareWrite(0, nullptr, pages, ops, status), FMT_E_BADPAGE) << "no page";
  EXPECT_EQ(f.t.PrepareWrite(2, nullptr, pages, ops, status), 0u) << "two pages";
  EXPECT_EQ(status[0], 0u) << "first page";
  EXPECT_EQ(status[1], IMG_W_EXTRAPAGES) << "second page";
  EXPECT_EQ(b.info.layout, 0u) << "second page";
  EXPECT_EQ(b.ops.count, 0u) << "second page";
  return a.info.layout;
}

// Returns one status per cut, in order, including cuts no longer detected. The whole file is never
// tried: 10 bytes with step 4 from 0 are cut at 0, 4 and 8. A step of 0 counts as 1, or the loop
// would not end.
std::vector<uint32_t> ExpectCutsReported(int formatIndex, const Bytes& bytes, size_t step,
                                         size_t from) {
  std::vector<uint32_t> statuses;
  DriveLimits limits;
  for (size_t cut = from; cut < bytes.size(); cut += step ? step : 1) {
    DriveResult r = DriveRead(LoadPlugin().getDllInfo, formatIndex, bytes.data(), cut, limits);
    statuses.push_back(r.status);
    if (cut == 0) {
      EXPECT_EQ(r.pagesRead, 0u) << "an empty file delivered a page";
    }
    // A prefix no longer recognised as the format is refused before any
    // slot reads it, which reports the cut as well as a status does.
    if (!r.detected) continue;
    EXPECT_NE(r.status, 0u) << "a file cut to " << cut << " of " << bytes.size()
                            << " bytes read as success";
  }
  return statuses;
}

}  // namespace rstest
