// Builds small JBIG2 files for the tests: an arithmetic (MQ) coder and the
// generic-region coding of template 0 with its nominal adaptive pixels, put
// into page-information, region, end-of-page and end-of-file segments, in
// the sequential or the random-access organisation.
#ifndef RSFORMATS_TESTS_JBIG2_FIXTURES_H
#define RSFORMATS_TESTS_JBIG2_FIXTURES_H

#include <cstdint>
#include <functional>
#include <vector>

namespace jbig2test {

// A bi-level image, true = black.
struct Bitmap {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bits;  // one byte a pixel
  bool At(int64_t x, int64_t y) const {
    if (x < 0 || y < 0 || x >= int64_t(width) || y >= int64_t(height)) return false;
    return bits[size_t(y) * width + size_t(x)] != 0;
  }
};

inline Bitmap MakeBitmap(uint32_t w, uint32_t h, const std::function<bool(uint32_t, uint32_t)>& f) {
  Bitmap b;
  b.width = w;
  b.height = h;
  b.bits.resize(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) b.bits[size_t(y) * w + x] = f(x, y) ? 1 : 0;
  return b;
}

// The MQ arithmetic encoder.
class MqEncoder {
 public:
  MqEncoder() : index_(65536, 0), mps_(65536, 0) {}

  void Encode(uint32_t cx, int d) {
    const Row& q = kTable[index_[cx]];
    if (d == mps_[cx]) {
      a_ -= q.qe;
      if ((a_ & 0x8000) == 0) {
        if (a_ < q.qe)
          a_ = q.qe;
        else
          c_ += q.qe;
        index_[cx] = q.nmps;
        Renormalise();
      } else {
        c_ += q.qe;
      }
    } else {
      a_ -= q.qe;
      if (a_ < q.qe)
        c_ += q.qe;
      else
        a_ = q.qe;
      if (q.sw) mps_[cx] = uint8_t(1 - mps_[cx]);
      index_[cx] = q.nlps;
      Renormalise();
    }
  }

  // n decisions d in context cx: a run of the more probable value that needs
  // no renormalisation is coded at once.
  void EncodeRun(uint32_t cx, int d, uint64_t n) {
    while (n > 0) {
      const Row& q = kTable[index_[cx]];
      if (d == mps_[cx] && a_ >= 0x8000u + q.qe) {
        uint64_t k = (a_ - 0x8000u) / q.qe;  // decisions that keep A at 0x8000 or more
        if (k > n) k = n;
        a_ -= uint32_t(k) * q.qe;
        c_ += uint32_t(k) * q.qe;
        n -= k;
      } else {
        Encode(cx, d);
        --n;
      }
    }
  }

  std::vector<uint8_t> Finish() {
    const uint32_t temp = c_ + a_;
    c_ |= 0xFFFF;
    if (c_ >= temp) c_ -= 0x8000;
    c_ <<= ct_;
    ByteOut();
    c_ <<= ct_;
    ByteOut();
    if (have_) out_.push_back(b_);
    out_.push_back(0xFF);
    out_.push_back(0xAC);
    return out_;
  }

 private:
  struct Row {
    uint16_t qe;
    uint8_t nmps, nlps, sw;
  };
  static constexpr Row kTable[47] = {
      {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},
      {0x0521, 5, 29, 0},  {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},
      {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0}, {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0},
      {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1}, {0x5401, 16, 14, 0},
      {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
      {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0},
      {0x1C01, 25, 22, 0}, {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0},
      {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0}, {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0},
      {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0}, {0x02A1, 36, 33, 0},
      {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
      {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0},
      {0x0005, 45, 42, 0}, {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
  };

  void Renormalise() {
    do {
      a_ <<= 1;
      c_ <<= 1;
      if (--ct_ == 0) ByteOut();
    } while ((a_ & 0x8000) == 0);
  }
  void Emit(uint8_t next) {
    if (have_) out_.push_back(b_);
    b_ = next;
    have_ = true;
  }
  void ByteOut() {
    if (b_ == 0xFF) {
      Emit(uint8_t(c_ >> 20));
      c_ &= 0xFFFFF;
      ct_ = 7;
    } else if (c_ < 0x8000000) {
      Emit(uint8_t(c_ >> 19));
      c_ &= 0x7FFFF;
      ct_ = 8;
    } else {
      ++b_;
      if (b_ == 0xFF) {
        c_ &= 0x7FFFFFF;
        Emit(uint8_t(c_ >> 20));
        c_ &= 0xFFFFF;
        ct_ = 7;
      } else {
        Emit(uint8_t(c_ >> 19));
        c_ &= 0x7FFFF;
        ct_ = 8;
      }
    }
  }

  std::vector<uint8_t> index_, mps_;
  uint32_t a_ = 0x8000, c_ = 0;
  int ct_ = 12;
  uint8_t b_ = 0;
  bool have_ = false;  // the byte before the first is never written
  std::vector<uint8_t> out_;
};

// Generic-region coding, template 0, adaptive pixels at their nominal places.
inline std::vector<uint8_t> EncodeGeneric(const Bitmap& img) {
  MqEncoder mq;
  for (int64_t y = 0; y < int64_t(img.height); ++y)
    for (int64_t x = 0; x < int64_t(img.width); ++x) {
      uint32_t cx = 0;
      cx |= uint32_t(img.At(x - 1, y)) << 0;
      cx |= uint32_t(img.At(x - 2, y)) << 1;
      cx |= uint32_t(img.At(x - 3, y)) << 2;
      cx |= uint32_t(img.At(x - 4, y)) << 3;
      cx |= uint32_t(img.At(x + 3, y - 1)) << 4;
      cx |= uint32_t(img.At(x + 2, y - 1)) << 5;
      cx |= uint32_t(img.At(x + 1, y - 1)) << 6;
      cx |= uint32_t(img.At(x + 0, y - 1)) << 7;
      cx |= uint32_t(img.At(x - 1, y - 1)) << 8;
      cx |= uint32_t(img.At(x - 2, y - 1)) << 9;
      cx |= uint32_t(img.At(x - 3, y - 1)) << 10;
      cx |= uint32_t(img.At(x + 2, y - 2)) << 11;
      cx |= uint32_t(img.At(x + 1, y - 2)) << 12;
      cx |= uint32_t(img.At(x + 0, y - 2)) << 13;
      cx |= uint32_t(img.At(x - 1, y - 2)) << 14;
      cx |= uint32_t(img.At(x - 2, y - 2)) << 15;
      mq.Encode(cx, img.At(x, y) ? 1 : 0);
    }
  return mq.Finish();
}

// A band of rows [y, y + h) of a large image that is white elsewhere; black
// tells the pixels of the band (page coordinates).
struct Band {
  uint32_t y, h;
  std::function<bool(uint32_t, uint32_t)> black;
};

// EncodeGeneric of a width x height image white outside the bands, without
// the image in memory: a white row under two white rows codes all its
// pixels in context 0, as one run.
inline std::vector<uint8_t> EncodeSparseGeneric(uint32_t width, uint32_t height,
                                                const std::vector<Band>& bands) {
  MqEncoder mq;
  // Rows y - 2, y - 1 and y, padded by 4 white pixels on each side.
  std::vector<uint8_t> rows[3];
  bool white[3] = {true, true, true};
  for (auto& r : rows) r.assign(size_t(width) + 8, 0);
  for (uint32_t y = 0; y < height; ++y) {
    std::swap(rows[0], rows[1]);
    std::swap(rows[1], rows[2]);
    white[0] = white[1];
    white[1] = white[2];
    const Band* band = nullptr;
    for (const Band& b : bands)
      if (y >= b.y && y - b.y < b.h) band = &b;
    std::vector<uint8_t>& cur = rows[2];
    white[2] = true;
    for (uint32_t x = 0; x < width; ++x) {
      cur[x + 4] = band && band->black(x, y) ? 1 : 0;
      white[2] = white[2] && !cur[x + 4];
    }
    if (white[0] && white[1] && white[2]) {
      mq.EncodeRun(0, 0, width);
      continue;
    }
    const uint8_t* r0 = rows[0].data() + 4;
    const uint8_t* r1 = rows[1].data() + 4;
    const uint8_t* r2 = cur.data() + 4;
    for (int64_t x = 0; x < int64_t(width); ++x) {
      const uint32_t cx =
          uint32_t(r2[x - 1]) | uint32_t(r2[x - 2]) << 1 | uint32_t(r2[x - 3]) << 2 |
          uint32_t(r2[x - 4]) << 3 | uint32_t(r1[x + 3]) << 4 | uint32_t(r1[x + 2]) << 5 |
          uint32_t(r1[x + 1]) << 6 | uint32_t(r1[x]) << 7 | uint32_t(r1[x - 1]) << 8 |
          uint32_t(r1[x - 2]) << 9 | uint32_t(r1[x - 3]) << 10 | uint32_t(r0[x + 2]) << 11 |
          uint32_t(r0[x + 1]) << 12 | uint32_t(r0[x]) << 13 | uint32_t(r0[x - 1]) << 14 |
          uint32_t(r0[x - 2]) << 15;
      mq.Encode(cx, r2[x]);
    }
  }
  return mq.Finish();
}

inline void Put32(std::vector<uint8_t>* v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v->push_back(uint8_t(x >> s));
}

struct Segment {
  uint32_t number;
  uint8_t type;
  uint32_t page;  // written in one byte up to 255, else in four
  std::vector<uint8_t> data;
  uint32_t lengthField;  // normally data.size()
};

struct PagePlan {
  Bitmap image;
  uint32_t xres = 0, yres = 0;  // pixels per metre
  // Page size written in the page-information segment (0: the image's).
  uint32_t pageWidth = 0, pageHeight = 0;
  bool withRegion = true;
};

inline std::vector<uint8_t> PageInfoData(uint32_t w, uint32_t h, uint32_t xres, uint32_t yres) {
  std::vector<uint8_t> d;
  Put32(&d, w);
  Put32(&d, h);
  Put32(&d, xres);
  Put32(&d, yres);
  d.push_back(0);  // flags: default pixel 0, no refinement, no auxiliary buffers
  d.push_back(0);  // not striped
  d.push_back(0);
  return d;
}

// An immediate generic region of a w x h image at (x, y) whose coded data is given.
inline std::vector<uint8_t> CodedRegionData(uint32_t w, uint32_t h, uint32_t x, uint32_t y,
                                            const std::vector<uint8_t>& coded) {
  std::vector<uint8_t> d;
  Put32(&d, w);
  Put32(&d, h);
  Put32(&d, x);
  Put32(&d, y);
  d.push_back(0);  // combination OR
  d.push_back(0);  // arithmetic coding, template 0, no typical prediction
  for (int8_t at : {3, -1, -3, -1, 2, -2, -2, -2}) d.push_back(uint8_t(at));
  d.insert(d.end(), coded.begin(), coded.end());
  return d;
}

// An immediate generic region drawing img at (x, y). With unknownLength the
// coded data is followed by the row count, for a segment whose length field
// is 0xFFFFFFFF.
inline std::vector<uint8_t> RegionData(const Bitmap& img, uint32_t x = 0, uint32_t y = 0,
                                       bool unknownLength = false) {
  std::vector<uint8_t> d = CodedRegionData(img.width, img.height, x, y, EncodeGeneric(img));
  if (unknownLength) Put32(&d, img.height);
  return d;
}

// The part of b at (x0, y0), w x h.
inline Bitmap Crop(const Bitmap& b, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
  return MakeBitmap(w, h, [&](uint32_t x, uint32_t y) { return b.At(x0 + x, y0 + y); });
}

inline std::vector<Segment> PageSegments(const std::vector<PagePlan>& pages) {
  std::vector<Segment> segs;
  uint32_t n = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    const PagePlan& p = pages[i];
    const uint32_t page = uint32_t(i + 1);
    auto add = [&](uint8_t type, std::vector<uint8_t> data) {
      const uint32_t len = uint32_t(data.size());
      segs.push_back({n++, type, page, std::move(data), len});
    };
    add(48, PageInfoData(p.pageWidth ? p.pageWidth : p.image.width,
                         p.pageHeight ? p.pageHeight : p.image.height, p.xres, p.yres));
    if (p.withRegion) add(38, RegionData(p.image));
    add(49, {});
  }
  segs.push_back({n, 51, 0, {}, 0});
  return segs;
}

inline void PutHeader(std::vector<uint8_t>* v, const Segment& s) {
  Put32(v, s.number);
  const bool longPage = s.page > 255;
  v->push_back(uint8_t(s.type | (longPage ? 0x40 : 0)));
  v->push_back(0);  // no referred-to segments
  if (longPage)
    Put32(v, s.page);
  else
    v->push_back(uint8_t(s.page));
  Put32(v, s.lengthField);
}

inline std::vector<uint8_t> FileStart(uint8_t flags, uint32_t pages) {
  std::vector<uint8_t> f = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, flags};
  if (!(flags & 2)) Put32(&f, pages);
  return f;
}

// The file of segs; flags other than the organisation bit may be given.
// pageEnds, when given, receives for each page (1 to pages) the file size
// from which on every byte of that page is present.
inline std::vector<uint8_t> Assemble(const std::vector<Segment>& segs, size_t pages,
                                     bool sequential, std::vector<size_t>* pageEnds = nullptr,
                                     uint8_t moreFlags = 0) {
  std::vector<uint8_t> f = FileStart(uint8_t((sequential ? 1 : 0) | moreFlags), uint32_t(pages));
  std::vector<size_t> ends(pages, 0);
  auto note = [&](const Segment& s) {
    if (s.page >= 1 && s.page <= pages && f.size() > ends[s.page - 1]) ends[s.page - 1] = f.size();
  };
  if (sequential) {
    for (const Segment& s : segs) {
      PutHeader(&f, s);
      f.insert(f.end(), s.data.begin(), s.data.end());
      note(s);
    }
  } else {
    for (const Segment& s : segs) PutHeader(&f, s);
    for (size_t& e : ends) e = f.size();  // every header is needed to find any data
    for (const Segment& s : segs) {
      f.insert(f.end(), s.data.begin(), s.data.end());
      note(s);
    }
  }
  if (pageEnds) *pageEnds = ends;
  return f;
}

inline std::vector<uint8_t> MakeFile(const std::vector<PagePlan>& pages, bool sequential = true) {
  return Assemble(PageSegments(pages), pages.size(), sequential);
}

// Patterns of the fixtures.
inline bool Rings(uint32_t x, uint32_t y) {
  const int dx = int(x) - 20, dy = int(y) - 12;
  return ((dx * dx + dy * dy) / 40) % 2 == 0 || (x + 3 * y) % 11 == 0;
}
inline bool Checks(uint32_t x, uint32_t y) { return ((x / 3) + (y / 2)) % 2 == 0; }

}  // namespace jbig2test

#endif  // RSFORMATS_TESTS_JBIG2_FIXTURES_H
