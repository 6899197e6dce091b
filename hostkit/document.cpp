#include "rsformats/hostkit/document.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "properties/properties.h"
#include "rsformats/hostkit/pam.h"

namespace rskit {

// ---------------------------------------------------------------------------
// Pages and progress.

Page::Page() {
  std::memset(&info, 0, sizeof info);
  std::memset(&props, 0, sizeof props);
  std::memset(&ops, 0, sizeof ops);
  info.props = &props;
}

void DescribeRaster(Page* page) {
  const Raster& r = page->raster;
  PageInfo& info = page->info;
  info.layout = r.layout;
  info.header.biSize = 40;
  info.header.biWidth = int32_t(r.width);
  info.header.biHeight = int32_t(r.height);
  info.header.biPlanes = 1;
  info.header.biBitCount = uint16_t(LayoutBits(r.layout));
  info.header.biClrUsed = r.layout == LAYOUT_MONO1      ? 2
                          : r.layout == LAYOUT_INDEXED8 ? r.colors
                          : LayoutIsGray(r.layout)      ? 256
                                                        : 0;
  std::memcpy(info.palette, r.palette, sizeof info.palette);
  page->described = page->decoded = true;
}

Page::~Page() {
  ClearPropertyList(&props);
  ClearImageOpList(&ops);
}

ProgressBar::~ProgressBar() {
  if (open_) Finish();
}

void ProgressBar::Start(uint32_t total, uint32_t) {
  total_ = total;
  done_ = 0;
  lastShown_ = -1;
  open_ = true;
  Draw(true);
}
void ProgressBar::Start(uint32_t total, uint32_t a, uint32_t) { Start(total, a); }

int32_t ProgressBar::Tick(uint32_t n) {
  done_ += n;
  Draw(false);
  return 1;
}

void ProgressBar::Finish() {
  if (!open_) return;
  done_ = total_;
  Draw(true);
  std::fputc('\n', stderr);
  open_ = false;
}

void ProgressBar::Draw(bool force) {
  int pct = total_ ? int(std::min<uint64_t>(100, done_ * 100 / total_)) : 100;
  if (!force && pct == lastShown_) return;
  lastShown_ = pct;
  const int kWidth = 30;
  int fill = pct * kWidth / 100;
  std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label_.c_str(), fill,
               "##############################", kWidth - fill, "", pct);
  std::fflush(stderr);
}

// ---------------------------------------------------------------------------
// Reading.

Source::~Source() {
  if (context_ && format_ && format_->t.DestroyContext) format_->t.DestroyContext(context_);
}

// Reads a pipe, device or standard input into memory, at most `limit`
// bytes; *tooLong when there is more. The data is gathered in chunks and then
// moved into one block chunk by chunk, so the peak stays near the amount
// read (a growing buffer would hold up to twice the limit while it grows).
static bool ReadAllFd(int fd, uint64_t limit, DSizedMemoryBlock* block, bool* tooLong) {
  *tooLong = false;
  const size_t kChunk = size_t(1) << 20;
  std::vector<std::unique_ptr<uint8_t[]>> chunks;
  uint64_t total = 0;
  size_t inLast = kChunk;  // bytes in the last chunk
  for (;;) {
    if (inLast == kChunk) {
      chunks.push_back(std::unique_ptr<uint8_t[]>(new uint8_t[kChunk]));
      inLast = 0;
    }
    ssize_t n = ::read(fd, chunks.back().get() + inLast, kChunk - inLast);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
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

bool Source::ReadWhole(int fd, Problem* problem) {
  auto block = std::make_unique<DSizedMemoryBlock>();
  bool tooLong = false;
  if (!ReadAllFd(fd, StreamLimit(), block.get(), &tooLong)) {
    problem->message = tooLong ? "input longer than " + std::to_string(StreamLimit()) +
                                     " bytes, more than a page within the limit of " +
                                     std::to_string(limits_.maxPixels) +
                                     " pixels can hold (raise it with --max-pixels)"
                               : std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  stream_ = std::move(block);
  return true;
}

bool Source::OpenPath(const std::string& path, Problem* problem) {
  if (path == "-") return ReadWhole(0, problem);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    problem->message = std::string("cannot open: ") + std::strerror(errno);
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
  int fd = ::open(path.c_str(), O_RDONLY);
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
  return OpenPath(path, problem) && OpenStream(plugin, fromId, problem);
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
  stream_->Seek(0, 0);
  int64_t got = stream_->Read(magic, 3);
  bool pamMagic = !IoFailed(got) && LooksLikePam(magic, 3);
  if (forcePam || (!forced && pamMagic)) return OpenPam(problem);
  if (forced) {
    format_ = forced;
    level_ = 0;
  } else if (!DetectFormat(plugin, problem)) {
    return false;
  }
  return OpenFormat(problem);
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
  std::vector<uint8_t> data(static_cast<size_t>(size));
  stream_->Seek(0, 0);
  if (size > 0 && IoFailed(stream_->Read(data.data(), data.size()))) {
    problem->message = "cannot read the input";
    return false;
  }
  auto page = std::make_unique<Page>();
  std::string error;
  bool tooLarge = false;
  if (!ReadPam(data.data(), data.size(), limits_.maxPixels, &page->raster, &error, &tooLarge)) {
    problem->page = tooLarge ? 0 : -1;
    problem->message = tooLarge
                           ? error + " exceeds the limit of " + std::to_string(limits_.maxPixels) +
                                 " (raise it with --max-pixels)"
                           : error;
    return false;
  }
  DescribeRaster(page.get());
  pages_.push_back(std::move(page));
  pageCount_ = 1;
  level_ = 1;
  return true;
}

// Asks every format's Detect; the best level wins (ties: the format whose
// extension matches, then table order).
bool Source::DetectFormat(const Plugin& plugin, Problem* problem) {
  std::string ext = ExtensionOf(name_);
  uint32_t best = DETECT_NOMATCH;
  bool bestExt = false;
  for (const FormatEntry& f : plugin.Formats()) {
    if (!f.t.Detect) continue;
    stream_->Seek(0, 0);
    uint32_t level = f.t.Detect(stream_.get());
    if (StatusFailed(level) || level < DETECT_MATCH || level > DETECT_NOMATCH)
      level = DETECT_NOMATCH;
    if (level == DETECT_NOMATCH) continue;
    bool extMatch = false;
    for (const std::string& e : f.extensions) extMatch |= !ext.empty() && e == ext;
    if (level < best || (level == best && extMatch && !bestExt)) {
      best = level;
      bestExt = extMatch;
      format_ = &f;
    }
  }
  if (!format_) {
    problem->message =
        stream_->GetDataSize() == 0 ? "the file is empty" : "no format recognises this file";
    return false;
  }
  level_ = best;
  if (!format_->CanRead()) {
    problem->message = "recognised as " + format_->id + ", which has no reader";
    return false;
  }
  return true;
}

// The format's context and OpenRead, and the page count within the limit.
bool Source::OpenFormat(Problem* problem) {
  uint32_t s = format_->t.CreateContext(0, &context_);
  if (StatusFailed(s) || !context_) {
    problem->status = StatusFailed(s) ? s : FMT_E_OUTOFMEMORY;
    context_ = nullptr;
    return false;
  }
  stream_->Seek(0, 0);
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
  if (!LayoutBits(p.info.layout) || h.biWidth <= 0 || h.biHeight <= 0) {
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
  uint32_t s = made ? fb->Wrap(p.raster.bits.data(), w, h, LayoutBits(p.info.layout))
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

// ---------------------------------------------------------------------------
// Save parameters.

static bool ParseUnsigned(const std::string& s, uint32_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno || *end || s[0] == '-' || v > 0xFFFFFFFFull) return false;
  *out = uint32_t(v);
  return true;
}

static std::string Utf8ToLatin1(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    uint8_t c = uint8_t(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80)
      cp = c, len = 1;
    else if ((c & 0xE0) == 0xC0 && i + 1 < s.size())
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F), len = 2;
    else if ((c & 0xF0) == 0xE0)
      cp = 0xFFFF, len = 3;
    else if ((c & 0xF8) == 0xF0)
      cp = 0xFFFF, len = 4;
    else
      cp = c, len = 1;
    out += cp <= 0xFF ? char(cp) : '?';
    i += len;
  }
  return out;
}

static std::string AllowedValues(const FormatParameter& p) {
  std::string s;
  auto add = [&s](const std::string& part) { s += (s.empty() ? "" : ", ") + part; };
  switch (p.kind) {
    case PT_INT: {
      if (!p.items || !p.count) return "any integer";
      auto* v = static_cast<const uint32_t*>(p.items);
      for (uint32_t k = 0; k < p.count; ++k) add(std::to_string(v[k]));
      break;
    }
    case PT_RANGE: {
      auto* r = static_cast<const FormatParamRange*>(p.items);
      for (uint32_t k = 0; r && k < p.count; ++k)
        add(std::to_string(r[k].min) + ".." + std::to_string(r[k].max));
      break;
    }
    case PT_ENUM: {
      auto* it = static_cast<const FormatParamEnumItem*>(p.items);
      for (uint32_t k = 0; it && k < p.count; ++k)
        add(std::to_string(it[k].value) + " \"" + WideToUtf8(it[k].label) + "\"");
      break;
    }
    case PT_ENUMTREE: {
      auto* it = static_cast<const FormatParamTreeItem*>(p.items);
      for (uint32_t k = 0; it && k < p.count; ++k)
        add(std::to_string(it[k].value) + " \"" + WideToUtf8(it[k].label) + "\"");
      break;
    }
    case PT_STRING:
      return "any text";
    case PT_DOUBLE:
      return "a number";
  }
  return s;
}

// True when value is allowed for an integer parameter.
static bool IntAllowed(const FormatParameter& p, uint32_t value) {
  switch (p.kind) {
    case PT_INT: {
      if (!p.items || !p.count) return true;
      auto* v = static_cast<const uint32_t*>(p.items);
      for (uint32_t k = 0; k < p.count; ++k)
        if (v[k] == value) return true;
      return false;
    }
    case PT_RANGE: {
      auto* r = static_cast<const FormatParamRange*>(p.items);
      for (uint32_t k = 0; r && k < p.count; ++k)
        if (value >= r[k].min && value <= r[k].max) return true;
      return false;
    }
    case PT_ENUM: {
      auto* it = static_cast<const FormatParamEnumItem*>(p.items);
      for (uint32_t k = 0; it && k < p.count; ++k)
        if (it[k].value == value) return true;
      return false;
    }
    case PT_ENUMTREE: {
      auto* it = static_cast<const FormatParamTreeItem*>(p.items);
      for (uint32_t k = 0; it && k < p.count; ++k)
        if (it[k].value == value) return true;
      return false;
    }
  }
  return false;
}

static const FormatParameter* FindParam(const std::vector<ParamRef>& flat, uint32_t id) {
  for (const ParamRef& r : flat)
    if (r.param->id == id) return r.param;
  return nullptr;
}

bool ParseParam(const FormatParameterList& table, const std::string& arg, ParamValue* out,
                std::string* error) {
  std::vector<ParamRef> flat = FlattenParameters(table);
  std::string ids;
  for (const ParamRef& r : flat) {
    std::string id = FourCCText(r.param->id);
    if (ids.find(id) == std::string::npos) ids += (ids.empty() ? "" : ", ") + id;
  }
  size_t eq = arg.find('=');
  uint32_t id;
  if (eq == std::string::npos || !ParseFourCC(arg.substr(0, eq), &id)) {
    *error = "-p " + arg + ": expected ID=VALUE with a four-character id";
    return false;
  }
  const FormatParameter* p = FindParam(flat, id);
  if (!p) {
    *error = "-p " + arg + ": unknown parameter " + FourCCText(id) +
             "; allowed: " + (ids.empty() ? "none" : ids);
    return false;
  }
  std::string value = arg.substr(eq + 1);
  out->id = id;
  std::string label = WideToUtf8(p->label);
  switch (p->kind) {
    case PT_STRING:
      out->kind = PT_STRING;
      out->text = Utf8ToLatin1(value);
      return true;
    case PT_DOUBLE: {
      char* end = nullptr;
      double d = std::strtod(value.c_str(), &end);
      if (value.empty() || *end || !std::isfinite(d)) {
        *error = "-p " + arg + ": " + FourCCText(id) + " (" + label + ") takes a number";
        return false;
      }
      out->kind = PT_DOUBLE;
      out->d = d;
      return true;
    }
    default: {
      uint32_t v = 0;
      bool ok = ParseUnsigned(value, &v);
      if (!ok && (p->kind == PT_ENUM || p->kind == PT_ENUMTREE)) {
        // A label is accepted as well as its value.
        for (uint32_t k = 0; k < p->count && !ok; ++k) {
          uint32_t iv = p->kind == PT_ENUM
                            ? static_cast<const FormatParamEnumItem*>(p->items)[k].value
                            : static_cast<const FormatParamTreeItem*>(p->items)[k].value;
          if (strcasecmp(ValueLabel(*p, iv).c_str(), value.c_str()) == 0) v = iv, ok = true;
        }
      }
      if (!ok || !IntAllowed(*p, v)) {
        *error =
            "-p " + arg + ": " + FourCCText(id) + " (" + label + ") allows " + AllowedValues(*p);
        return false;
      }
      out->kind = PT_INT;
      out->u = v;
      return true;
    }
  }
}

// ---------------------------------------------------------------------------
// Writing.

namespace {

struct RowCursor {
  const Raster* raster;
  uint32_t next;
};

int32_t NextRow(uint8_t* buffer, void* context) {
  auto* c = static_cast<RowCursor*>(context);
  if (c->next >= c->raster->height) return int32_t(FMT_E_BADPAGE);
  std::memcpy(buffer, c->raster->Row(c->next), c->raster->PixelBytes());
  ++c->next;
  return 0;
}

bool TypeAllowed(const FormatParameter* ityp, uint32_t type) {
  return ityp && IntAllowed(*ityp, type);
}

std::string ParamName(uint32_t id) { return FourCCText(id); }

}  // namespace

bool WritePages(const FormatEntry& target, const std::vector<Page*>& pages,
                const WriteOptions& options, DSIO* out, DCallback* progress,
                std::vector<std::string>* notes, std::vector<std::string>* warnings,
                bool* singlePage, Problem* problem, const FinishWrite* finish) {
  *singlePage = false;
  DCallback silent;
  if (!progress) progress = &silent;
  if (!target.CanWrite()) {
    problem->message = target.id + " cannot be written";
    return false;
  }
  if (pages.empty()) {
    problem->status = FMT_E_BADPAGE;
    return false;
  }
  FormatParameterList table;
  uint32_t s = GetParameters(target, 0, &table);
  if (StatusFailed(s)) {
    problem->status = s;
    problem->message = "the save parameters cannot be listed";
    return false;
  }
  std::vector<ParamRef> flat = FlattenParameters(table);
  const FormatParameter* ityp = nullptr;
  for (uint32_t i = 0; i < table.count; ++i)
    if (table.entries[i].id == PROP_ITYP) ityp = &table.entries[i];

  const size_t n = pages.size();
  std::vector<std::unique_ptr<Page>> out_pages(n);
  std::vector<PageInfo*> infos(n);
  std::vector<ImageOpList*> opLists(n);
  for (size_t i = 0; i < n; ++i) {
    const Page& src = *pages[i];
    out_pages[i] = std::make_unique<Page>();
    Page& dst = *out_pages[i];
    const Raster& r = src.raster;
    dst.info.layout = r.layout;
    dst.info.header.biSize = 40;
    dst.info.header.biWidth = int32_t(r.width);
    dst.info.header.biHeight = int32_t(r.height);
    dst.info.header.biPlanes = 1;
    dst.info.header.biBitCount = uint16_t(LayoutBits(r.layout));
    dst.info.header.biClrUsed = r.colors;
    std::memcpy(dst.info.palette, r.palette, sizeof dst.info.palette);
    dst.info.keyColor = src.info.keyColor;
    dst.info.transparentColor = src.info.transparentColor;
    dst.info.frameDelay = src.info.frameDelay;

    std::map<uint32_t, ParamValue> chosen;
    const bool describe = i == 0;  // notes once, for the first page
    // A reader that says the page's resolution is its own default (DPIF 0)
    // gets none written for it: DPIX/DPIY neither carry over nor take the
    // target's defaults, unless the caller sets them. Pages without DPIF
    // keep the carry-over of whatever resolution they report.
    const bool dpiDefaulted =
        GetIntProperty(const_cast<PropertyList*>(&src.props), PROP_DPIF, 1) == 0;
    // Properties of the source page that the target's save table knows.
    for (uint64_t k = 0; k < src.props.count; ++k) {
      const Property& prop = src.props.items[k];
      if (prop.id == PROP_FMT || prop.id == PROP_DPIF) continue;
      const FormatParameter* p = FindParam(flat, prop.id);
      bool keep = false;
      ParamValue v;
      v.id = prop.id;
      // Texts and resolution carry over between formats; other settings
      // (compression, versions) mean different things in different formats
      // and carry over only within one format.
      bool portable =
          prop.type == PT_STRING || prop.id == PROP_DPIX || prop.id == PROP_DPIY ||
          GetIntProperty(const_cast<PropertyList*>(&src.props), PROP_FMT, 0) == target.d.id;
      const bool resolution = prop.id == PROP_DPIX || prop.id == PROP_DPIY;
      if (p && portable && !options.strip && prop.id != PROP_ITYP &&
          !(resolution && dpiDefaulted)) {
        if (p->kind == PT_STRING && prop.type == PT_STRING && prop.value.text) {
          DString text(prop.value.text);
          v.kind = PT_STRING;
          v.text.assign(text.GetText(), size_t(text.GetLength()));
          keep = true;
        } else if (p->kind == PT_DOUBLE && prop.type == PT_DOUBLE) {
          v.kind = PT_DOUBLE;
          v.d = prop.value.d;
          keep = std::isfinite(v.d);
        } else if (prop.type == PT_INT && p->kind != PT_STRING && p->kind != PT_DOUBLE) {
          v.kind = PT_INT;
          v.u = uint32_t(prop.value.u);
          keep = IntAllowed(*p, v.u);
        }
      }
      if (keep) chosen[prop.id] = v;
      if (describe && options.verbose)
        notes->push_back(prop.id == PROP_ITYP && p
                             ? std::string("ITYP not carried over: the image type follows the page")
                             : (keep ? "kept " : "dropped ") + ParamName(prop.id));
    }
    for (const ParamValue& v : options.params) chosen[v.id] = v;

    // The image type: the source layout's default, else the format's
    // preferred type; through the fallbacks when the save table does not
    // offer it. Formats whose table has no image type still read it.
    if (!chosen.count(PROP_ITYP)) {
      uint32_t type = 0;
      for (uint32_t k = 0; k < target.d.layoutDefaultCount && target.d.layoutDefaults; ++k)
        if (target.d.layoutDefaults[k].from == r.layout) type = target.d.layoutDefaults[k].to;
      if (!type) type = target.d.preferredType;
      if (ityp && !TypeAllowed(ityp, type)) {
        uint32_t fallback = 0;
        for (uint32_t k = 0; k < target.d.typeFallbackCount && target.d.typeFallbacks; ++k)
          if (target.d.typeFallbacks[k].from == type) fallback = target.d.typeFallbacks[k].to;
        if (fallback && TypeAllowed(ityp, fallback)) {
          if (describe)
            warnings->push_back(target.id + " cannot store image type " + std::to_string(type) +
                                "; using " + std::to_string(fallback) + " \"" +
                                ValueLabel(*ityp, fallback) + "\"");
          type = fallback;
        } else {
          type = 0;
        }
      }
      if (!type && ityp) DefaultValue(*ityp, &type);
      if (type) {
        ParamValue v;
        v.id = PROP_ITYP;
        v.u = type;
        chosen[PROP_ITYP] = v;
      }
    }
    // Defaults for everything else, sub-parameters where their parent's
    // chosen value brings them.
    for (const ParamRef& ref : flat) {
      if (chosen.count(ref.param->id)) continue;
      if (dpiDefaulted && (ref.param->id == PROP_DPIX || ref.param->id == PROP_DPIY)) continue;
      if (ref.parent) {
        auto it = chosen.find(ref.parent->id);
        if (it == chosen.end() || it->second.u != ref.parentValue) continue;
      }
      uint32_t v = 0;
      if (!DefaultValue(*ref.param, &v)) continue;
      ParamValue pv;
      pv.id = ref.param->id;
      pv.u = v;
      chosen[pv.id] = pv;
    }
    if (target.d.id == FMTID_DCX) {
      ParamValue v;
      v.id = PROP_FMT;
      v.u = FMTID_DCX;
      chosen[PROP_FMT] = v;
    }
    for (const auto& [id, v] : chosen) {
      if (v.kind == PT_STRING)
        SetStringProperty(&dst.props, id, v.text.c_str(), int32_t(v.text.size()));
      else if (v.kind == PT_DOUBLE)
        SetDoubleProperty(&dst.props, id, v.d);
      else
        SetIntProperty(&dst.props, id, v.u);
      if (describe && options.verbose && id != PROP_FMT) {
        std::string shown = v.kind == PT_STRING   ? "\"" + Latin1ToUtf8(v.text) + "\""
                            : v.kind == PT_DOUBLE ? std::to_string(v.d)
                                                  : std::to_string(v.u);
        notes->push_back("parameter " + ParamName(id) + " = " + shown);
      }
    }
    infos[i] = &dst.info;
    opLists[i] = &dst.ops;
  }

  std::unique_ptr<uint64_t[]> perPage(new uint64_t[n]());
  std::vector<uint32_t> status(n, 0);
  s = target.t.PrepareWrite(uint32_t(n), perPage.get(), infos.data(), opLists.data(),
                            status.data());
  for (size_t i = 0; i < n; ++i) {
    if (StatusFailed(status[i])) {
      problem->page = int64_t(i);
      problem->status = status[i];
      return false;
    }
  }
  if (StatusFailed(s)) {
    problem->status = s;
    return false;
  }
  *singlePage = n > 1 && status[1] == IMG_W_EXTRAPAGES;
  const size_t count = *singlePage ? 1 : n;
  if (!out && !finish) return true;

  std::vector<std::unique_ptr<Raster>> converted(count);
  std::vector<std::unique_ptr<DMemoryFrameBuffer>> frames(count);
  std::vector<RowCursor> cursors(count);
  std::vector<RowSource> sources(count, &NextRow);
  std::vector<void*> sourceContexts(count);
  for (size_t i = 0; i < count; ++i) {
    PageInfo& info = out_pages[i]->info;
    WriteRequest req = ReadWriteOps(info, out_pages[i]->ops);
    converted[i] = std::make_unique<Raster>();
    std::vector<std::string> pageNotes;
    if (!ConvertForWrite(pages[i]->raster, req, converted[i].get(), &pageNotes)) {
      problem->page = int64_t(i);
      problem->message = std::string("cannot convert the page to ") + LayoutName(req.layout);
      return false;
    }
    if (i == 0 && options.verbose)
      for (const std::string& note : pageNotes) notes->push_back(note);
    Raster& c = *converted[i];
    bool hostPalette =
        (req.layout == LAYOUT_INDEXED8 || req.layout == LAYOUT_MONO1) && req.paletteMode != 0;
    if (hostPalette || (req.layout == LAYOUT_GRAY8 && c.colors == 256))
      std::memcpy(info.palette, c.palette, sizeof info.palette);
    if (status[i] == IMG_S_USEFRAMEBUFFER) {
      // The writer reads the converted page where it is.
      frames[i] = std::make_unique<DMemoryFrameBuffer>();
      uint32_t fs = frames[i]->Wrap(c.bits.data(), c.width, c.height, LayoutBits(c.layout));
      if (fs != 0) {
        problem->page = int64_t(i);
        problem->status = fs;
        return false;
      }
      info.frameBuffer = frames[i].get();
    }
    cursors[i] = {&c, 0};
    sourceContexts[i] = &cursors[i];
  }

  void* ctx = nullptr;
  s = target.t.CreateContext(0, &ctx);
  if (StatusFailed(s) || !ctx) {
    problem->status = StatusFailed(s) ? s : FMT_E_OUTOFMEMORY;
    return false;
  }
  if (finish) {
    s = (*finish)(ctx, infos.data(), sources.data(), sourceContexts.data(), uint32_t(count));
  } else {
    out->Seek(0, 0);
    s = target.t.WritePage(ctx, out, infos.data(), sources.data(), sourceContexts.data(),
                           uint32_t(count), progress);
  }
  target.t.DestroyContext(ctx);
  if (StatusFailed(s)) {
    problem->status = s;
    return false;
  }
  if (StatusIsWarning(s)) warnings->push_back(StatusText(s));
  return true;
}

}  // namespace rskit
