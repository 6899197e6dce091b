// Reading files through the plug-in's slots (or the host's PAM reader) and
// writing pages through a format's PrepareWrite and WritePage.
#ifndef RSKIT_DOCUMENT_H
#define RSKIT_DOCUMENT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rsformats/hostkit/plugin.h"
#include "rsformats/hostkit/raster.h"
#include "rsformats/hostlib40.h"

#pragma GCC visibility push(default)
namespace rskit {

struct Limits {
  uint64_t maxPixels = 268435456;  // per page
  uint32_t maxPages = 10000;
  // Pixels of the pages held in memory at once: the pages a format decodes in
  // one call, or the pages a conversion keeps for a multipage output.
  uint64_t maxTotalPixels = 268435456;
};

// How decoded pages are finished.
struct DecodeOptions {
  bool applyGamma = true;  // apply IMGOP_GAMMA
  // Apply the reader's operations to the pixels; false only lists them in
  // Page::applied (checking a file needs no transformed pixels, and leaves
  // the pages of a buffer the reader never wrote untouched).
  bool transform = true;
};

// One problem for the error line: file, page (-1: none), status (0: none)
// and a message where there is no status or the status needs a word more.
struct Problem {
  std::string file;
  int64_t page = -1;
  uint32_t status = 0;
  std::string message;
  bool usage = false;  // a problem with the command line (exit 2)
};

// A page as the host keeps it.
struct Page {
  PageInfo info;
  PropertyList props;
  ImageOpList ops;
  Raster raster;
  bool described = false;  // GetPageInfo succeeded
  bool decoded = false;    // pixels are in raster
  bool released = false;   // decoded, then its pixels dropped (Source::Release)
  uint32_t infoStatus = 0, readStatus = 0;
  std::vector<std::string> applied;  // read operations applied
  Page();
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
};

// Describes a page the host made itself (its raster filled): layout, size,
// bit count and palette, as a reader would; marks it described and decoded.
void DescribeRaster(Page* page);

// Progress shown on stderr.
class ProgressBar final : public DCallback {
 public:
  explicit ProgressBar(std::string label) : label_(std::move(label)) {}
  ~ProgressBar() override;
  void Start(uint32_t total, uint32_t a) override;
  void Start(uint32_t total, uint32_t a, uint32_t b) override;
  int32_t Tick(uint32_t n) override;
  void Finish() override;

 private:
  void Draw(bool force);
  std::string label_;
  uint64_t total_ = 0, done_ = 0;
  int lastShown_ = -1;
  bool open_ = false;
};

// An open input file.
class Source {
 public:
  Source() = default;
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Opens path ("-": standard input). fromId forces the format ("PAM" for
  // the host's reader), else every format's Detect is asked and the best
  // level wins (ties: the format whose extension matches, then table order).
  bool Open(const Plugin& plugin, const std::string& path, const std::string& fromId,
            const Limits& limits, Problem* problem);
  // The same for a file held in memory (copied); name is used for messages
  // and for its extension when formats tie.
  bool OpenMemory(const Plugin& plugin, const void* data, size_t size, const std::string& name,
                  const std::string& fromId, const Limits& limits, Problem* problem);
  // GetPageInfo of one page (limits checked). For the host's PAM input the
  // page is already described.
  bool Describe(uint32_t page, Problem* problem);
  // Decodes the pages in `wanted` (sorted, unique), applying the reader's
  // operations. Formats that decode all pages at once decode 0..last; a page
  // there that cannot be described or held stops the run at that page (the
  // pages before it are decoded). Pages already decoded are kept. Problems
  // per page are appended; true when every wanted page decoded.
  bool Decode(const std::vector<uint32_t>& wanted, const DecodeOptions& options,
              DCallback* progress, std::vector<Problem>* problems);
  bool Decode(const std::vector<uint32_t>& wanted, bool applyGamma, DCallback* progress,
              std::vector<Problem>* problems) {
    DecodeOptions options;
    options.applyGamma = applyGamma;
    return Decode(wanted, options, progress, problems);
  }
  // Drops a decoded page's pixels (its description and status stay), so
  // that pages can be checked one at a time within the total limit.
  void Release(uint32_t page);

  const std::string& Name() const { return name_; }
  const FormatEntry* Format() const { return format_; }  // null for PAM
  bool IsPam() const { return pam_; }
  // True for a format that decodes every page in one call (ReadPages).
  bool OneCall() const { return !pam_ && format_ && !format_->t.ReadPage; }
  uint32_t Level() const { return level_; }
  uint32_t PageCount() const { return pageCount_; }
  uint32_t OpenStatus() const { return openStatus_; }
  // Page i (i < PageCount()); a page never described is an empty Page.
  Page& GetPage(uint32_t i);
  // True when page i was described or tried (a page after one that stopped
  // a decode of all pages at once never is).
  bool Reached(uint32_t i) const { return pam_ || (i < pages_.size() && pages_[i]); }

 private:
  std::string name_;
  const FormatEntry* format_ = nullptr;
  bool pam_ = false;
  uint32_t level_ = 0;
  uint32_t pageCount_ = 0;
  uint32_t openStatus_ = 0;
  Limits limits_;
  std::unique_ptr<DSIO> stream_;
  const DSizedMemoryBlock* memory_ = nullptr;  // stream_, when it is held in memory
  bool pamFirst_ = false;     // a PAM file read from a pipe may be parsed as it comes
  bool pamStreamed_ = false;  // it was: the page is there, there is no stream_
  void* context_ = nullptr;
  std::vector<std::unique_ptr<Page>> pages_;
  uint64_t held_ = 0;  // pixels of the decoded pages kept in memory

  std::string TotalLimitMessage(uint64_t pixels) const;
  uint64_t StreamLimit() const;
  bool ReadWhole(int fd, Problem* problem);
  bool ReadPamFd(int fd, const uint8_t* prefix, size_t n, bool eof, Problem* problem);
  std::string TooLongMessage() const;
  void PamProblem(const std::string& error, bool tooLarge, Problem* problem) const;
  bool OpenPath(const std::string& path, Problem* problem);
  bool OpenStream(const Plugin& plugin, const std::string& fromId, Problem* problem);
  bool OpenPam(Problem* problem);
  bool DetectFormat(const Plugin& plugin, Problem* problem);
  bool OpenFormat(Problem* problem);
  bool OpenDetected(Problem* problem);
  std::vector<const FormatEntry*> candidates_;  // detected at the best level, ranked
};

// A save parameter chosen on the command line or carried over.
struct ParamValue {
  uint32_t id = 0;
  uint32_t kind = PT_INT;  // PT_INT, PT_DOUBLE, PT_STRING or PT_BLOB
  uint32_t u = 0;
  double d = 0;
  std::string text;            // Latin-1
  std::vector<uint8_t> bytes;  // PT_BLOB (ICCP, EXIF carried from the source)
};

// Checks "ID=VALUE" against a save table: the id must be in it (at any
// level), the value within its items or ranges. False with a message that
// lists what is allowed.
bool ParseParam(const FormatParameterList& table, const std::string& arg, ParamValue* out,
                std::string* error);

struct WriteOptions {
  std::vector<ParamValue> params;  // from -p, already validated
  bool strip = false;              // no properties carried over from the source
  bool verbose = false;
};

// Writes the pages (decoded) in the target format into out: save table
// defaults, image type through layoutDefaults and typeFallbacks, carried
// properties, PrepareWrite, the conversions it asks for, WritePage.
// notes gets what a user may want to know (-v and fallbacks); *singlePage
// is set when the format stores only the first of several pages. With a
// null out it stops after PrepareWrite (to learn *singlePage). finish, when
// given, replaces the WritePage call (DCX page insertion).
// True for a format whose writer only appends to its output, never seeking
// back over what it wrote: its output can go to a pipe as it is made
// (OutputFile::AllowStreaming). The plug-in's PNG, GIF, PBM, PGM, PPM,
// JPEG, WBMP, JNG, PCX and TGA writers; not JPEG 2000 (box lengths are
// written last) nor DCX (its page table).
bool WritesFrontToBack(const FormatEntry& format);

using FinishWrite = std::function<uint32_t(void* context, PageInfo** pages, RowSource* sources,
                                           void** sourceContexts, uint32_t count)>;
bool WritePages(const FormatEntry& target, const std::vector<Page*>& pages,
                const WriteOptions& options, DSIO* out, DCallback* progress,
                std::vector<std::string>* notes, std::vector<std::string>* warnings,
                bool* singlePage, Problem* problem, const FinishWrite* finish = nullptr);

}  // namespace rskit
#pragma GCC visibility pop

#endif  // RSKIT_DOCUMENT_H
