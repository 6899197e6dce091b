// Exif, ICC profile and comment segments: read into EXIF, ICCP and TX09,
// written from them, and passed over when cut or inconsistent.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "jpeg_util.h"
#include "properties/properties.h"

using namespace jpegtest;

namespace {

// The terminating zero belongs to the tag; the sequence number and chunk count follow it directly.
const uint8_t kIccTag[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};

// A marker segment: 0xFF, code, length, payload.
Bytes MakeSegment(uint8_t code, const Bytes& payload) {
  // The length field counts itself but not the marker, so 3 payload bytes give 00 05. A payload
  // above 65533 bytes would not fit the field.
  size_t len = payload.size() + 2;
  Bytes s = {0xFF, code, uint8_t(len >> 8), uint8_t(len & 0xFF)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

// Sequence numbers start at 1 in a valid file. Nothing is checked here, so that tests can build
// contradictory chunks.
Bytes IccChunk(uint8_t seq, uint8_t count, const Bytes& part) {
  Bytes p(kIccTag, kIccTag + 12);
  p.push_back(seq);
  p.push_back(count);
  p.insert(p.end(), part.begin(), part.end());
  return MakeSegment(0xE2, p);
}

// The sample with these segments placed right after its start-of-image.
Bytes WithSegments(const std::vector<Bytes>& segments) {
  Bytes f = Sample("base.jpg");
  Bytes out(f.begin(), f.begin() + 2);
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), f.begin() + 2, f.end());
  return out;
}

// Returns a copy of the property's bytes. *present tells a missing property from an empty one, as
// both give an empty vector.
Bytes Blob(const Decoded& d, uint32_t id, bool* present) {
  uint64_t size = 0;
  const void* p = GetBlobProperty(&d.page->props, id, &size);
  *present = p != nullptr;
  if (!p) return {};
  const auto* b = static_cast<const uint8_t*>(p);
  return Bytes(b, b + size);
}

// The marker text keeps a missing or wrongly typed property distinct from an empty string in a
// comparison.
std::wstring Text(const Decoded& d, uint32_t id) {
  Property* p = FindProperty(&d.page->props, id);
  if (!p || p->type != PT_STRING || !p->value.text) return L"<none>";
  return std::wstring(p->value.text->GetText(), size_t(p->value.text->GetLength()));
}

// i * 7 alone would repeat every 256 bytes; adding i >> 8 shifts each block, so misplaced data
// shows up. With seed 1, byte 0 is 1 and byte 256 is 2. Different seeds tell chunks apart.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed + (i >> 8));
  return b;
}

// A little-endian TIFF header whose first directory, at offset 8, has zero entries.
const Bytes kTiffII = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0};

// The six-byte identifier belongs to the JPEG segment only: the EXIF property is expected to hold
// the TIFF data without it, in reading and in writing.
Bytes ExifPayload(const Bytes& tiff) {
  Bytes p = {'E', 'x', 'i', 'f', 0, 0};
  p.insert(p.end(), tiff.begin(), tiff.end());
  return p;
}

TEST(JpegMetadataRead, ExifIccAndFirstComment) {
  // Unequal lengths and seeds make a wrong join order or a lost chunk change the result.
  Bytes a = Pattern(100, 1), b = Pattern(50, 2), c = Pattern(70, 3);
  // Chunks out of order are joined by sequence number.
  Bytes file = WithSegments({MakeSegment(0xE1, ExifPayload(kTiffII)), IccChunk(2, 3, b),
                             IccChunk(1, 3, a), MakeSegment(0xFE, {'h', 0xE9, '!'}),
                             IccChunk(3, 3, c), MakeSegment(0xFE, {'x'})});
  Decoded d;
  Decode(file, &d);
  ASSERT_EQ(d.info, 0u);
  EXPECT_EQ(d.read, 0u);
  bool has = false;
  EXPECT_EQ(Blob(d, PROP_EXIF, &has), kTiffII);
  EXPECT_TRUE(has);
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  joined.insert(joined.end(), c.begin(), c.end());
  EXPECT_EQ(Blob(d, PROP_ICCP, &has), joined);
  EXPECT_TRUE(has);
  // The comment byte 0xE9 is expected as the character U+00E9, and the second comment, "x", must
  // neither replace nor extend the first.
  EXPECT_EQ(Text(d, PROP_TX09), std::wstring(L"h\u00e9!"));
}

TEST(JpegMetadataRead, NoneWithoutSegments) {
  Decoded d;
  Decode(Sample("base.jpg"), &d);
  ASSERT_EQ(d.info, 0u);
  EXPECT_FALSE(d.Has(PROP_EXIF));
  EXPECT_FALSE(d.Has(PROP_ICCP));
  EXPECT_FALSE(d.Has(PROP_TX09));
}

TEST(JpegMetadataRead, InconsistentIccChunksGiveNoProfile) {
  Bytes a = Pattern(40, 4), b = Pattern(40, 5);
  // The tag alone, so the payload ends where the sequence number should be.
  Bytes headerOnly(kIccTag, kIccTag + 12);
  struct Case {
    const char* what;
    std::vector<Bytes> segments;
  } cases[] = {
      {"second of two missing", {IccChunk(1, 2, a)}},
      {"first of two missing", {IccChunk(2, 2, b)}},
      {"repeated sequence number", {IccChunk(1, 2, a), IccChunk(1, 2, b)}},
      {"counts disagree", {IccChunk(1, 2, a), IccChunk(2, 3, b)}},
      {"sequence number 0", {IccChunk(0, 1, a)}},
      {"sequence beyond count", {IccChunk(2, 1, a)}},
      {"count 0", {IccChunk(1, 0, a)}},
      {"no sequence bytes", {MakeSegment(0xE2, headerOnly)}},
      {"empty profile", {IccChunk(1, 1, {})}},
  };
  // Each case must cost only the profile: the description and the pixels still come through
  // without even a warning.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d;
    Decode(WithSegments(c.segments), &d);
    ASSERT_EQ(d.info, 0u);  // the page is still read
    EXPECT_EQ(d.read, 0u);
    EXPECT_FALSE(d.Has(PROP_ICCP));
  }
}

TEST(JpegMetadataRead, ExifWithoutTiffHeaderIsPassedOver) {
  std::vector<Bytes> bad = {ExifPayload({'X', 'X', 42, 0, 8, 0, 0, 0}), ExifPayload({'I', 'I'}),
                            MakeSegment(0xE1, {'h', 't', 't', 'p'})};
  for (const Bytes& p : bad) {
    // The list mixes bare payloads with one finished segment. Only the latter starts with 0xFF, so
    // only payloads are wrapped here.
    Bytes seg = p[0] == 0xFF ? p : MakeSegment(0xE1, p);
    Decoded d;
    Decode(WithSegments({seg}), &d);
    ASSERT_EQ(d.info, 0u);
    EXPECT_FALSE(d.Has(PROP_EXIF));
  }
  // A later good one is taken.
  Decoded d;
  // An APP1 segment of another kind must not end the search for Exif.
  Decode(
      WithSegments({MakeSegment(0xE1, {'x', 'm', 'p'}), MakeSegment(0xE1, ExifPayload(kTiffII))}),
      &d);
  bool has = false;
  EXPECT_EQ(Blob(d, PROP_EXIF, &has), kTiffII);
}

TEST(JpegMetadataRead, CutSegmentsGiveNoProperty) {
  // The file ends inside an ICC chunk, an Exif segment and a comment whose
  // lengths run past the end.
  Bytes icc = IccChunk(1, 1, Pattern(3000, 6));
  Bytes exif = MakeSegment(0xE1, ExifPayload(Pattern(3000, 7)));
  Bytes com = MakeSegment(0xFE, Pattern(3000, 8));
  for (const Bytes* seg : {&icc, &exif, &com}) {
    Bytes f = Sample("base.jpg");
    Bytes cut(f.begin(), f.begin() + 2);
    // Each segment is over 3000 bytes long but only its first 1000 are kept, and nothing of the
    // sample follows. With no frame header left, GetPageInfo has to fail as well.
    cut.insert(cut.end(), seg->begin(), seg->begin() + 1000);
    Decoded d;
    Decode(cut, &d);
    EXPECT_NE(d.info, 0u);
    EXPECT_FALSE(d.Has(PROP_ICCP));
    EXPECT_FALSE(d.Has(PROP_EXIF));
    EXPECT_FALSE(d.Has(PROP_TX09));
  }
}

// Offsets of each marker segment before the first scan: code -> offsets.
std::vector<std::pair<uint8_t, size_t>> Markers(const Bytes& f) {
  std::vector<std::pair<uint8_t, size_t>> out;
  size_t at = 2;
  // Four bytes must remain, since the marker and its length field are both read. Each recorded
  // offset is that of the 0xFF, so a payload starts 4 bytes after it.
  while (at + 4 <= f.size() && f[at] == 0xFF && f[at + 1] != 0xDA) {
    out.push_back({f[at + 1], at});
    at += 2 + ((size_t(f[at + 2]) << 8) | f[at + 3]);
  }
  return out;
}

// A chunk holds at most 65519 profile bytes: the 65535 that a segment length can state, less 2 for
// the length itself, 12 for the tag and 2 for sequence number and count.
TEST(JpegMetadataWrite, SegmentsAfterJfifAndReadBack) {
  // A profile of three chunks: 65519 + 65519 + 1000 bytes.
  Bytes icc = Pattern(65519 * 2 + 1000, 9);
  Bytes tiff = kTiffII;
  WriteJob job;
  job.width = 4;
  job.height = 3;
  job.rows = TestPicture(4, 3, 3);
  job.blobs = {{PROP_EXIF, tiff}, {PROP_ICCP, icc}};
  job.texts = {{PROP_TX09, "made \xE9 here"}};
  Written w;
  Encode(job, &w);
  ASSERT_EQ(w.write, 0u);
  auto m = Markers(w.bytes);
  std::vector<uint8_t> codes;
  for (auto& e : m) codes.push_back(e.first);
  // Stops the test before the range of six codes and the indexing of m below could run past the
  // end.
  ASSERT_GE(codes.size(), 6u);
  EXPECT_EQ(std::vector<uint8_t>(codes.begin(), codes.begin() + 6),
            (std::vector<uint8_t>{0xE0, 0xE1, 0xE2, 0xE2, 0xE2, 0xFE}));
  for (int k = 0; k < 3; ++k) {
    // The JFIF and Exif segments take entries 0 and 1, so the profile chunks are entries 2 to 4.
    // Within a chunk the tag fills bytes 4 to 15, which puts the sequence number at 16 and the
    // count at 17.
    const uint8_t* seg = w.bytes.data() + m[2 + size_t(k)].second;
    EXPECT_EQ(std::memcmp(seg + 4, kIccTag, 12), 0);
    EXPECT_EQ(seg[16], k + 1);
    EXPECT_EQ(seg[17], 3);
  }

  Decoded d;
  Decode(w.bytes, &d);
  ASSERT_EQ(d.info, 0u);
  bool has = false;
  EXPECT_EQ(Blob(d, PROP_EXIF, &has), tiff);
  EXPECT_EQ(Blob(d, PROP_ICCP, &has), icc);
  EXPECT_EQ(Text(d, PROP_TX09), std::wstring(L"made \u00e9 here"));
}

TEST(JpegMetadataWrite, NothingExtraWithoutProperties) {
  WriteJob job;
  job.width = 4;
  job.height = 3;
  job.rows = TestPicture(4, 3, 3);
  Written plain;
  Encode(job, &plain);
  ASSERT_EQ(plain.write, 0u);
  // Also establishes that the plain file is a fit reference for the comparison at the end.
  for (auto& e : Markers(plain.bytes)) {
    EXPECT_NE(e.first, 0xE1);
    EXPECT_NE(e.first, 0xE2);
    EXPECT_NE(e.first, 0xFE);
  }
  // Blocks the format cannot hold are left out, the page still written:
  // Exif beyond one segment, a profile beyond 255 chunks.
  job.blobs = {{PROP_EXIF, Pattern(65530, 1)}, {PROP_ICCP, Pattern(65519u * 255 + 1, 2)}};
  // The Exif block needs 65530 + 6 + 2 = 65538 bytes, over the 65535 limit. The profile is one
  // byte more than 255 full chunks hold, and the chunk count is a single byte.
  Written big;
  Encode(job, &big);
  ASSERT_EQ(big.write, 0u);
  // Equality with the plain file shows that both blocks were left out whole, with no shortened
  // segment written in their place.
  EXPECT_EQ(big.bytes, plain.bytes);
}

}  // namespace
