// libFuzzer target for one writer (RS_FUZZ_FORMAT_INDEX): pages of random
// size, layout and pixels with save parameters drawn from the format's own
// table go through PrepareWrite and WritePage into memory, and the file is
// read back through the format's reader. It must be detected and read
// without failure, with the pages and sizes written; where the format keeps
// the pixels of that image type, they must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "properties/properties.h"

#ifndef RS_FUZZ_FORMAT_INDEX
#error "RS_FUZZ_FORMAT_INDEX names the format to write"
#endif

namespace {

using fuzz::Finding;

bool MultiPage(const fuzz::Format& f) {
  return f.d.id == FMTID_GIF || f.d.id == FMTID_DCX || f.d.id == FMTID_JBG2;
}

// True when the format stores this page's pixels exactly.
bool Lossless(const fuzz::Format& f, fuzz::WritePage& p) {
  if (f.d.id == FMTID_JPEG || f.d.id == FMTID_JNG || f.d.id == FMTID_JP2K) return false;
  uint32_t type = GetIntProperty(&p.props, PROP_ITYP, 0);
  if (f.d.id == FMTID_TGA && (type == ITYPE_HICOLOR || type == ITYPE_HICOLOR_ALPHA)) return false;
  // A colour page the writer itself turns grey.
  if (GetIntProperty(&p.props, PROP_GRAY, 0) != 0 &&
      (p.info.layout == LAYOUT_BGR24 || p.info.layout == LAYOUT_BGRA32))
    return false;
  return true;
}

struct ReadPage {
  PageInfo info;
  PropertyList props;
  ImageOpList ops;
  DMemoryFrameBuffer fb;
  ReadPage() {
    std::memset(&info, 0, sizeof(info));
    std::memset(&props, 0, sizeof(props));
    std::memset(&ops, 0, sizeof(ops));
    info.props = &props;
  }
  ~ReadPage() {
    ClearPropertyList(&props);
    ClearImageOpList(&ops);
  }
};

// The page's integer save parameters, for messages: "ITYP=16 COMP=1".
std::string Params(const fuzz::WritePage& p) {
  std::string out;
  for (uint64_t i = 0; i < p.props.count; ++i) {
    const Property& e = p.props.items[i];
    if (e.type != PT_INT) continue;
    char id[5] = {char(e.id >> 24), char(e.id >> 16), char(e.id >> 8), char(e.id), 0};
    out += (out.empty() ? "" : " ") + std::string(id) + "=" + std::to_string(uint32_t(e.value.u));
  }
  return out;
}

void CheckStatus(const char* slot, uint32_t page, uint32_t s) {
  if (StatusFailed(s) || s == FMT_W_TRUNCATED)
    Finding("reading back the written file: %s of page %u gave 0x%08X", slot, page, s);
}

void Compare(uint32_t index, fuzz::WritePage& w, ReadPage& r) {
  fuzz::Rgba a = fuzz::ToRgba(w.info.layout, w.Width(), w.Height(), w.info.palette, w.pixels.data(),
                              w.rowBytes, &w.ops,
                              w.info.layout == LAYOUT_GRAY8 && w.info.header.biClrUsed >= 1 &&
                                  w.info.header.biClrUsed < 256);
  fuzz::Rgba b = fuzz::ToRgba(r.info.layout, r.fb.Width(), r.fb.Height(), r.info.palette,
                              r.fb.Row(0), r.fb.Stride(), &r.ops, false);
  for (uint32_t y = 0; y < a.height; ++y)
    for (uint32_t x = 0; x < a.width; ++x) {
      const uint8_t* p = a.px.data() + (size_t(y) * a.width + x) * 4;
      const uint8_t* q = b.px.data() + (size_t(y) * a.width + x) * 4;
      bool same =
          p[0] == q[0] && p[1] == q[1] && p[2] == q[2] && (b.alpha ? p[3] == q[3] : p[3] == 255);
      if (!same)
        Finding(
            "page %u (%u x %u, %s, written layout %u, read layout %u): pixel (%u, %u) written "
            "as RGBA %02X%02X%02X%02X, read as %02X%02X%02X%02X",
            index, a.width, a.height, Params(w).c_str(), w.info.layout, r.info.layout, x, y, p[0],
            p[1], p[2], p[3], q[0], q[1], q[2], q[3]);
    }
}

void ReadBack(const fuzz::Format& f, DSizedMemoryBlock* file,
              std::vector<std::unique_ptr<fuzz::WritePage>>& pages, uint32_t written) {
  if (!f.t.Detect || !f.t.CreateContext || !f.t.OpenRead || !f.t.GetPageInfo) return;
  file->Seek(SEEK_FROM_START, 0);
  uint32_t level = f.t.Detect(file);
  if (level == 0 || level >= DETECT_NOMATCH)
    Finding("the written file (%llu bytes) is not detected: level %u",
            static_cast<unsigned long long>(file->Size()), level);
  void* ctx = nullptr;
  if (StatusFailed(f.t.CreateContext(0, &ctx)) || !ctx) return;
  file->Seek(SEEK_FROM_START, 0);
  uint32_t count = 0;
  uint32_t s = f.t.OpenRead(ctx, file, &count);
  if (StatusFailed(s)) Finding("OpenRead of the written file gave 0x%08X", s);
  if (count != written) Finding("%u pages written, %u read back", written, count);
  std::vector<std::unique_ptr<ReadPage>> read(count);
  for (uint32_t i = 0; i < count; ++i) {
    read[i] = std::make_unique<ReadPage>();
    ReadPage& r = *read[i];
    CheckStatus("GetPageInfo", i, f.t.GetPageInfo(ctx, i, file, &r.info));
    fuzz::WritePage& w = *pages[i];
    if (r.info.header.biWidth != w.info.header.biWidth ||
        r.info.header.biHeight != w.info.header.biHeight)
      Finding("page %u written as %d x %d, read as %d x %d", i, w.info.header.biWidth,
              w.info.header.biHeight, r.info.header.biWidth, r.info.header.biHeight);
    uint32_t bits = LayoutBitsPerPixel(r.info.layout);
    if (!bits) Finding("page %u reads back with layout %u", i, r.info.layout);
    if (r.fb.Create(w.Width(), w.Height(), bits) != 0) Finding("no frame buffer for page %u", i);
    r.info.frameBuffer = &r.fb;
    if (f.t.ReadPage) {
      DCallback progress;
      CheckStatus("ReadPage", i, f.t.ReadPage(ctx, i, file, &r.info, &r.ops, &progress));
    }
  }
  if (!f.t.ReadPage && f.t.ReadPages && count) {
    std::vector<PageInfo*> targets(count);
    for (uint32_t i = 0; i < count; ++i) targets[i] = &read[i]->info;
    DCallback progress;
    CheckStatus("ReadPages", 0,
                f.t.ReadPages(ctx, count, file, targets.data(), nullptr, &progress));
  }
  f.t.DestroyContext(ctx);
  for (uint32_t i = 0; i < count; ++i)
    if (Lossless(f, *pages[i])) Compare(i, *pages[i], *read[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::Format f;
  static const bool usable =
      fuzz::LoadFormat(RS_FUZZ_FORMAT_INDEX, &f) && f.t.PrepareWrite && f.t.WritePage;
  if (!usable) return 0;
  fuzz::Input in(data, size);

  // Mostly one page; two or three test the multipage writers and the extra
  // pages of the single-page ones.
  const uint32_t n = in.OneIn(3) ? 2 + in.Below(2) : 1;
  std::vector<std::unique_ptr<fuzz::WritePage>> pages(n);
  uint32_t w = 0, h = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // GIF frames share one screen; other multipage files take any size.
    if (i == 0 || f.d.id != FMTID_GIF) {
      // JBIG2 pages go up to 2048 pixels a side: its coders take large pages
      // by other paths (a page of many runs is kept whole by symbol coding).
      const uint32_t large = f.d.id == FMTID_JBG2 ? 2048 : 512;
      const uint32_t side = in.OneIn(4) ? large : 64;
      w = 1 + in.Below(side);
      h = 1 + in.Below(side);
    }
    pages[i] = std::make_unique<fuzz::WritePage>();
    fuzz::DescribeSourcePage(in, f, w, h, pages[i].get());
  }
  std::vector<PageInfo*> infos(n);
  std::vector<ImageOpList*> opLists(n);
  std::vector<uint64_t> perPage(n, 0);
  std::vector<uint32_t> status(n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    infos[i] = &pages[i]->info;
    opLists[i] = &pages[i]->ops;
  }
  uint32_t s = f.t.PrepareWrite(n, perPage.data(), infos.data(), opLists.data(), status.data());
  if (StatusFailed(s)) return 0;
  for (uint32_t i = 0; i < n; ++i)
    if (StatusFailed(status[i])) return 0;
  const bool extra = n > 1 && status[1] == IMG_W_EXTRAPAGES;
  if (n > 1 && !MultiPage(f) && !extra)
    Finding("PrepareWrite of a single-page format with %u pages gave page 1 status 0x%08X", n,
            status[1]);
  const uint32_t written = extra ? 1 : n;
  for (uint32_t i = 0; i < written; ++i) fuzz::FillPreparedPage(in, status[i], pages[i].get());

  std::vector<RowSource> sources(written, &fuzz::NextRow);
  std::vector<void*> contexts(written);
  for (uint32_t i = 0; i < written; ++i) contexts[i] = pages[i].get();
  void* ctx = nullptr;
  s = f.t.CreateContext(0, &ctx);
  if (StatusFailed(s) || !ctx) return 0;
  DSizedMemoryBlock file;
  DCallback progress;
  s = f.t.WritePage(ctx, &file, infos.data(), sources.data(), contexts.data(), written, &progress);
  f.t.DestroyContext(ctx);
  for (uint32_t i = 0; i < written; ++i)
    if (pages[i]->pulledTooMany) Finding("WritePage asked for more rows than page %u has", i);
  // The JPEG codec is built with 8-bit samples: the 12-bit types of the
  // JPEG and JNG tables pass PrepareWrite and are refused when written.
  const uint32_t type = GetIntProperty(&pages[0]->props, PROP_ITYP, 0);
  if (s == FMT_E_UNSUPPORTED && (f.d.id == FMTID_JPEG || f.d.id == FMTID_JNG) &&
      (type == ITYPE_GRAY12 || type == ITYPE_GRAYALPHA12 || type == ITYPE_RGB12 ||
       type == ITYPE_RGBA12))
    return 0;
  // PBM, PGM and PPM: PrepareWrite counts a missing COMP as plain, WritePage
  // refuses it (a host always passes the table's default).
  const bool pnm = f.d.id == FMTID_PBM || f.d.id == FMTID_PGM || f.d.id == FMTID_PPM;
  if (s == FMT_E_BADPARAM && pnm && !FindProperty(&pages[0]->props, PROP_COMP)) return 0;
  if (StatusFailed(s))
    Finding(
        "WritePage gave 0x%08X for %u page(s) PrepareWrite accepted (first %u x %u, %s, "
        "layout %u)",
        s, written, pages[0]->Width(), pages[0]->Height(), Params(*pages[0]).c_str(),
        pages[0]->info.layout);
  ReadBack(f, &file, pages, written);
  return 0;
}
