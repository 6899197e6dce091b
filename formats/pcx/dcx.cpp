// DCX: a table of page offsets in front of complete PCX images. Reading
// builds one PCX context per valid page; writing and the three editing
// slots rewrite the table and move page data through one copy buffer.
#include <algorithm>
#include <cstring>

#include "host_runtime/hostlib40.h"
#include "pcx/pcx.h"
#include "platform/mk_block.h"
#include "platform/platform.h"
#include "properties/properties.h"
#include "registry/format_support.h"

namespace dcx {
namespace {

// The file starts with the signature, then the table of page offsets (u32
// each) closed by a zero entry.
constexpr uint32_t kEntryBytes = 4;
constexpr uint32_t kTableAt = 4;  // the first entry follows the 4-byte signature

// Bytes of the signature and a table of `entries` offsets with its closing
// zero: where page data can start at the earliest.
constexpr uint64_t TableEnd(uint64_t entries) { return kTableAt + kEntryBytes * (entries + 1); }

// Signature, one entry and the zero, a PCX header and one byte of data.
constexpr uint32_t kMinFileBytes = uint32_t(TableEnd(1)) + pcx::kHeaderBytes + 1;
static_assert(kMinFileBytes == 141);
constexpr uint32_t kCopyBufferBytes[] = {262144, 131072, 65536, 32768, 16384, 8192, 4096};

bool BadContext(void* context) { return !ContextWritable(context, kContextBytes); }

// One table entry; false when it cannot be read.
bool ReadEntry(DSIO* stream, uint32_t index, uint32_t* value, uint32_t* status) {
  uint8_t b[kEntryBytes];
  int64_t r =
      stream->RandomRead(b, kEntryBytes, SEEK_FROM_START, kTableAt + int64_t(index) * kEntryBytes);
  if (IoFailed(r)) {
    *status = IoStatus(r);
    return false;
  }
  *value = pcx::U32(b);
  return true;
}

// The PCX header check on the page at offset; DETECT_MATCH for a valid page.
uint32_t CheckPage(DSIO* stream, uint32_t offset, int64_t dataSize) {
  if (int64_t(offset) >= dataSize) return DETECT_NOMATCH;
  return pcx::CheckHeader(stream, offset, dataSize - int64_t(offset));
}

uint32_t ReadSignature(DSIO* stream, uint32_t* status) {
  uint8_t b[4];
  int64_t r = stream->RandomRead(b, 4, SEEK_FROM_START, 0);
  if (IoFailed(r)) {
    *status = IoStatus(r);
    return 0;
  }
  *status = 0;
  return pcx::U32(b);
}

uint32_t WriteU32At(DSIO* stream, uint64_t at, uint32_t v) {
  int64_t r = stream->Seek(SEEK_FROM_START, int64_t(at));
  if (IoFailed(r)) return IoStatus(r);
  uint8_t b[kEntryBytes];
  pcx::PutU32(b, v);
  r = stream->Write(b, kEntryBytes);
  return IoFailed(r) ? IoStatus(r) : 0;
}

// Writes n table entries from the table's start on, 256 to a write.
uint32_t WriteTable(DSIO* stream, const uint32_t* entries, uint32_t n) {
  int64_t r = stream->Seek(SEEK_FROM_START, kTableAt);
  if (IoFailed(r)) return IoStatus(r);
  constexpr uint32_t kChunkEntries = 256;
  uint8_t chunk[kChunkEntries * kEntryBytes];
  uint32_t done = 0;
  while (done < n) {
    uint32_t k = n - done < kChunkEntries ? n - done : kChunkEntries;
    for (uint32_t i = 0; i < k; ++i) pcx::PutU32(chunk + kEntryBytes * i, entries[done + i]);
    r = stream->Write(chunk, kEntryBytes * k);
    if (IoFailed(r)) return IoStatus(r);
    done += k;
  }
  return 0;
}

// The offset table as the editing slots see it.
struct Table {
  uint32_t count = 0;
  MKBlock<uint32_t> offsets;  // count entries
  MKBlock<uint64_t> extents;  // bytes of each page: up to the next larger offset or the end
  uint64_t dataSize = 0;
};

// Reads and checks the table: it must end before every page, and every page
// must start within the data.
uint32_t ReadTable(DSIO* stream, Table* t) {
  uint32_t s = 0;
  uint32_t sig = ReadSignature(stream, &s);
  if (s) return s;
  if (sig != kSignature) return FMT_E_BADFORMAT;
  int64_t size = stream->GetDataSize();
  if (IoFailed(size)) return IoStatus(size);
  t->dataSize = uint64_t(size);
  uint64_t limit = t->dataSize < 0xFFFFFFFFull ? t->dataSize : 0xFFFFFFFFull;
  uint32_t count = 0;
  for (;;) {
    uint32_t v = 0;
    if (!ReadEntry(stream, count, &v, &s)) return s;
    if (v == 0) break;
    ++count;
    // A page that starts past the data has no extent.
    if (v > t->dataSize) return FMT_E_CORRUPT;
    if (v < limit) limit = v;
    if (TableEnd(count) > limit) return FMT_E_CORRUPT;
  }
  t->count = count;
  if (count == 0) return 0;
  // Each allocation is tried only when the one before it succeeded.
  MKBlock<uint32_t> order;
  if (!t->offsets.Allocate(count) || !t->extents.Allocate(count) || !order.Allocate(count))
    return FMT_E_OUTOFMEMORY;
  for (uint32_t i = 0; i < count; ++i) {
    if (!ReadEntry(stream, i, &t->offsets[i], &s)) return s;
    // The table was checked a moment ago; an entry that changed since then
    // is not trusted.
    if (t->offsets[i] == 0 || t->offsets[i] > t->dataSize || t->offsets[i] < TableEnd(count))
      return FMT_E_CORRUPT;
    order[i] = i;
  }
  const uint32_t* offs = t->offsets.get();
  std::sort(order.get(), order.get() + count,
            [offs](uint32_t a, uint32_t b) { return offs[a] < offs[b]; });
  uint64_t next = t->dataSize;
  for (uint32_t k = count; k-- > 0;) {
    uint32_t i = order[k];
    if (k + 1 < count && offs[order[k + 1]] > offs[i]) next = offs[order[k + 1]];
    t->extents[i] = next - offs[i];
  }
  return 0;
}

// The largest copy buffer the allocator grants, trying smaller sizes in turn.
struct CopyBuffer {
  MKBlock<uint8_t> data;
  uint32_t bytes = 0;
  bool Allocate() {
    for (uint32_t n : kCopyBufferBytes) {
      if (data.Allocate(n)) {
        bytes = n;
        return true;
      }
    }
    return false;
  }
};

// Copies n bytes from `from` to `to` (to <= from, or the ranges apart) front
// to back.
uint32_t CopyForward(DSIO* stream, CopyBuffer& b, uint64_t from, uint64_t to, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    uint32_t k = n - done < b.bytes ? uint32_t(n - done) : b.bytes;
    int64_t r = stream->RandomRead(b.data.get(), k, SEEK_FROM_START, int64_t(from + done));
    if (IoFailed(r)) return IoStatus(r);
    r = stream->Seek(SEEK_FROM_START, int64_t(to + done));
    if (IoFailed(r)) return IoStatus(r);
    r = stream->Write(b.data.get(), k);
    if (IoFailed(r)) return IoStatus(r);
    done += k;
  }
  return 0;
}

uint32_t PageHeight(const PageInfo* page) {
  int32_t h = page->header.biHeight;
  return h <= 0 ? 0u : h > 65536 ? 65536u : uint32_t(h);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading.

uint32_t Detect(DSIO* stream) {
  if (!stream) return FMT_E_INVALIDARG;
  int64_t size = stream->GetDataSize();
  if (IoFailed(size)) return IoStatus(size);
  if (size < kMinFileBytes) return DETECT_NOMATCH;
  uint32_t s = 0;
  uint32_t sig = ReadSignature(stream, &s);
  if (s) return s;
  if (sig != kSignature) return DETECT_NOMATCH;
  uint32_t valid = 0, level = DETECT_PROBABLE;
  for (uint32_t i = 0;; ++i) {
    uint32_t v = 0;
    if (!ReadEntry(stream, i, &v, &s)) {
      level = DETECT_PROBABLE;
      break;
    }
    if (v == 0) break;
    if (CheckPage(stream, v, size) == DETECT_MATCH) {
      ++valid;
      level = DETECT_MATCH;
    } else {
      level = DETECT_PROBABLE;
    }
  }
  return valid ? level : uint32_t(DETECT_NOMATCH);
}

uint32_t CreateContext(uint32_t /*mode*/, void** outContext) {
  return CreateContextBlock<Context>(outContext, FMT_E_OUTOFMEMORY, kContextBytes);
}

namespace {
void FreePages(Context* c) {
  if (c->pages)
    for (uint32_t i = 0; i < c->pageCount; ++i) MKfree(c->pages[i]);
  MKfree(c->pages);
  c->pages = nullptr;
  c->pageCount = 0;
}
}  // namespace

uint32_t DestroyContext(void* context) {
  if (BadContext(context)) return FMT_E_INVALIDARG;
  FreePages(static_cast<Context*>(context));
  MKfree(context);
  return 0;
}

uint32_t OpenRead(void* context, DSIO* stream, uint32_t* outPageCount) {
  if (BadContext(context)) return FMT_E_INVALIDARG;
  if (!stream || !outPageCount) return FMT_E_INVALIDARG;
  Context* c = static_cast<Context*>(context);
  *outPageCount = 0;
  FreePages(c);
  int64_t size = stream->GetDataSize();
  if (IoFailed(size)) return IoStatus(size);
  if (size < kMinFileBytes) return FMT_E_CORRUPT;
  uint32_t s = 0;
  uint32_t sig = ReadSignature(stream, &s);
  if (s) return s;
  if (sig != kSignature) return FMT_E_BADHEADER;

  // A page whose header (and a first byte of data) lies beyond the end of
  // the data is a page lost to a cut, not a page that is not PCX: the pages
  // before it are read, with a truncation warning.
  uint32_t readStatus = 0, valid = 0, entries = 0;
  bool pageCut = false;
  for (;; ++entries) {
    uint32_t v = 0;
    if (!ReadEntry(stream, entries, &v, &readStatus)) break;
    if (v == 0) break;
    if (uint64_t(size) - std::min<uint64_t>(v, uint64_t(size)) <= pcx::kHeaderBytes)
      pageCut = true;
    else if (CheckPage(stream, v, size) == DETECT_MATCH)
      ++valid;
  }
  if (valid == 0) return FMT_E_CORRUPT;

  c->pages =
      static_cast<pcx::Context**>(MKallocI(uint64_t(valid) * sizeof(pcx::Context*), MK_ZERO_FILL));
  if (!c->pages) return FMT_E_OUTOFMEMORY;
  c->pageCount = valid;
  for (uint32_t i = 0; i < valid; ++i) {
    c->pages[i] = static_cast<pcx::Context*>(MKallocI(pcx::kContextBytes, MK_ZERO_FILL));
    if (!c->pages[i]) {
      FreePages(c);
      return FMT_E_OUTOFMEMORY;
    }
  }
  // Second pass over the entries the first pass saw: the pages found are
  // those the first pass counted.
  uint32_t filled = 0;
  for (uint32_t i = 0; i < entries && filled < valid; ++i) {
    uint32_t v = 0;
    if (!ReadEntry(stream, i, &v, &readStatus)) break;
    if (v == 0) break;
    if (CheckPage(stream, v, size) != DETECT_MATCH) continue;
    c->pages[filled]->offset = v;
    c->pages[filled]->size = uint64_t(size) - v;
    ++filled;
  }
  if (filled < valid) {
    // The stream changed under the second pass; keep the pages it found.
    for (uint32_t i = filled; i < valid; ++i) MKfree(c->pages[i]);
    c->pageCount = filled;
    if (filled == 0) {
      FreePages(c);
      return readStatus ? readStatus : uint32_t(FMT_E_CORRUPT);
    }
  }
  for (uint32_t i = 0; i + 1 < c->pageCount; ++i)
    if (c->pages[i]->offset < c->pages[i + 1]->offset)
      c->pages[i]->size = c->pages[i + 1]->offset - c->pages[i]->offset;
  *outPageCount = c->pageCount;
  return readStatus || pageCut ? uint32_t(FMT_W_TRUNCATED) : uint32_t(DETECT_MATCH);
}

uint32_t GetPageInfo(void* context, uint32_t page, DSIO* stream, PageInfo* info) {
  if (BadContext(context)) return FMT_E_INVALIDARG;
  if (!stream || !info || !info->props) return FMT_E_INVALIDARG;
  Context* c = static_cast<Context*>(context);
  if (page >= c->pageCount) return FMT_E_BADPAGE;
  return pcx::PageInfoAt(c->pages[page], stream, info, FMTID_DCX);
}

uint32_t ReadPage(void* context, uint32_t page, DSIO* stream, PageInfo* target,
                  ImageOpList* /*ops*/, DCallback* progress) {
  if (BadContext(context)) return FMT_E_INVALIDARG;
  if (!stream || !target || !target->frameBuffer || !progress) return FMT_E_INVALIDARG;
  Context* c = static_cast<Context*>(context);
  if (page >= c->pageCount) return FMT_E_BADPAGE;
  return pcx::ReadPageAt(c->pages[page], stream, target, progress);
}

// ---------------------------------------------------------------------------
// Writing.

uint32_t PrepareWrite(uint32_t pageCount, void* perPage, PageInfo** pages, ImageOpList** ops,
                      uint32_t* status) {
  if (pageCount == 0) return FMT_E_BADPAGE;
  if (!pages || !ops || !status) return FMT_E_INVALIDARG;
  for (uint32_t i = 0; i < pageCount; ++i) {
    if (!pages[i] || !ops[i]) return FMT_E_INVALIDARG;
    if (GetIntProperty(pages[i]->props, PROP_FMT, 0) != FMTID_DCX) {
      status[i] = FMT_E_BADPARAM;
      return FMT_E_BADPARAM;
    }
  }
  for (uint32_t i = 0; i < pageCount; ++i) {
    uint32_t s = pcx::PrepareWrite(1, perPage, &pages[i], &ops[i], &status[i]);
    if (StatusFailed(s)) return s;
  }
  return 0;
}

uint32_t WritePage(void* context, DSIO* stream, PageInfo** pages, RowSource* sources,
                   void** sourceContexts, uint32_t pageCount, DCallback* progress) {
  if (BadContext(context)) return FMT_E_INVALIDARG;
  if (!stream || !progress) return FMT_E_INVALIDARG;
  if (pageCount && (!pages || !sources || !sourceContexts)) return FMT_E_INVALIDARG;
  for (uint32_t i = 0; i < pageCount; ++i)
    if (!pages[i] || !sources[i]) return FMT_E_INVALIDARG;

  int64_t r = stream->Seek(SEEK_FROM_START, 0);
  if (IoFailed(r)) return IoStatus(r);
  r = stream->SetNewSize(0);
  if (IoFailed(r)) return IoStatus(r);
  uint8_t sig[4];
  pcx::PutU32(sig, kSignature);
  r = stream->Write(sig, 4);
  if (IoFailed(r)) return IoStatus(r);
  uint8_t zeros[1024] = {};
  for (uint64_t left = (uint64_t(pageCount) + 1) * kEntryBytes; left;) {
    uint32_t k = left < sizeof(zeros) ? uint32_t(left) : uint32_t(sizeof(zeros));
    r = stream->Write(zeros, k);
    if (IoFailed(r)) return IoStatus(r);
    left -= k;
  }

  uint64_t total = 0;
  for (uint32_t i = 0; i < pageCount; ++i) total += PageHeight(pages[i]);
  progress->Start(total > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(total), 1);
  r = stream->GetCurPos();
  if (IoFailed(r)) {
    progress->Finish();
    return IoStatus(r);
  }
  uint64_t position = uint64_t(r);
  uint32_t status = 0;
  for (uint32_t i = 0; i < pageCount; ++i) {
    // Offsets are 32-bit: a page that would start beyond them is not
    // written, the pages before it form a complete file.
    if (position >= kOffsetLimit) {
      status = FMT_W_TOOLARGE;
      break;
    }
    pcx::Context page = {};
    page.offset = position;
    uint32_t s = pcx::EncodePage(&page, stream, pages[i], sources[i], sourceContexts[i], progress);
    if (StatusFailed(s)) {
      stream->SetNewSize(int64_t(position));
      status = s;
      break;
    }
    s = WriteU32At(stream, kTableAt + kEntryBytes * uint64_t(i), uint32_t(position));
    if (s) {
      status = s;
      break;
    }
    position = page.offset + page.size;
  }
  progress->Finish();
  return status;
}

// ---------------------------------------------------------------------------
// Editing in place.

uint32_t InsertPages(void* context, int32_t position, DSIO* stream, PageInfo** pages,
                     RowSource* sources, void** sourceContexts, int32_t count,
                     DCallback* progress) {
  if (BadContext(context)) return FMT_E_INVALIDARG;
  if (!stream || !progress) return FMT_E_INVALIDARG;
  if (count < 0) return FMT_E_INVALIDARG;
  if (count && (!pages || !sources || !sourceContexts)) return FMT_E_INVALIDARG;
  for (int32_t k = 0; k < count; ++k)
    if (!pages[k] || !sources[k]) return FMT_E_INVALIDARG;
  Table t;
  uint32_t s = ReadTable(stream, &t);
  if (s) return s;
  const uint32_t n = t.count;
  if (position < 0) position = int32_t(n);
  if (uint32_t(position) > n) return FMT_E_BADPAGE;
  const uint64_t end = t.dataSize;
  const uint64_t grow = uint64_t(count) * kEntryBytes;
  // The first new page would already start beyond the 32-bit offsets.
  if (count && end + grow >= kOffsetLimit) return FMT_E_TOOLARGE;

  const uint32_t newCount = n + uint32_t(count);
  MKBlock<uint32_t> table;
  CopyBuffer buffer;
  if (!table.Allocate(uint64_t(newCount) + 1) || !buffer.Allocate()) return FMT_E_OUTOFMEMORY;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t at = i < uint32_t(position) ? i : i + uint32_t(count);
    table[at] = uint32_t(t.offsets[i] + grow);
  }

  const uint64_t dataStart = TableEnd(n);
  const uint64_t moved = end > dataStart ? end - dataStart : 0;
  uint64_t total = (moved + buffer.bytes - 1) / buffer.bytes;
  for (int32_t k = 0; k < count; ++k) total += PageHeight(pages[k]);
  progress->Start(total > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(total), 1);

  // Room for the longer table, then the new pages behind all old data.
  int64_t r = stream->Seek(SEEK_FROM_START, int64_t(end));
  if (IoFailed(r)) s = IoStatus(r);
  std::memset(buffer.data.get(), 0, buffer.bytes);
  for (uint64_t left = grow; left && !s;) {
    uint32_t k = left < buffer.bytes ? uint32_t(left) : buffer.bytes;
    r = stream->Write(buffer.data.get(), k);
    if (IoFailed(r)) s = IoStatus(r);
    left -= k;
  }
  uint64_t writeAt = end + grow;
  for (int32_t k = 0; k < count && !s; ++k) {
    if (writeAt >= kOffsetLimit) {
      s = FMT_E_TOOLARGE;
      break;
    }
    table[uint32_t(position) + uint32_t(k)] = uint32_t(writeAt);
    pcx::Context page = {};
    page.offset = writeAt;
    uint32_t e = pcx::EncodePage(&page, stream, pages[k], sources[k], sourceContexts[k], progress);
    if (StatusFailed(e)) {
      s = e;
      break;
    }
    writeAt = page.offset + page.size;
  }
  if (s) {
    stream->SetNewSize(int64_t(end));
    progress->Finish();
    return s;
  }

  // Old page data moves towards the end by the growth of the table, last
  // piece first so nothing is overwritten before it is read.
  for (uint64_t hi = end; hi > dataStart && grow;) {
    uint32_t k = hi - dataStart < buffer.bytes ? uint32_t(hi - dataStart) : buffer.bytes;
    uint64_t lo = hi - k;
    r = stream->RandomRead(buffer.data.get(), k, SEEK_FROM_START, int64_t(lo));
    if (!IoFailed(r)) r = stream->Seek(SEEK_FROM_START, int64_t(lo + grow));
    if (!IoFailed(r)) r = stream->Write(buffer.data.get(), k);
    if (IoFailed(r)) {
      s = IoStatus(r);
      break;
    }
    hi = lo;
    if (progress->Tick(1) == 0) {
      s = FMT_E_ABORTED;
      break;
    }
  }
  if (!s) s = WriteTable(stream, table.get(), newCount + 1);
  progress->Finish();
  return s;
}

uint32_t DeletePages(void* context, int32_t first, int32_t count, DSIO* stream,
                     DCallback* progress) {
  if (BadContext(context)) return FMT_E_INVALIDARG;
  if (!stream) return FMT_E_INVALIDARG;
  // Deleting reports no progress beyond Start and Finish; a host may pass
  // none.
  DCallback silent;
  if (!progress) progress = &silent;
  if (count == 0 || (first < 0 && count < 0)) return FMT_E_INVALIDARG;
  Table t;
  uint32_t s = ReadTable(stream, &t);
  if (s) return s;
  const int64_t n = t.count;
  int64_t f = first, c = count;
  if (f < 0) f = n - c;
  if (f < 0 || f >= n) return FMT_E_BADPAGE;
  if (c < 0 || f + c > n) c = n - f;
  // The last page cannot be deleted.
  if (c == n) return FMT_E_INVALIDARG;

  const uint32_t remaining = uint32_t(n - c);
  MKBlock<uint32_t> table, order;
  CopyBuffer buffer;
  if (!table.Allocate(uint64_t(remaining) + 1) || !order.Allocate(uint64_t(n)) ||
      !buffer.Allocate())
    return FMT_E_OUTOFMEMORY;
  uint32_t kept = 0;
  for (int64_t i = 0; i < n; ++i)
    if (i < f || i >= f + c) order[kept++] = uint32_t(i);
  const uint32_t* offs = t.offsets.get();
  // Kept pages in increasing order of their offsets: each copy moves data
  // towards the start and never over data still to be read.
  std::stable_sort(order.get(), order.get() + kept,
                   [offs](uint32_t a, uint32_t b) { return offs[a] < offs[b]; });
  progress->Start(uint32_t(c), 1);

  uint64_t writeAt = TableEnd(remaining);
  uint64_t lastFrom = 0, lastTo = 0;
  for (uint32_t k = 0; k < kept && !s; ++k) {
    const uint32_t i = order[k];
    const uint32_t newIndex = i < f ? i : uint32_t(i - c);
    // Entries that share a page keep sharing its copy.
    if (k > 0 && offs[i] == lastFrom) {
      table[newIndex] = uint32_t(lastTo);
      continue;
    }
    table[newIndex] = uint32_t(writeAt);
    if (writeAt != offs[i]) s = CopyForward(stream, buffer, offs[i], writeAt, t.extents[i]);
    lastFrom = offs[i];
    lastTo = writeAt;
    writeAt += t.extents[i];
  }
  if (!s) s = WriteTable(stream, table.get(), remaining + 1);
  if (!s) {
    int64_t r = stream->SetNewSize(int64_t(writeAt));
    if (IoFailed(r)) s = IoStatus(r);
  }
  progress->Finish();
  return s ? s : uint32_t(n);
}

uint32_t MovePages(void* context, int32_t first, int32_t count, int32_t destination, DSIO* stream) {
  if (BadContext(context)) return FMT_E_INVALIDARG;
  if (!stream) return FMT_E_INVALIDARG;
  if (count == 0 || (first < 0 && (count < 0 || destination < 0))) return FMT_E_INVALIDARG;
  Table t;
  uint32_t s = ReadTable(stream, &t);
  if (s) return s;
  const int64_t n = t.count;
  int64_t f = first, c = count, d = destination;
  if (f < 0) f = n - c;
  if (d < 0) d = n;
  if (f < 0 || f >= n || d > n) return FMT_E_BADPAGE;
  if (c < 0 || f + c > n) c = n - f;
  // The block would stay where it is.
  if (f <= d && d <= f + c) return FMT_E_BADPAGE;

  MKBlock<uint32_t> table;
  if (!table.Allocate(uint64_t(n))) return FMT_E_OUTOFMEMORY;
  const uint32_t* old = t.offsets.get();
  int64_t out = 0;
  if (d > f) {
    for (int64_t i = 0; i < f; ++i) table[out++] = old[i];
    for (int64_t i = f + c; i < d; ++i) table[out++] = old[i];
    for (int64_t i = f; i < f + c; ++i) table[out++] = old[i];
    for (int64_t i = d; i < n; ++i) table[out++] = old[i];
  } else {
    for (int64_t i = 0; i < d; ++i) table[out++] = old[i];
    for (int64_t i = f; i < f + c; ++i) table[out++] = old[i];
    for (int64_t i = d; i < f; ++i) table[out++] = old[i];
    for (int64_t i = f + c; i < n; ++i) table[out++] = old[i];
  }
  s = WriteTable(stream, table.get(), uint32_t(n));
  return s ? s : uint32_t(n);
}

}  // namespace dcx
