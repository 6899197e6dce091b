// Reading: opening a file (path, standard input or memory), detecting its
// format, and decoding its pages within the limits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/file_io.h"
#include "properties/properties.h"
#include "rsformats/hostkit/document.h"
#include "rsformats/hostkit/pam.h"

namespace rskit {

Source::~Source() {
  if (context_ && format_ && format_->t.DestroyContext) format_->t.DestroyContext(context_);
}

// Reads a pipe, device or standard input into memory, at most `limit`
// bytes; *tooLong when there is more. The data is gathered in chunks and then
// moved into one block chunk by chunk, so the peak stays near the amount
// read (a growing buffer would hold up to twice the limit while it grows).
// Once the first chunk is read (full, or all there is: eof), peek may take
// the descriptor over and read the rest itself: it returns true, and so does
// ReadAllFd, with the block untouched.
using Peek = std::function<bool(const uint8_t* data, size_t n, bool eof)>;
static bool ReadAllFd(int fd, uint64_t limit, DSizedMemoryBlock* block, bool* tooLong,
                      const Peek& peek) {
  *tooLong = false;
  const size_t kChunk = size_t(1) << 20;
  std::vector<std::unique_ptr<uint8_t[]>> chunks;
  uint64_t total = 0;
  size_t inLast = kChunk;  // bytes in the last chunk
  bool peeked = !peek;
  for (;;) {
    if (inLast == kChunk) {
      if (!peeked && chunks.size() == 1) {
        peeked = true;
        if (peek(chunks[0].get(), kChunk, false)) return true;
      }
      chunks.push_back(std::unique_ptr<uint8_t[]>(new uint8_t[kChunk]));
      inLast = 0;
    }
    ssize_t n = ::read(fd, chunks.back().get() + inLast, kChunk - inLast);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      if (!peeked && chunks.size() == 1 && peek(chunks[0].get(), inLast, true)) return true;
      break;
    }
    if (total + uint64_t(n) > limit) {
      *tooLong = true;
      return false;
    }
    total += uint64_t(n);
    inLast += size_t(n);
  }
  if (block->Create(total, 0) != 0) {
    errno = ENOMEM;
    return false;
  }
  if (total == 0) return true;
  uint8_t* out = block->Data();
  for (size_t i = 0; i < chunks.size(); ++i) {
    size_t n = i + 1 < chunks.size() ? kChunk : inLast;
    std::memcpy(out, chunks[i].get(), n);
    out += n;
    chunks[i].reset();
  }
  return true;
}

// Data that cannot be sized or seeked (standard input, pipes, devices) is
// read into memory first, no more than a page within the limit can take in
// any format (as for PAM), so an endless source cannot exhaust memory.
uint64_t Source::StreamLimit() const {
  const uint64_t kHeaderRoom = 1 << 16;
  return kHeaderRoom + limits_.maxPixels * 8;
}

std::string Source::TooLongMessage() const {
  return "input longer than " + std::to_string(StreamLimit()) +
         " bytes, more than a page within the limit of " + std::to_string(limits_.maxPixels) +
         " pixels can hold (raise it with --max-pixels)";
}

// A PAM page that could not be read, as the problem of its file.
void Source::PamProblem(const std::string& error, bool tooLarge, Problem* problem) const {
  problem->page = tooLarge ? 0 : -1;
  problem->message = tooLarge
                         ? error + " exceeds the limit of " + std::to_string(limits_.maxPixels) +
                               " (raise it with --max-pixels)"
                         : error;
}

bool Source::ReadWhole(int fd, Problem* problem) {
  auto block = std::make_unique<DSizedMemoryBlock>();
  bool tooLong = false;
  // A PAM file on a pipe is parsed as it comes, its samples straight into
  // the page, instead of being held whole first.
  bool pamOk = false;
  Peek peek = [&](const uint8_t* data, size_t n, bool eof) {
    if (!pamFirst_ || !LooksLikePam(data, n)) return false;
    pamStreamed_ = true;
    pamOk = ReadPamFd(fd, data, n, eof, problem);
    return true;
  };
  if (!ReadAllFd(fd, StreamLimit(), block.get(), &tooLong, peek)) {
    problem->message =
        tooLong ? TooLongMessage() : std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  if (pamStreamed_) return pamOk;
  memory_ = block.get();
  stream_ = std::move(block);
  return true;
}

bool Source::ReadPamFd(int fd, const uint8_t* prefix, size_t n, bool eof, Problem* problem) {
  PamMore more = [fd](uint8_t* buffer, size_t k) -> int64_t {
    for (;;) {
      ssize_t r = ::read(fd, buffer, k);
      if (r < 0 && errno == EINTR) continue;
      return int64_t(r);
    }
  };
  auto page = std::make_unique<Page>();
  std::string error;
  bool tooLarge = false;
  PamOnceFailure failure = PamOnceFailure::kNone;
  if (!ReadPamOnce(prefix, n, eof, more, StreamLimit(), limits_.maxPixels, &page->raster, &error,
                   &tooLarge, &failure)) {
    if (failure == PamOnceFailure::kTooLong)
      problem->message = TooLongMessage();
    else if (failure == PamOnceFailure::kReadError)
      problem->message = std::string("cannot read: ") + std::strerror(errno);
    else
      PamProblem(error, tooLarge, problem);
    return false;
  }
  pam_ = true;
  DescribeRaster(page.get());
  pages_.push_back(std::move(page));
  pageCount_ = 1;
  level_ = 1;
  return true;
}

bool Source::OpenPath(const std::string& path, Problem* problem) {
  if (path == "-") return ReadWhole(0, problem);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int why = errno;
#ifdef _WIN32
    // The C runtime's stat knows no devices (NUL, CON, COM1): one that opens
    // is read whole, as a device is elsewhere.
    int device = ::open(path.c_str(), O_RDONLY | rsplatform::kBinaryFlag);
    if (device >= 0) {
      bool ok = ReadWhole(device, problem);
      ::close(device);
      return ok;
    }
#endif
    problem->message = std::string("cannot open: ") + std::strerror(why);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    problem->message = "is a directory";
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    auto file = std::make_unique<DFileStream>();
    if (file->Open(path.c_str(), DFileStream::kRead) != 0) {
      problem->status = IO_E_OPEN;
      problem->message = std::string("cannot open: ") + std::strerror(errno);
      return false;
    }
    stream_ = std::move(file);
    return true;
  }
  int fd = ::open(path.c_str(), O_RDONLY | rsplatform::kBinaryFlag);
  if (fd < 0) {
    problem->status = IO_E_OPEN;
    problem->message = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  bool ok = ReadWhole(fd, problem);
  ::close(fd);
  return ok;
}

bool Source::Open(const Plugin& plugin, const std::string& path, const std::string& fromId,
                  const Limits& limits, Problem* problem) {
  name_ = path;
  limits_ = limits;
  problem->file = path;
  pamFirst_ = fromId.empty() || fromId == "PAM" || fromId == "pam";
  if (!OpenPath(path, problem)) return false;
  return pamStreamed_ || OpenStream(plugin, fromId, problem);
}

bool Source::OpenMemory(const Plugin& plugin, const void* data, size_t size,
                        const std::string& name, const std::string& fromId, const Limits& limits,
                        Problem* problem) {
  name_ = name;
  limits_ = limits;
  problem->file = name;
  auto block = std::make_unique<DSizedMemoryBlock>();
  if (block->Create(size, 0) != 0) {
    problem->status = FMT_E_OUTOFMEMORY;
    return false;
  }
  if (size) std::memcpy(block->Data(), data, size);
  memory_ = block.get();
  stream_ = std::move(block);
  return OpenStream(plugin, fromId, problem);
}

bool Source::OpenStream(const Plugin& plugin, const std::string& fromId, Problem* problem) {
  bool forcePam = fromId == "PAM" || fromId == "pam";
  const FormatEntry* forced = nullptr;
  if (!fromId.empty() && !forcePam) {
    forced = plugin.FindById(fromId);
    if (!forced || !forced->CanRead()) {
      problem->usage = true;
      problem->message = "--from " + fromId + ": not a format that can be read";
      return false;
    }
  }
  uint8_t magic[3] = {0, 0, 0};
  stream_->Seek(SEEK_FROM_START, 0);
  int64_t got = stream_->Read(magic, 3);
  bool pamMagic = !IoFailed(got) && LooksLikePam(magic, 3);
  if (forcePam || (!forced && pamMagic)) return OpenPam(problem);
  if (forced) {
    format_ = forced;
    level_ = 0;
    return OpenFormat(problem);
  }
  return DetectFormat(plugin, problem) && OpenDetected(problem);
}

bool Source::OpenPam(Problem* problem) {
  pam_ = true;
  int64_t size = stream_->GetDataSize();
  if (IoFailed(size)) {
    problem->message = "cannot size the input";
    return false;
  }
  // Four 16-bit samples per pixel at most, after a header of a few lines:
  // anything longer cannot be a page within the limit, and is not read.
  if (uint64_t(size) > StreamLimit()) {
    problem->page = 0;
    problem->message =
        "PAM data of " + std::to_string(size) + " bytes exceeds what a page within the limit of " +
        std::to_string(limits_.maxPixels) + " pixels can hold (raise it with --max-pixels)";
    return false;
  }
  // Parsed where the data is: in memory as it was read, or from the file a
  // block of rows at a time, never copied whole.
  auto page = std::make_unique<Page>();
  std::string error;
  bool tooLarge = false;
  bool read = memory_ ? ReadPam(memory_->Data(), size_t(size), limits_.maxPixels, &page->raster,
                                &error, &tooLarge)
                      : ReadPamStream(stream_.get(), uint64_t(size), limits_.maxPixels,
                                      &page->raster, &error, &tooLarge);
  if (!read && error == "cannot read the input") {
    problem->message = error;
    return false;
  }
  if (!read) {
    PamProblem(error, tooLarge, problem);
    return false;
  }
  DescribeRaster(page.get());
  pages_.push_back(std::move(page));
  pageCount_ = 1;
  level_ = 1;
  return true;
}

// Asks every format's Detect and ranks those that see a match: the best level
// first (ties: the format whose extension matches, then table order).
bool Source::DetectFormat(const Plugin& plugin, Problem* problem) {
  std::string ext = ExtensionOf(name_);
  struct Candidate {
    const FormatEntry* format;
    uint32_t level;
    bool extMatch;
  };
  std::vector<Candidate> found;
  for (const FormatEntry& f : plugin.Formats()) {
    if (!f.t.Detect) continue;
    stream_->Seek(SEEK_FROM_START, 0);
    uint32_t level = f.t.Detect(stream_.get());
    if (StatusFailed(level) || level < DETECT_MATCH || level > DETECT_NOMATCH)
      level = DETECT_NOMATCH;
    if (level == DETECT_NOMATCH) continue;
    bool extMatch = false;
    for (const std::string& e : f.extensions) extMatch |= !ext.empty() && e == ext;
    found.push_back({&f, level, extMatch});
  }
  if (found.empty()) {
    problem->message =
        stream_->GetDataSize() == 0 ? "the file is empty" : "no format recognises this file";
    return false;
  }
  std::stable_sort(found.begin(), found.end(), [](const Candidate& x, const Candidate& y) {
    return x.level != y.level ? x.level < y.level : x.extMatch && !y.extMatch;
  });
  level_ = found.front().level;
  if (!found.front().format->CanRead()) {
    problem->message = "recognised as " + found.front().format->id + ", which has no reader";
    return false;
  }
  candidates_.clear();
  for (const Candidate& c : found)
    if (c.level == level_ && c.format->CanRead()) candidates_.push_back(c.format);
  return true;
}

// Opens the best candidate; when its OpenRead refuses the data, the others
// detected at the same level are tried in turn (two formats whose headers
// both fit the data), and the first one's refusal is reported if none opens.
bool Source::OpenDetected(Problem* problem) {
  Problem first;
  uint32_t firstStatus = 0;
  for (size_t i = 0; i < candidates_.size(); ++i) {
    format_ = candidates_[i];
    openStatus_ = 0;
    Problem attempt = *problem;
    if (OpenFormat(&attempt)) return true;
    // Anything but OpenRead refusing the data (a limit, no memory) is the
    // answer for this file.
    if (!StatusFailed(openStatus_)) {
      *problem = attempt;
      return false;
    }
    if (i == 0) {
      first = attempt;
      firstStatus = openStatus_;
    }
    format_->t.DestroyContext(context_);
    context_ = nullptr;
  }
  format_ = candidates_.front();
  openStatus_ = firstStatus;
  *problem = first;
  return false;
}

// The format's context and OpenRead, and the page count within the limit.
bool Source::OpenFormat(Problem* problem) {
  uint32_t s = format_->t.CreateContext(0, &context_);
  if (StatusFailed(s) || !context_) {
    problem->status = StatusFailed(s) ? s : FMT_E_OUTOFMEMORY;
    context_ = nullptr;
    return false;
  }
  stream_->Seek(SEEK_FROM_START, 0);
  uint32_t count = 0;
  s = format_->t.OpenRead(context_, stream_.get(), &count);
  openStatus_ = s;
  if (StatusFailed(s)) {
    problem->status = s;
    return false;
  }
  if (count > limits_.maxPages) {
    problem->message = std::to_string(count) + " pages exceed the limit of " +
                       std::to_string(limits_.maxPages) + " (raise it with --max-pages)";
    return false;
  }
  pageCount_ = count;
  pages_.resize(count);
  return true;
}

bool Source::Describe(uint32_t page, Problem* problem) {
  problem->file = name_;
  problem->page = page;
  if (page >= pageCount_) {
    problem->status = FMT_E_BADPAGE;
    problem->message = "out of range (" + std::to_string(pageCount_) + " page" +
                       (pageCount_ == 1 ? "" : "s") + ")";
    return false;
  }
  if (pages_[page] && pages_[page]->described) return true;
  if (pam_) return true;
  pages_[page] = std::make_unique<Page>();
  Page& p = *pages_[page];
  uint32_t s = format_->t.GetPageInfo(context_, page, stream_.get(), &p.info);
  p.infoStatus = s;
  if (StatusFailed(s)) {
    problem->status = s;
    return false;
  }
  const BitmapInfoHeader& h = p.info.header;
  if (!LayoutBitsPerPixel(p.info.layout) || h.biWidth <= 0 || h.biHeight <= 0) {
    problem->message = "the reader describes no usable page (layout " +
                       std::to_string(p.info.layout) + ", " + std::to_string(h.biWidth) + "x" +
                       std::to_string(h.biHeight) + ")";
    return false;
  }
  uint64_t pixels = uint64_t(h.biWidth) * uint64_t(h.biHeight);
  if (pixels > limits_.maxPixels) {
    problem->message = std::to_string(h.biWidth) + "x" + std::to_string(h.biHeight) +
                       " pixels exceed the limit of " + std::to_string(limits_.maxPixels) +
                       " (raise it with --max-pixels)";
    return false;
  }
  p.described = true;
  return true;
}

// Gives a described page its pixel store and a frame buffer over it, so the
// reader decodes straight into the page (no second copy). False with a
// problem when the memory cannot be had.
static bool PrepareFrame(Page& p, DMemoryFrameBuffer* fb, Problem* problem) {
  uint32_t w = uint32_t(p.info.header.biWidth), h = uint32_t(p.info.header.biHeight);
  bool made = false;
  try {
    made = p.raster.Create(p.info.layout, w, h);
  } catch (const std::bad_alloc&) {
    made = false;
  }
  uint32_t s = made ? fb->Wrap(p.raster.bits.data(), w, h, LayoutBitsPerPixel(p.info.layout))
                    : uint32_t(FMT_E_OUTOFMEMORY);
  if (s != 0) {
    p.raster = Raster();
    problem->status = s;
    problem->message = "cannot allocate the page";
    return false;
  }
  p.info.frameBuffer = fb;
  return true;
}

static void FinishFrame(Page& p, const DecodeOptions& options) {
  Raster& r = p.raster;
  std::memcpy(r.palette, p.info.palette, sizeof r.palette);
  r.colors = std::min<uint32_t>(p.info.header.biClrUsed, 256);
  if (p.info.layout == LAYOUT_MONO1 && r.colors == 0) r.colors = 2;
  p.info.frameBuffer = nullptr;
  ApplyReadOps(r, p.ops, options.applyGamma, &p.applied, options.transform);
  p.decoded = true;
}

static uint64_t PagePixels(const Page& p) {
  return uint64_t(p.info.header.biWidth) * uint64_t(p.info.header.biHeight);
}

std::string Source::TotalLimitMessage(uint64_t pixels) const {
  return std::to_string(pixels) + " pixels of pages held at once exceed the limit of " +
         std::to_string(limits_.maxTotalPixels) + " (raise it with --max-total-pixels)";
}

Page& Source::GetPage(uint32_t i) {
  if (!pages_[i]) pages_[i] = std::make_unique<Page>();
  return *pages_[i];
}

void Source::Release(uint32_t page) {
  if (pam_ || page >= pages_.size() || !pages_[page]) return;
  Page& p = *pages_[page];
  if (p.decoded) held_ -= std::min(held_, PagePixels(p));
  p.raster = Raster();
  p.decoded = false;
  p.released = true;
}

bool Source::Decode(const std::vector<uint32_t>& wanted, const DecodeOptions& options,
                    DCallback* progress, std::vector<Problem>* problems) {
  if (pam_) return true;
  DCallback silent;
  if (!progress) progress = &silent;
  bool allOk = true;
  auto fail = [&](const Problem& pr) {
    problems->push_back(pr);
    allOk = false;
  };
  if (format_->t.ReadPage) {
    for (uint32_t page : wanted) {
      Problem pr;
      if (!Describe(page, &pr)) {
        fail(pr);
        continue;
      }
      Page& p = *pages_[page];
      if (p.decoded) continue;
      if (held_ + PagePixels(p) > limits_.maxTotalPixels) {
        fail({name_, page, 0, TotalLimitMessage(held_ + PagePixels(p)), false});
        continue;
      }
      DMemoryFrameBuffer fb;
      pr = {name_, page, 0, "", false};
      if (!PrepareFrame(p, &fb, &pr)) {
        fail(pr);
        continue;
      }
      uint32_t s = format_->t.ReadPage(context_, page, stream_.get(), &p.info, &p.ops, progress);
      p.readStatus = s;
      if (StatusFailed(s)) {
        p.info.frameBuffer = nullptr;
        p.raster = Raster();
        fail({name_, page, s, "", false});
        continue;
      }
      FinishFrame(p, options);
      held_ += PagePixels(p);
    }
    return allOk;
  }
  // All pages up to the last wanted one in one call. A page that cannot be
  // described or held (a damaged page, one over a limit) ends the run there:
  // the pages before it are still decoded, the ones after it are not read.
  // Nothing is read again when the wanted pages are all decoded already.
  bool allDecoded = true;
  for (uint32_t page : wanted)
    allDecoded = allDecoded && page < pages_.size() && pages_[page] && pages_[page]->decoded;
  if (allDecoded) return true;
  uint32_t last = 0;
  for (uint32_t page : wanted) last = std::max(last, page);
  uint32_t count = 0;
  uint64_t total = held_;
  for (uint32_t page = 0; page <= last; ++page) {
    Problem pr;
    if (!Describe(page, &pr)) {
      fail(pr);
      break;
    }
    Page& p = *pages_[page];
    if (!p.decoded) total += PagePixels(p);
    if (total > limits_.maxTotalPixels) {
      fail({name_, page, 0, TotalLimitMessage(total), false});
      break;
    }
    ++count;
  }
  if (count == 0) return false;
  std::vector<std::unique_ptr<DMemoryFrameBuffer>> fbs(count);
  std::vector<PageInfo*> targets(count, nullptr);
  for (uint32_t page = 0; page < count; ++page) {
    Page& p = *pages_[page];
    if (p.decoded) {
      // Decoded before and kept: a fresh store, the reader writes it again.
      held_ -= std::min(held_, PagePixels(p));
      p.decoded = false;
      p.applied.clear();
      ClearImageOpList(&p.ops);
    }
    fbs[page] = std::make_unique<DMemoryFrameBuffer>();
    Problem pr{name_, page, 0, "", false};
    if (!PrepareFrame(p, fbs[page].get(), &pr)) {
      // Out of memory here: the pages before this one are still decoded.
      fail(pr);
      count = page;
      break;
    }
    targets[page] = &p.info;
  }
  if (count == 0) return false;
  uint32_t s =
      format_->t.ReadPages(context_, count, stream_.get(), targets.data(), nullptr, progress);
  for (uint32_t page = 0; page < count; ++page) {
    Page& p = *pages_[page];
    p.readStatus = s;
    if (StatusFailed(s)) {
      p.info.frameBuffer = nullptr;
      p.raster = Raster();
    } else {
      FinishFrame(p, options);
      held_ += PagePixels(p);
    }
  }
  if (StatusFailed(s)) fail({name_, -1, s, "", false});
  return allOk;
}

}  // namespace rskit
