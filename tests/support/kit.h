// The test kit every format's tests share: a recording progress object, a
// context released whatever the test does, reading a file through the slots
// and writing a page through PrepareWrite and WritePage, a row source, and
// truncation sweeps that check what each cut gives.
#ifndef RSFORMATS_TESTS_KIT_H
#define RSFORMATS_TESTS_KIT_H

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/byteorder.h"
#include "plugin.h"

namespace rstest {

using Bytes = std::vector<uint8_t>;

// Bytes from text, text from bytes, and two byte strings joined.
inline Bytes BytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Peak signal-to-noise ratio of two equally long sample arrays, in dB, for
// samples of the given peak value: 99 when they are equal, 0 when their
// sizes differ or they are empty.
template <class T>
double Psnr(const std::vector<T>& a, const std::vector<T>& b, double peak = 255) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(peak * peak / (se / double(a.size())));
}

// Big-endian 16-bit and 32-bit fields appended to bytes (chunk, box and
// marker builders).
inline void AppendBe16(Bytes* b, uint32_t v) {
  uint8_t field[2];
  byteorder::PutBe16(field, v);
  b->insert(b->end(), field, field + 2);
}
inline void AppendBe32(Bytes* b, uint32_t v) {
  uint8_t field[4];
  byteorder::PutBe32(field, v);
  b->insert(b->end(), field, field + 4);
}

// Pixel bytes of row y of a decoded page (without the row padding).
Bytes RowOf(const TestPage* page, uint32_t y);

// Detect of a format over bytes.
uint32_t DetectBytes(uint32_t formatIndex, const Bytes& bytes);

// A frame buffer of any announced size that hands out one small scratch
// row, so that a page of billions of pixels can be read without the host's
// memory. LockRect is refused.
struct ScratchFrameBuffer final : DFrameBuffer {
  uint8_t scratch[64] = {};
  int locks = 0;
  uint8_t* LockRow(uint32_t, uint32_t, DBitsData*, int32_t*) override {
    ++locks;
    return scratch;
  }
  void UnlockRow(DBitsData*) override {}
  uint32_t LockRect(const int32_t[4], uint32_t, DBitsData*) override { return FB_E_BADACCESS; }
  void UnlockRect(DBitsData*) override {}
  uint32_t GetLineByteWidth() override { return sizeof(scratch); }
};

// Progress that records what a reader or writer reports and can ask to stop
// after a number of ticks. With trackBlocks it also notes the host
// allocator's live blocks at Start and the most seen at any tick.
class RecordingProgress : public DCallback {
 public:
  uint32_t total = 0, startArg = 0, startArg2 = 0;  // of the last Start
  uint32_t firstTotal = 0;                          // of the first Start
  uint32_t ticks = 0, starts = 0, finishes = 0;
  uint32_t stopAfter = 0xFFFFFFFFu;  // Tick returns 0 once this many ticks have been seen
  bool trackBlocks = false;
  int64_t liveAtStart = 0, maxLive = 0;

  void Start(uint32_t t, uint32_t a) override;
  void Start(uint32_t t, uint32_t a, uint32_t b) override;
  int32_t Tick(uint32_t n) override;
  void Finish() override;
};

// A context of one format, created on construction and destroyed (expecting
// success) when the test leaves its scope, also after a failed assertion.
class Context {
 public:
  explicit Context(uint32_t formatIndex, uint32_t mode = 0);
  explicit Context(const Format& format, uint32_t mode = 0);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  void* get() const { return ctx_; }
  uint32_t createStatus() const { return create_; }
  const Format& format() const { return f_; }

 private:
  Format f_;
  void* ctx_ = nullptr;
  uint32_t create_ = 0;
};

// Properties of a page as values: absent ones give the fallback (or empty).
uint32_t IntOf(const TestPage& page, uint32_t id, uint32_t fallback = 0xFFFFFFFFu);
std::string TextOf(const TestPage& page, uint32_t id);
Bytes BlobOf(const TestPage& page, uint32_t id);
bool HasProperty(const TestPage& page, uint32_t id);

// The rows of a page as stored, top row of the frame buffer first, each
// row's bytes without padding.
Bytes StoredRows(const TestPage& page);
// The page as red, green, blue, alpha in top-left order once the reader's
// image operations (flip, mirror, rotate by 180) are applied: palettes and
// grey expanded, alpha 255 where the layout has none.
Bytes RgbaOf(const TestPage& page);

// What reading the first page of a file through the slots gave.
struct Decoded {
  uint32_t detect = 0, open = 0, pageCount = 0, info = 0, read = 0;
  bool readCalled = false;
  std::unique_ptr<TestPage> page = std::make_unique<TestPage>();
  RecordingProgress progress;  // given to ReadPage

  uint32_t Int(uint32_t id, uint32_t fallback = 0xFFFFFFFFu) const {
    return IntOf(*page, id, fallback);
  }
  std::string Text(uint32_t id) const { return TextOf(*page, id); }
  Bytes Blob(uint32_t id) const { return BlobOf(*page, id); }
  bool Has(uint32_t id) const { return HasProperty(*page, id); }
  uint32_t Width() const { return uint32_t(page->info.header.biWidth); }
  uint32_t Height() const { return uint32_t(page->info.header.biHeight); }
  const uint8_t* Row(uint32_t y) const { return page->fb.Row(y); }
  Bytes Pixels() const { return StoredRows(*page); }
  Bytes Rgba() const { return RgbaOf(*page); }
};

// Detect, CreateContext, OpenRead, GetPageInfo of `page`, a frame buffer of
// the layout described (filled with `fill` when it is 0-255) and ReadPage
// with a progress that asks to stop after stopAfterTicks ticks.
struct DecodeOptions {
  uint32_t page = 0;
  uint32_t stopAfterTicks = 0xFFFFFFFFu;
  int fill = -1;
};
void Decode(uint32_t formatIndex, const Bytes& bytes, Decoded* out,
            const DecodeOptions& options = DecodeOptions());

// A row source over rows held in memory, rowBytes apart. It can fail at one
// row and returns rowResult for the others; short data leaves a row as the
// writer's buffer had it.
struct RowFeeder {
  const Bytes* rows = nullptr;
  uint32_t rowBytes = 0;
  uint32_t next = 0, pulled = 0;
  int failRow = -1;
  int32_t failStatus = int32_t(0x82AB0001u);
  int32_t rowResult = 0;
  static int32_t Pull(uint8_t* row, void* feeder);
};

// A page to write.
struct WriteJob {
  uint32_t imageType = ITYPE_RGB8;  // 0: no ITYP property
  int32_t width = 1, height = 1;
  Bytes rows;  // height rows of width pixels in the layout PrepareWrite sets, top first
  std::vector<PaletteEntry> palette;  // also sets biClrUsed after PrepareWrite
  uint32_t keyColor = 0;
  std::vector<std::pair<uint32_t, uint32_t>> ints;      // further integer properties
  std::vector<std::pair<uint32_t, std::string>> texts;  // string properties (8-bit text)
  std::vector<std::pair<uint32_t, Bytes>> blobs;        // block properties
  int failRow = -1;
  int32_t failStatus = int32_t(0x82AB0001u);
  int32_t rowResult = 0;
  uint32_t stopAfterTicks = 0xFFFFFFFFu;
  DSIO* stream = nullptr;  // default: a memory stream, its bytes in Written::bytes
  // Also give the page a frame buffer in the prepared layout holding the
  // rows, for writers that read the page from it (interlaced PNG, JNG alpha).
  bool fillFrameBuffer = false;
  // Call WritePage even when PrepareWrite refuses the page, with the page
  // in this layout (the writer's own refusal is then under test).
  bool writeAfterRefusal = false;
  uint32_t refusedLayout = LAYOUT_BGR24;
};
struct Written {
  uint32_t prepare = 0, pageStatus = 0, write = 0;
  uint32_t layout = 0, bitCount = 0, clrUsed = 0;  // as PrepareWrite left them
  std::vector<ImageOp> ops;                        // asked by PrepareWrite
  std::vector<PaletteEntry> palette;               // after PrepareWrite
  Bytes bytes;
  RecordingProgress progress;
  uint32_t rowsPulled = 0;
};
// Builds the page (size, properties, palette), PrepareWrite, then WritePage
// unless PrepareWrite failed. Rows are fed at the width of the prepared
// layout.
void Encode(uint32_t formatIndex, const WriteJob& job, Written* out);

// Calls every slot of the format that takes a context with a null one and
// expects FMT_E_INVALIDARG from each (DestroyContext too): once with the
// other arguments null, once with an empty stream, a page, an operation
// list, a row source and a progress, so that the refusal cannot come from
// a check of another argument. Slots the format lacks are passed over.
void ExpectSlotsRefuseBadContexts(uint32_t formatIndex);

// PrepareWrite of a format that writes one page, given no page and then
// two whose ITYP are firstType and secondType (0: none): no page is
// FMT_E_BADPAGE; of two, the first is prepared with success and the second
// is left alone (no layout, no operations) with IMG_W_EXTRAPAGES. Returns
// the layout PrepareWrite gave the first page.
uint32_t ExpectOnlyFirstPagePrepared(uint32_t formatIndex, uint32_t firstType,
                                     uint32_t secondType = 0);

// Reads every prefix of bytes from `from` bytes on (every step-th) and
// expects each one shorter than the whole file to be reported: a failure or
// a warning, never plain success; a prefix the format's Detect no longer
// recognises counts as refused. An empty prefix must deliver no page.
// Returns the statuses per cut, starting with the cut at `from`.
std::vector<uint32_t> ExpectCutsReported(int formatIndex, const Bytes& bytes, size_t step = 1,
                                         size_t from = 0);

}  // namespace rstest

#endif  // RSFORMATS_TESTS_KIT_H
