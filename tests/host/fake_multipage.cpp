// A small plug-in made up for the host's tests: "MPG " is a multipage grey
// format decoded with ReadPages, "DCX " edits the same files in place with
// DeletePages and MovePages (no InsertPages). File: "MPG1", page count (u8),
// then per page width, height, delay in tens of milliseconds (u8 each) and
// width * height grey bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rsformats/hostlib40.h"
#include "rsformats/rsformats.h"

namespace {

// A status of this plug-in's own, whose text it registers with the runtime
// while loaded: a host shows that text only if it and the plug-in share one
// runtime. Open gives it for a file claiming 255 pages.
constexpr uint32_t kOwnFacility = 0x1F0;
// The top bit marks failure, the facility starts at bit 16 and the low bits hold the code:
// 0x80000000, 0x01F00000 and 0x42 combine to 0x81F00042.
constexpr uint32_t kTooManyPages = 0x80000000u | (kOwnFacility << 16) | 0x42u;
// The key 0x42 must stay equal to the low bits of kTooManyPages, or the text no longer belongs to
// the status Open returns.
const DS_ECodeDescription kOwnTexts[] = {{0x42, "the fake plug-in refuses 255 pages"}};
struct OwnTexts {
  OwnTexts() { RegisterFacilityErrorInfo(kOwnFacility, kOwnTexts, 1, "FakeMultipage"); }
  ~OwnTexts() { UnRegisterFacilityErrorInfo(kOwnFacility); }
};
// Nothing refers to this object by name. It exists for its constructor, which runs when the
// library is loaded, and its destructor, which runs when it is unloaded.
const OwnTexts kOwnTextsRegistration;

struct Context {
  std::vector<uint64_t> offsets;  // of each page record
  std::vector<uint8_t> data;
};

// Gives an empty vector for an empty stream, one above 16777216 bytes or a failed read. Callers
// need no separate check, because Parse refuses anything shorter than five bytes.
std::vector<uint8_t> ReadAll(DSIO* s) {
  std::vector<uint8_t> out;
  int64_t size = s->GetDataSize();
  if (size <= 0 || size > (1 << 24)) return out;
  out.resize(size_t(size));
  s->Seek(SEEK_FROM_START, 0);
  if (IoFailed(s->Read(out.data(), out.size()))) out.clear();
  return out;
}

// Page records of a file, or false when it is not one.
bool Parse(const std::vector<uint8_t>& d, std::vector<uint64_t>* offsets) {
  // The size test comes first, so the signature and the count in d[4] are read only when present.
  if (d.size() < 5 || std::memcmp(d.data(), "MPG1", 4) != 0) return false;
  uint64_t pos = 5;
  for (uint32_t i = 0; i < d[4]; ++i) {
    // The three header bytes of a record must fit before its width and height are read from it.
    if (pos + 3 > d.size()) return false;
    offsets->push_back(pos);
    // A 2x3 page at offset 5 takes 3 + 6 bytes, so the next record starts at 14.
    pos += 3 + uint64_t(d[pos]) * d[pos + 1];
    // A record may end exactly at the end of the data. This check is what lets Info, ReadPages and
    // Rewrite index a parsed record without testing bounds again.
    if (pos > d.size()) return false;
  }
  return true;
}

uint32_t Detect(DSIO* s) {
  uint8_t m[4];
  s->Seek(SEEK_FROM_START, 0);
  // The conditional covers the whole && expression, so a failed read gives 4 without looking at m.
  return !IoFailed(s->Read(m, 4)) && std::memcmp(m, "MPG1", 4) == 0 ? 1 : 4;
}
// The caller holds the context as an untyped pointer and gives it back to Destroy, whose cast must
// name the type created here.
uint32_t Create(uint32_t, void** out) {
  *out = new Context;
  return 0;
}
uint32_t Destroy(void* c) {
  delete static_cast<Context*>(c);
  return 0;
}
// Copies the whole stream into the context. Info and ReadPages work from that copy and ignore
// their stream argument, so Open has to succeed before either is called.
uint32_t Open(void* c, DSIO* s, uint32_t* count) {
  auto* ctx = static_cast<Context*>(c);
  ctx->data = ReadAll(s);
  // Parse appends to the list, so a context opened a second time would otherwise keep the old
  // offsets.
  ctx->offsets.clear();
  // Tested before Parse, so a file that claims 255 pages but lacks their records still gets the
  // plug-in's own status and not FMT_E_BADFORMAT.
  if (ctx->data.size() >= 5 && ctx->data[4] == 255) return kTooManyPages;
  if (!Parse(ctx->data, &ctx->offsets)) return FMT_E_BADFORMAT;
  *count = uint32_t(ctx->offsets.size());
  return 0;
}
uint32_t Info(void* c, uint32_t page, DSIO*, PageInfo* info) {
  auto* ctx = static_cast<Context*>(c);
  if (page >= ctx->offsets.size()) return FMT_E_BADPAGE;
  const uint8_t* p = &ctx->data[ctx->offsets[page]];
  info->layout = LAYOUT_GRAY8;
  info->header.biWidth = p[0];
  info->header.biHeight = p[1];
  info->header.biBitCount = 8;
  info->header.biClrUsed = 256;
  // The stored byte counts tens of milliseconds: 5 becomes 50.
  info->frameDelay = p[2] * 10u;
  return 0;
}
// Decodes pages from the first one on, page i into targets[i], and stops at the file's page count
// if more are asked for.
uint32_t ReadPages(void* c, uint32_t count, DSIO*, PageInfo** targets, void*, DCallback* progress) {
  auto* ctx = static_cast<Context*>(c);
  // Refused before the log is opened, so a call without a progress callback leaves no line there.
  if (!progress) return FMT_E_INVALIDARG;
  // Each call is told to the file RS_FAKE_READ_LOG names, a line a call.
  if (const char* log = std::getenv("RS_FAKE_READ_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "ReadPages %u\n", count);
      std::fclose(f);
    }
  }
  for (uint32_t i = 0; i < count && i < ctx->offsets.size(); ++i) {
    const uint8_t* p = &ctx->data[ctx->offsets[i]];
    for (uint32_t y = 0; y < p[1]; ++y) {
      DBitsData lock = {};
      uint8_t* row = targets[i]->frameBuffer->LockRow(y, FB_ACCESS_WRITE, &lock, nullptr);
      if (!row) return FMT_E_INVALIDARG;
      // Rows are stored without padding after the three header bytes: in a page 4 wide, row 2
      // starts at p + 11.
      std::memcpy(row, p + 3 + y * p[0], p[0]);
      targets[i]->frameBuffer->UnlockRow(&lock);
    }
    targets[i]->readMark = 0xFFFFFFFFu;
  }
  return 0;
}
// Turns every page into 8-bit grey, which is what lets Write take one byte per pixel from the row
// sources.
uint32_t Prepare(uint32_t count, void*, PageInfo** pages, ImageOpList**, uint32_t* status) {
  if (!count) return FMT_E_BADPAGE;
  for (uint32_t i = 0; i < count; ++i) {
    pages[i]->layout = LAYOUT_GRAY8;
    pages[i]->header.biBitCount = 8;
    pages[i]->header.biClrUsed = 256;
    status[i] = 0;
  }
  return 0;
}
uint32_t Write(void*, DSIO* s, PageInfo** pages, RowSource* sources, void** contexts,
               uint32_t count, DCallback*) {
  // The file is built in memory and written with one call, so a page refused for its size or a
  // failing row source leaves the stream untouched.
  std::vector<uint8_t> out = {'M', 'P', 'G', '1', uint8_t(count)};
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t w = uint32_t(pages[i]->header.biWidth), h = uint32_t(pages[i]->header.biHeight);
    // Width and height are stored in one byte each. A negative height becomes a huge unsigned
    // number in the cast above and is refused here too.
    if (w > 255 || h > 255) return FMT_E_UNSUPPORTED;
    out.push_back(uint8_t(w));
    out.push_back(uint8_t(h));
    // The division drops the remainder: a delay of 57 is stored as 5 and read back as 50.
    out.push_back(uint8_t(pages[i]->frameDelay / 10));
    std::vector<uint8_t> row(w);
    for (uint32_t y = 0; y < h; ++y) {
      // The source is called once per row, in order. A negative result ends the write and is
      // passed on as the status.
      if (int32_t r = sources[i](row.data(), contexts[i]); r < 0) return uint32_t(r);
      out.insert(out.end(), row.begin(), row.end());
    }
  }
  int64_t r = s->Write(out.data(), out.size());
  return IoFailed(r) ? IoStatus(r) : 0;
}

// Rewrites the file with the pages in `order`.
uint32_t Rewrite(DSIO* s, const std::vector<uint8_t>& d, const std::vector<uint64_t>& offsets,
                 const std::vector<uint32_t>& order) {
  std::vector<uint8_t> out = {'M', 'P', 'G', '1', uint8_t(order.size())};
  // The entries of order are page numbers of the old file. Records are copied whole from d, which
  // is separate from the stream, so overwriting the stream cannot disturb them.
  for (uint32_t k : order) {
    const uint8_t* p = &d[offsets[k]];
    out.insert(out.end(), p, p + 3 + size_t(p[0]) * p[1]);
  }
  s->Seek(SEEK_FROM_START, 0);
  int64_t r = s->Write(out.data(), out.size());
  if (IoFailed(r)) return IoStatus(r);
  // After a deletion the new contents are shorter, and without this the tail of the old file would
  // remain behind them.
  s->SetNewSize(int64_t(out.size()));
  return 0;
}
// Returns an error status or the page count, which is taken before the edit. It parses the stream
// afresh and needs nothing from the context.
uint32_t Delete(void*, int32_t first, int32_t count, DSIO* s, DCallback*) {
  std::vector<uint8_t> d = ReadAll(s);
  std::vector<uint64_t> offsets;
  if (!Parse(d, &offsets)) return FMT_E_BADFORMAT;
  int32_t n = int32_t(offsets.size());
  if (first < 0 || count <= 0 || first + count > n) return FMT_E_BADPAGE;
  std::vector<uint32_t> order;
  for (int32_t i = 0; i < n; ++i)
    if (i < first || i >= first + count) order.push_back(uint32_t(i));
  uint32_t st = Rewrite(s, d, offsets, order);
  return st ? st : uint32_t(n);
}
uint32_t Move(void*, int32_t first, int32_t count, int32_t dest, DSIO* s) {
  std::vector<uint8_t> d = ReadAll(s);
  std::vector<uint64_t> offsets;
  if (!Parse(d, &offsets)) return FMT_E_BADFORMAT;
  int32_t n = int32_t(offsets.size());
  // dest is a position in the old numbering, and n means after the last page. Positions from first
  // to first + count are refused, as the block would stay where it is.
  if (first < 0 || count <= 0 || first + count > n || dest < 0 || dest > n ||
      (dest >= first && dest <= first + count))
    return FMT_E_BADPAGE;
  std::vector<uint32_t> order;
  // Runs up to n inclusive so that a block bound for the end is still placed. With four pages,
  // first 0, count 1 and dest 3, the order becomes 1, 2, 0, 3.
  for (int32_t i = 0; i <= n; ++i) {
    if (i == dest)
      for (int32_t k = first; k < first + count; ++k) order.push_back(uint32_t(k));
    if (i < n && (i < first || i >= first + count)) order.push_back(uint32_t(i));
  }
  uint32_t st = Rewrite(s, d, offsets, order);
  return st ? st : uint32_t(n);
}

// Descriptor and table are filled independently, and either may be null. Slots not assigned here
// keep what the caller put in them.
uint32_t GetFormat(uint32_t index, FormatDescriptor* d, FormatHandlerTable* t, uint64_t) {
  if (index > 1) return FMT_E_NOFORMAT;
  if (d) {
    d->id = index == 0 ? FourCC("MPG ") : FMTID_DCX;
    d->extensions = index == 0 ? L"*.mpg1" : L"*.dcx";
    d->description = L"Made-up multipage grey";
    d->mimeType = L"image/x-test";
    d->preferredType = ITYPE_GRAY8;
  }
  if (t && index == 0) {
    t->Detect = Detect;
    t->CreateContext = Create;
    t->DestroyContext = Destroy;
    t->OpenRead = Open;
    t->GetPageInfo = Info;
    t->ReadPages = ReadPages;
    t->PrepareWrite = Prepare;
    t->WritePage = Write;
  }
  // This entry offers editing without reading or writing; Delete and Move find the pages
  // themselves.
  if (t && index == 1) {
    t->CreateContext = Create;
    t->DestroyContext = Destroy;
    t->DeletePages = Delete;
    t->MovePages = Move;
  }
  return 0;
}

}  // namespace

// C linkage and default visibility keep the name plain and exported, so a host can look it up in
// the loaded library.
extern "C" __attribute__((visibility("default"))) uint32_t fmt_GetDllInfo(FmtDllInfo* info) {
  // The size the caller states is checked before any field is written.
  if (!info || info->size < 72) return FMT_E_INVALIDARG;
  info->version = RS_INTERFACE_VERSION;
  info->formatCount = 2;
  info->getFormat = GetFormat;
  return 0;
}
