// rsimg decode and rsimg convert: one file to another (or one per page),
// or a batch of files into a directory on several threads.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <new>
#include <thread>

#include "commands.h"
#include "rsformats/hostkit/exif.h"
#include "rsformats/hostkit/outfile.h"
#include "rsformats/hostkit/pam.h"

namespace rsimg {
using namespace rskit;

namespace {

struct ConvertArgs {
  std::vector<std::string> inputs;
  std::string output, outDir, from, to;
  bool allPages = false, strip = false, noClobber = false, noGamma = false;
  bool havePage = false;
  uint32_t page = 0;
  uint32_t jobs = 1;
  int64_t delay = -1;      // --delay in hundredths of a second, -1 when not given
  bool autoOrient = true;  // --no-auto-orient turns it off
  std::vector<std::string> params;
  std::vector<std::string> implied;  // parameters the target's name asks for (J2ST for .j2k)
  uint32_t quality = 0;              // --quality, 0 when not given
  int level = -1;                    // -c / --compression, -1 when not given
  uint64_t failWriteAfter = 0;       // tests: the output stream fails after this many bytes
  bool failWrite = false;
};

std::string PagePath(const std::string& pattern, uint32_t page) {
  std::string out;
  size_t at = pattern.find("%d");
  return pattern.substr(0, at) + std::to_string(page) + pattern.substr(at + 2);
}

// A file a conversion put in place, for --json: its path, its pages and
// the size of the first.
struct Written {
  std::string path;
  uint32_t pages = 0, width = 0, height = 0;
};

// Output, possibly through a fault-injecting stream for tests.
struct Sink {
  Written what;
  OutputFile file;
  std::unique_ptr<DFaultStream> fault;
  DSIO* stream = nullptr;
};

// Standard output, pipes and devices take the bytes as they come (not held
// until the end) when the writer only appends: the host's PAM, and the
// plug-in formats that do.
bool OpenSink(const ConvertArgs& a, const std::string& path, const FormatEntry* target, Sink* sink,
              Problem* pr) {
  std::string error;
  if (!sink->file.Open(path, a.noClobber, &error)) {
    pr->file = path;
    pr->message = error;
    return false;
  }
  if (!target || WritesFrontToBack(*target)) sink->file.AllowStreaming();
  sink->stream = sink->file.Stream();
  if (a.failWrite) {
    sink->fault =
        std::make_unique<DFaultStream>(sink->stream, DFaultStream::kFailWrites, a.failWriteAfter);
    sink->stream = sink->fault.get();
  }
  return true;
}

// The end of the message of a failed write: what the output is left with.
std::string WhatFailureLeft(const Sink& sink) {
  std::string why = sink.file.StreamError();
  std::string left = sink.file.Sent() ? "the output is cut short after " +
                                            std::to_string(sink.file.Sent()) + " bytes"
                                      : "nothing written";
  return why.empty() ? left : why + "; " + left;
}

// One conversion of an input into one output (or one output per page), in
// steps: open the input, choose its pages, learn whether the target takes
// one page a file, then decode and write. Messages go to the job's reporter.
// A decoded page's warning and the operations applied to it, for the user.
void ReportDecoded(Reporter& r, const std::string& in, uint32_t i, const Page& p) {
  if (StatusIsWarning(p.readStatus)) r.Warning(in, i, p.readStatus, "");
  for (const std::string& s : p.applied) r.Note(in, "page " + std::to_string(i) + ": " + s);
}

// The resolution a page's file stored, 0 when it stored none (DPIF 0: the
// reader's default) or the page has no such property.
uint32_t StoredDpi(const Page& p, uint32_t id) {
  bool stored = true;
  uint32_t v = 0;
  for (uint64_t k = 0; k < p.props.count; ++k) {
    const Property& prop = p.props.items[k];
    if (prop.type != PT_INT) continue;
    if (prop.id == PROP_DPIF) stored = prop.value.u != 0;
    if (prop.id == id) v = uint32_t(prop.value.u);
  }
  return stored ? v : 0;
}

// A source resolution the target's field cannot hold is clamped into the
// range its save table gives, with a warning, instead of being replaced by
// the target's default. -p DPIX/DPIY and --strip leave it alone. Pages
// written into one file share the clamped value of the first that needs
// one.
WriteOptions ClampResolution(const FormatEntry& target, const WriteOptions& wo,
                             const std::vector<Page*>& group, const std::string& path,
                             Reporter& r) {
  WriteOptions out = wo;
  if (wo.strip) return out;
  FormatParameterList table;
  GetParameters(target, 0, &table);
  std::vector<ParamRef> flat = FlattenParameters(table);
  for (uint32_t id : {uint32_t(PROP_DPIX), uint32_t(PROP_DPIY)}) {
    bool set = false;
    for (const ParamValue& v : wo.params) set |= v.id == id;
    const FormatParameter* par = nullptr;
    for (const ParamRef& ref : flat)
      if (ref.param->id == id) par = ref.param;
    if (set || !par || par->kind != PT_RANGE || !par->items || par->count == 0) continue;
    auto* ranges = static_cast<const FormatParamRange*>(par->items);
    uint32_t lo = ranges[0].min, hi = ranges[0].max;
    for (uint32_t k = 1; k < par->count; ++k) {
      lo = std::min(lo, ranges[k].min);
      hi = std::max(hi, ranges[k].max);
    }
    bool chosen = false;
    uint32_t shared = 0;
    for (size_t i = 0; i < group.size(); ++i) {
      uint32_t dpi = StoredDpi(*group[i], id);
      bool inside = false;
      for (uint32_t k = 0; k < par->count; ++k)
        inside |= dpi >= ranges[k].min && dpi <= ranges[k].max;
      if (dpi == 0 || inside) continue;
      uint32_t clamped = dpi < lo ? lo : hi;
      r.Warning(path, group.size() > 1 ? int64_t(i) : -1, 0,
                std::string(id == PROP_DPIX ? "horizontal" : "vertical") + " resolution " +
                    std::to_string(dpi) + " dpi is outside what " + target.id + " stores (" +
                    std::to_string(lo) + " to " + std::to_string(hi) + "); written as " +
                    std::to_string(chosen ? shared : clamped));
      if (chosen) continue;
      shared = clamped;
      ParamValue v;
      v.id = id;
      v.kind = PT_INT;
      v.u = clamped;
      out.params.push_back(v);
      chosen = true;
    }
  }
  return out;
}

// The pages through the target format's writer, with its notes and warnings.
bool WriteWithTarget(const Options& o, const FormatEntry& target, const WriteOptions& options,
                     const std::vector<Page*>& group, const std::string& path, Sink& sink,
                     Reporter& r) {
  WriteOptions wo = ClampResolution(target, options, group, path, r);
  auto wbar = MakeProgress(o, path);
  bool one = false;
  std::vector<std::string> notes, warnings;
  Problem wp;
  bool written =
      WritePages(target, group, wo, sink.stream, wbar.get(), &notes, &warnings, &one, &wp);
  wbar.reset();
  for (const std::string& n : notes) r.Note(path, n);
  for (const std::string& w : warnings) r.Warning(path, -1, 0, w);
  if (!written) {
    wp.file = path;
    if (wp.message.empty()) wp.message = WhatFailureLeft(sink);
    sink.file.Abort();
    r.Error(wp);
    return false;
  }
  return true;
}

class Conversion {
 public:
  Conversion(const Options& o, const ConvertArgs& a, const std::string& in, const std::string& out,
             const FormatEntry* target, const WriteOptions& wo, Reporter& r,
             std::vector<Written>* written)
      : o_(o), a_(a), in_(in), out_(out), target_(target), wo_(wo), r_(r), written_(written) {}
  // *usageError is set when the command line is at fault (exit 2).
  void Run(const Plugin& plugin, bool* usageError);

 private:
  void Steps(const Plugin& plugin, bool* usageError);
  void CommitHeld();
  bool OpenInput(const Plugin& plugin, bool* usageError);
  bool ChoosePages();
  bool Decode(const std::vector<uint32_t>& list);
  bool LearnPerPage(bool* perPage);
  bool WriteGroup(const std::vector<Page*>& group, const std::string& path);
  bool WriteTarget(const std::vector<Page*>& group, const std::string& path, Sink& sink);

  const Options& o_;
  const ConvertArgs& a_;
  const std::string& in_;
  const std::string& out_;
  const FormatEntry* target_;  // null for PAM
  const WriteOptions& wo_;
  Reporter& r_;
  std::vector<Written>* written_;  // may be null
  Source src_;
  std::vector<uint32_t> wanted_;  // the pages to write
  std::vector<bool> reported_;    // pages whose warnings and notes were told
  // Outputs written but not yet put in place: with --strict every output
  // of the conversion waits until its end, so that a warning on a later
  // page still leaves no file.
  std::vector<std::unique_ptr<Sink>> held_;
};

// True when a warning under --strict keeps the outputs from being put in
// place (told once, as a warning: the exit status stays 3).
bool WithheldByStrict(const Options& o, Reporter& r, const std::string& path) {
  if (!o.strict || !r.warned()) return false;
  r.Warning(path, -1, 0, "not written: --strict turns the warning into a failure");
  return true;
}

void Conversion::Run(const Plugin& plugin, bool* usageError) {
  Steps(plugin, usageError);
  CommitHeld();
}

// Outputs held for --strict: dropped after a warning, else put in place
// (also those written before a later failure, as without --strict).
void Conversion::CommitHeld() {
  if (held_.empty()) return;
  if (WithheldByStrict(o_, r_, out_)) {
    for (auto& sink : held_) sink->file.Abort();
    held_.clear();
    return;
  }
  for (auto& sink : held_) {
    std::string error;
    if (!sink->file.Commit(&error))
      r_.Error({out_, -1, 0, error, false});
    else if (written_)
      written_->push_back(sink->what);
  }
  held_.clear();
}

void Conversion::Steps(const Plugin& plugin, bool* usageError) {
  if (in_ != "-" && out_ != "-" && SameFile(in_, out_)) {
    r_.Error({in_, -1, 0, "input and output are the same file", true});
    *usageError = true;
    return;
  }
  if (!OpenInput(plugin, usageError) || !ChoosePages()) return;
  // Without --page or --all-pages, a file of several pages keeps them all
  // when the target holds several pages in one file (an animation stays one),
  // else its first page, with a line saying so.
  const bool implicitAll =
      !a_.allPages && !a_.havePage && src_.PageCount() > 1 && out_.find("%d") == std::string::npos;
  if (implicitAll) {
    wanted_.clear();
    for (uint32_t i = 0; i < src_.PageCount(); ++i) wanted_.push_back(i);
  }
  // Pages are decoded as they are needed: an output file per page takes
  // one page at a time (each dropped once written), a multipage output holds
  // them all (within the total limit). Formats that decode every page in
  // one call decode them at once.
  if (!Decode(src_.OneCall() ? wanted_ : std::vector<uint32_t>{wanted_[0]})) return;
  bool perPage = false;
  if (!LearnPerPage(&perPage)) return;
  if (perPage && implicitAll) {
    r_.Tell(in_, std::to_string(src_.PageCount()) + " pages; " +
                     (target_ ? target_->id : std::string("PAM")) +
                     " holds one: page 0 written (--page N for another, --all-pages and %d in "
                     "the output name for every page)");
    for (size_t k = 1; k < wanted_.size(); ++k) src_.Release(wanted_[k]);
    wanted_.resize(1);
    perPage = false;
  }
  if (perPage && out_.find("%d") == std::string::npos) {
    r_.Error({out_, -1, 0,
              (target_ ? target_->id : std::string("PAM")) +
                  " holds one page: --all-pages needs %d in the output name",
              true});
    *usageError = true;
    return;
  }
  if (perPage) {
    for (uint32_t page : wanted_) {
      if (!Decode({page})) return;
      if (!WriteGroup({&src_.GetPage(page)}, PagePath(out_, page))) return;
      src_.Release(page);
    }
    return;
  }
  if (!Decode(wanted_)) return;
  std::vector<Page*> pages;
  for (uint32_t i : wanted_) pages.push_back(&src_.GetPage(i));
  WriteGroup(pages, out_.find("%d") != std::string::npos && pages.size() == 1
                        ? PagePath(out_, wanted_[0])
                        : out_);
}

bool Conversion::OpenInput(const Plugin& plugin, bool* usageError) {
  Problem pr;
  if (!src_.Open(plugin, in_, a_.from, o_.limits, &pr)) {
    r_.Error(pr);
    *usageError |= pr.usage;
    return false;
  }
  if (StatusIsWarning(src_.OpenStatus())) r_.Warning(in_, -1, src_.OpenStatus(), "");
  reported_.assign(src_.PageCount(), false);
  return true;
}

// The pages to write: every page for --all-pages, else --page (0 by default).
bool Conversion::ChoosePages() {
  if (a_.allPages) {
    for (uint32_t i = 0; i < src_.PageCount(); ++i) wanted_.push_back(i);
    if (wanted_.empty()) {
      r_.Error({in_, -1, FMT_E_BADPAGE, "the file has no pages", false});
      return false;
    }
    return true;
  }
  if (a_.page >= src_.PageCount()) {
    r_.Error({in_, a_.page, FMT_E_BADPAGE,
              "out of range (" + std::to_string(src_.PageCount()) + " page" +
                  (src_.PageCount() == 1 ? "" : "s") + "); nothing written",
              false});
    return false;
  }
  wanted_.push_back(a_.page);
  return true;
}

// Decodes the pages in list; a page's warning and the operations applied to
// it are told the first time it is decoded.
bool Conversion::Decode(const std::vector<uint32_t>& list) {
  auto bar = MakeProgress(o_, in_);
  std::vector<Problem> problems;
  bool ok = src_.Decode(list, !a_.noGamma, bar.get(), &problems);
  bar.reset();
  for (const Problem& p : problems) r_.Error(p);
  if (!ok) return false;
  for (uint32_t i : list) {
    if (reported_[i]) continue;
    reported_[i] = true;
    ReportDecoded(r_, in_, i, src_.GetPage(i));
  }
  return true;
}

// Whether the target takes one page a file: PAM always; a plug-in format
// tells in PrepareWrite when it is given two pages (the first one twice,
// so that no second page is held to learn it).
bool Conversion::LearnPerPage(bool* perPage) {
  *perPage = false;
  if (!target_) {
    *perPage = wanted_.size() > 1;
    return true;
  }
  if (wanted_.size() < 2) return true;
  std::vector<Page*> probePages(2, &src_.GetPage(wanted_[0]));
  std::vector<std::string> notes, warnings;
  Problem probe;
  if (!WritePages(*target_, probePages, wo_, nullptr, nullptr, &notes, &warnings, perPage,
                  &probe)) {
    probe.file = out_;
    r_.Error(probe);
    return false;
  }
  return true;
}

// Writes pages into one output path; false when it failed (reported).
// --delay: every page's frame time, in milliseconds as pages hold it.
void SetDelay(const ConvertArgs& a, const std::vector<Page*>& pages) {
  if (a.delay < 0) return;
  for (Page* p : pages) p->info.frameDelay = uint32_t(a.delay * 10);
}

// The page's Exif block, or null.
Property* ExifBlock(Page* p) {
  for (uint64_t k = 0; k < p->props.count; ++k) {
    Property& prop = p->props.items[k];
    if (prop.id == PROP_EXIF && prop.type == PT_BLOB && prop.block) return &prop;
  }
  return nullptr;
}

Property* IntProperty(Page* p, uint32_t id) {
  for (uint64_t k = 0; k < p->props.count; ++k)
    if (p->props.items[k].id == id && p->props.items[k].type == PT_INT) return &p->props.items[k];
  return nullptr;
}

// Auto-orientation: a page whose Exif data says it was taken turned is
// turned upright, as viewers show it; the Exif data carried on then says 1,
// so that nothing turns it again. A quarter turn swaps the resolutions.
void AutoOrient(const ConvertArgs& a, Reporter& r, const std::string& file,
                const std::vector<Page*>& pages) {
  if (!a.autoOrient) return;
  for (size_t i = 0; i < pages.size(); ++i) {
    Page* p = pages[i];
    Property* exif = ExifBlock(p);
    if (!exif || !p->decoded) continue;
    uint8_t* data = static_cast<uint8_t*>(exif->block);
    const size_t size = size_t(exif->value.u);
    const uint32_t o = rskit::ExifOrientation(data, size);
    if (o < 2) continue;
    if (!rskit::Orient(p->raster, o)) {
      r.Note(file, "Exif orientation " + std::to_string(o) +
                       " not applied: the page's pixels are packed in bits");
      continue;
    }
    p->info.header.biWidth = int32_t(p->raster.width);
    p->info.header.biHeight = int32_t(p->raster.height);
    if (o >= 5) {
      Property* x = IntProperty(p, PROP_DPIX);
      Property* y = IntProperty(p, PROP_DPIY);
      if (x && y) std::swap(x->value.u, y->value.u);
    }
    rskit::SetExifOrientation(data, size, 1);
    r.Note(file, "page " + std::to_string(i) + " turned upright (Exif orientation " +
                     std::to_string(o) + ")");
  }
}

bool Conversion::WriteGroup(const std::vector<Page*>& group, const std::string& path) {
  SetDelay(a_, group);
  AutoOrient(a_, r_, in_, group);
  auto owned = std::make_unique<Sink>();
  Sink& sink = *owned;
  sink.what = {path, uint32_t(group.size()), group[0]->raster.width, group[0]->raster.height};
  Problem op;
  if (!OpenSink(a_, path, target_, &sink, &op)) {
    r_.Error(op);
    return false;
  }
  if (!target_) {
    uint32_t s = WritePam(group[0]->raster, sink.stream);
    if (s) {
      r_.Error({path, -1, s, WhatFailureLeft(sink), false});
      sink.file.Abort();
      return false;
    }
  } else if (!WriteTarget(group, path, sink)) {
    return false;
  }
  if (o_.strict) {
    // Held closed: a file of more pages than the process may have open
    // descriptors waits for its end like any other.
    std::string error;
    if (!sink.file.Finish(&error)) {
      r_.Error({path, -1, 0, error, false});
      return false;
    }
    held_.push_back(std::move(owned));
    return true;
  }
  std::string error;
  if (!sink.file.Commit(&error)) {
    r_.Error({path, -1, 0, error, false});
    return false;
  }
  if (written_) written_->push_back(sink.what);
  return true;
}

bool Conversion::WriteTarget(const std::vector<Page*>& group, const std::string& path, Sink& sink) {
  return WriteWithTarget(o_, *target_, wo_, group, path, sink, r_);
}

// Converts one input into one output (or one output per page). Messages go
// to r.
void ConvertOne(const Options& o, const Plugin& plugin, const ConvertArgs& a, const std::string& in,
                const std::string& out, const FormatEntry* target, const WriteOptions& wo,
                Reporter& r, bool* usageError, std::vector<Written>* written = nullptr) {
  Conversion(o, a, in, out, target, wo, r, written).Run(plugin, usageError);
}

// Several inputs into one multipage file: every page of each input (page N
// of each with --page), in order, through one call of the target's writer.
// The pages are held together, within --max-total-pixels.
void ConvertJoin(const Options& o, const Plugin& plugin, const ConvertArgs& a,
                 const std::string& out, const FormatEntry* target, const WriteOptions& wo,
                 Reporter& r, bool* usageError, std::vector<Written>* written) {
  if (!target) {
    *usageError = true;
    r.Error({out, -1, 0, "PAM stores one page; several inputs need -o DIR, or a multipage format",
             true});
    return;
  }
  std::vector<std::unique_ptr<Source>> sources;
  std::vector<Page*> pages;
  uint64_t held = 0;
  for (const std::string& in : a.inputs) {
    if (in != "-" && out != "-" && SameFile(in, out)) {
      *usageError = true;
      r.Error({out, -1, 0, "is also an input", true});
      return;
    }
    auto src = std::make_unique<Source>();
    Problem pr;
    if (!src->Open(plugin, in, a.from, o.limits, &pr)) {
      *usageError = pr.usage;
      r.Error(pr);
      return;
    }
    std::vector<uint32_t> wanted;
    if (a.havePage) {
      if (a.page >= src->PageCount()) {
        r.Error({in, int64_t(a.page), 0,
                 "no such page (the file has " + std::to_string(src->PageCount()) + ")", false});
        return;
      }
      wanted.push_back(a.page);
    } else {
      for (uint32_t i = 0; i < src->PageCount(); ++i) wanted.push_back(i);
    }
    auto bar = MakeProgress(o, in);
    std::vector<Problem> problems;
    bool ok = src->Decode(wanted, !a.noGamma, bar.get(), &problems);
    bar.reset();
    for (const Problem& p : problems) r.Error(p);
    if (!ok) return;
    for (uint32_t i : wanted) {
      Page& p = src->GetPage(i);
      ReportDecoded(r, in, i, p);
      held += uint64_t(p.raster.width) * p.raster.height;
      pages.push_back(&p);
    }
    if (held > o.limits.maxTotalPixels) {
      r.Error({in, -1, 0,
               "the pages of the inputs so far hold " + std::to_string(held) +
                   " pixels, more than the limit of " + std::to_string(o.limits.maxTotalPixels) +
                   " for one output (raise it with --max-total-pixels)",
               false});
      return;
    }
    sources.push_back(std::move(src));
  }
  if (pages.empty()) {
    r.Error({out, -1, 0, "the inputs have no pages", false});
    return;
  }
  // A format that stores one page says so in PrepareWrite.
  bool single = false;
  std::vector<std::string> notes, warnings;
  Problem probe;
  SetDelay(a, pages);
  AutoOrient(a, r, out, pages);
  if (!WritePages(*target, pages, wo, nullptr, nullptr, &notes, &warnings, &single, &probe)) {
    probe.file = out;
    r.Error(probe);
    return;
  }
  if (single) {
    *usageError = true;
    r.Error({out, -1, 0,
             target->id + " stores one page; " + std::to_string(pages.size()) +
                 " pages cannot go into one file (use -o DIR, or a multipage format)",
             true});
    return;
  }
  Sink sink;
  Problem op;
  if (!OpenSink(a, out, target, &sink, &op)) {
    r.Error(op);
    return;
  }
  if (!WriteWithTarget(o, *target, wo, pages, out, sink, r)) return;
  if (WithheldByStrict(o, r, out)) {
    sink.file.Abort();
    return;
  }
  std::string error;
  if (!sink.file.Commit(&error))
    r.Error({out, -1, 0, error, false});
  else
    written->push_back(
        {out, uint32_t(pages.size()), pages[0]->raster.width, pages[0]->raster.height});
}

// The --json record of a conversion: its inputs, OUT, the target format,
// the files put in place (path, pages, size of the first page, bytes) and
// the warnings told. "bytes" is null for standard output and devices.
std::string ConversionJson(const std::vector<std::string>& inputs, const std::string& out,
                           const FormatEntry* target, const std::vector<Written>& written,
                           const Reporter& r) {
  std::string s = "{\"inputs\":[";
  for (size_t k = 0; k < inputs.size(); ++k) s += (k ? "," : "") + Q(inputs[k]);
  s += "],\"output\":" + Q(out) + ",\"format\":" + Q(target ? target->id : "PAM") +
       ",\"ok\":" + (r.failed() ? "false" : "true");
  uint32_t pages = 0;
  for (const Written& w : written) pages += w.pages;
  s += ",\"pages\":" + std::to_string(pages);
  s += ",\"width\":" + (written.empty() ? "null" : std::to_string(written[0].width));
  s += ",\"height\":" + (written.empty() ? "null" : std::to_string(written[0].height));
  std::string files;
  uint64_t total = 0;
  bool allKnown = !written.empty();
  for (const Written& w : written) {
    struct stat st;
    bool known = w.path != "-" && ::stat(w.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    allKnown &= known;
    if (known) total += uint64_t(st.st_size);
    files += std::string(files.empty() ? "" : ",") + "{\"path\":" + Q(w.path) +
             ",\"pages\":" + std::to_string(w.pages) + ",\"width\":" + std::to_string(w.width) +
             ",\"height\":" + std::to_string(w.height) +
             ",\"bytes\":" + (known ? std::to_string(uint64_t(st.st_size)) : "null") + "}";
  }
  s += ",\"bytes\":" + (allKnown ? std::to_string(total) : written.empty() ? "0" : "null");
  s += ",\"files\":[" + files + "],\"warnings\":[";
  const std::vector<std::string>& warnings = r.WarningsJson();
  for (size_t k = 0; k < warnings.size(); ++k) s += (k ? "," : "") + warnings[k];
  return s + "]}";
}

// Prints a --json report: on standard output, or on standard error when
// the image itself goes to standard output.
void PrintReport(const std::string& out, const std::string& json) {
  std::FILE* to = out == "-" ? stderr : stdout;
  std::fprintf(to, "%s\n", json.c_str());
  std::fflush(to);
}

// Names a target may go by (for --to and an output's extension), besides
// the format ids: the common extensions and spellings of each format.
// A bare JPEG 2000 codestream is the JPEG 2000 writer's J2ST=1.
struct TargetName {
  const char* name;
  const char* id;
  const char* param;
};
constexpr TargetName kTargetNames[] = {
    {"jpg", "JPEG", nullptr},  {"jpeg", "JPEG", nullptr}, {"jpe", "JPEG", nullptr},
    {"jfif", "JPEG", nullptr}, {"jp2", "JP2K", "J2ST=0"}, {"jpeg2000", "JP2K", nullptr},
    {"j2k", "JP2K", "J2ST=1"}, {"jpc", "JP2K", "J2ST=1"}, {"j2c", "JP2K", "J2ST=1"},
    {"pbm", "PBM", nullptr},   {"pgm", "PGM", nullptr},   {"ppm", "PPM", nullptr},
    {"pnm", "PPM", nullptr},   {"tga", "TGA", nullptr},   {"pcx", "PCX", nullptr},
    {"dcx", "DCX", nullptr},   {"gif", "GIF", nullptr},   {"png", "PNG", nullptr},
    {"ico", "ICO", nullptr},   {"wbmp", "WBMP", nullptr}, {"jbg", "JBIG", nullptr},
    {"jbig", "JBIG", nullptr}, {"jb2", "JBG2", nullptr},  {"jbig2", "JBG2", nullptr},
    {"jng", "JNG", nullptr},
};

std::string Lower(const std::string& s) {
  std::string out;
  for (char c : s) out += char(std::tolower(uint8_t(c)));
  return out;
}

// What rsimg writes, for the line that refuses a name it does not know.
std::string WritableList(const Plugin& plugin) {
  std::string ids = "PAM";
  for (const FormatEntry& f : plugin.Formats())
    if (f.CanWrite()) ids += ", " + f.id;
  std::string names;
  for (const TargetName& n : kTargetNames) {
    const FormatEntry* f = plugin.FindById(n.id);
    if (f && f->CanWrite()) names += std::string(names.empty() ? "" : ", ") + n.name;
  }
  return ids + " (or by name: pam, " + names + ")";
}

// A target named by a format id or one of kTargetNames, in any case: null
// *target for PAM; false when the name is none of them. *param is what the
// name asks of the writer beyond the format.
bool TargetByName(const Plugin& plugin, const std::string& name, const FormatEntry** target,
                  std::string* param) {
  std::string lower = Lower(name);
  *target = nullptr;
  param->clear();
  if (lower == "pam") return true;
  for (const TargetName& n : kTargetNames) {
    if (lower != n.name) continue;
    *target = plugin.FindById(n.id);
    if (n.param) *param = n.param;
    return *target != nullptr;
  }
  *target = plugin.FindById(name);
  return *target != nullptr;
}

// The target format of a conversion: null for PAM. A name or extension can
// also choose a variant of the format (a bare codestream for .j2k), kept in
// a->implied.
bool ResolveTarget(const Options& o, const Plugin& plugin, ConvertArgs* a, const std::string& cmd,
                   const FormatEntry** target, int* rc) {
  *target = nullptr;
  std::string name = a->to;
  bool fromExtension = name.empty();
  if (fromExtension) {
    std::string dest = a->outDir.empty() ? a->output : "";
    if (dest == "-" || dest.empty()) {
      *rc = Usage(o, cmd + ": give --to FMT for this output; rsimg writes " + WritableList(plugin));
      return false;
    }
    name = ExtensionOf(dest);
    if (name.empty()) {
      *rc = Usage(o, cmd + ": " + dest +
                         " has no extension to tell the format by; use --to with "
                         "one of " +
                         WritableList(plugin));
      return false;
    }
  }
  std::string param;
  const FormatEntry* f = nullptr;
  if (!TargetByName(plugin, name, &f, &param)) {
    // An extension a format lists but kTargetNames does not (pcc, vda).
    f = plugin.FindByExtension("x." + name);
    param.clear();
  }
  if (f ? !f->CanWrite() : Lower(name) != "pam") {
    std::string what = fromExtension ? "output extension \"." + name + "\"" : "format " + name;
    *rc = Usage(o, cmd + ": " +
                       (f ? "cannot write " + f->id + " (" + what + ")" : "unknown " + what) +
                       (fromExtension ? "; use --to with one of " : "; rsimg writes ") +
                       WritableList(plugin));
    return false;
  }
  *target = f;
  if (!param.empty()) a->implied.push_back(param);
  return true;
}

bool ParseConvertArgs(const Options& o, const std::string& cmd,
                      const std::vector<std::string>& args, ConvertArgs* a, int* rc) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    uint64_t n;
    if (s == "--from" && value(&v))
      a->from = v;
    else if (s == "--to" && value(&v))
      a->to = v;
    else if (s == "-o" && value(&v))
      (cmd == "decode" ? a->output : a->outDir) = v;
    else if (s == "--page" && value(&v)) {
      if (!ParseCount(v, &n) || n > 0xFFFFFFFFu) {
        *rc = Usage(o, cmd + ": --page takes a page number");
        return false;
      }
      a->page = uint32_t(n);
      a->havePage = true;
    } else if (s == "--delay" && value(&v)) {
      if (!ParseCount(v, &n) || n > 6553500u) {
        *rc = Usage(o, cmd + ": --delay takes hundredths of a second (0 to 6553500)");
        return false;
      }
      a->delay = int64_t(n);
    } else if (s == "--all-pages")
      a->allPages = true;
    else if (s == "-p" && value(&v))
      a->params.push_back(v);
    else if (s == "--quality" && value(&v)) {
      if (!ParseCount(v, &n) || n < 1 || n > 100) {
        *rc = Usage(o, cmd + ": --quality takes a number from 1 to 100");
        return false;
      }
      a->quality = uint32_t(n);
    } else if ((s == "-c" || s == "--compression") && value(&v)) {
      if (!ParseCount(v, &n) || n > 9) {
        *rc = Usage(o, cmd + ": " + s + " takes a zlib level from 0 (none) to 9 (smallest)");
        return false;
      }
      a->level = int(n);
    } else if (s == "--strip")
      a->strip = true;
    else if (s == "--no-clobber")
      a->noClobber = true;
    else if (s == "--no-gamma")
      a->noGamma = true;
    else if (s == "--auto-orient")
      a->autoOrient = true;
    else if (s == "--no-auto-orient")
      a->autoOrient = false;
    else if (s == "-j" && value(&v)) {
      if (!ParseCount(v, &n) || n == 0 || n > 256) {
        *rc = Usage(o, cmd + ": -j takes a thread count from 1 to 256");
        return false;
      }
      a->jobs = uint32_t(n);
    } else if (s == "--test-fail-write" && value(&v) && ParseCount(v, &n)) {
      a->failWrite = true;
      a->failWriteAfter = n;
    } else if (s != "-" && !s.empty() && s[0] == '-') {
      *rc = Usage(o, cmd + ": unknown or incomplete option " + s);
      return false;
    } else {
      a->inputs.push_back(s);
    }
  }
  if (a->allPages && a->havePage) {
    *rc = Usage(o, cmd + ": --page and --all-pages exclude each other");
    return false;
  }
  return true;
}

// True when the save table has a parameter of this id (nested ones too).
bool HasParam(const FormatParameterList& table, uint32_t id) {
  for (const ParamRef& r : FlattenParameters(table))
    if (r.param->id == id) return true;
  return false;
}

// The save options: -p parameters checked against the target's save table,
// then what --quality, -c, the target's name and rsimg's own defaults ask
// for where -p does not set the same parameter; --strip and -v. False with
// *rc after a usage error.
bool ChooseWriteOptions(const Options& o, const ConvertArgs& a, const FormatEntry* target,
                        WriteOptions* wo, int* rc) {
  wo->strip = a.strip;
  wo->verbose = o.verbose;
  bool shorthand = a.quality || a.level >= 0;
  if (!target) {
    if (!a.params.empty() || shorthand) {
      *rc = Usage(o, std::string("convert: PAM output takes no ") +
                         (a.params.empty() ? (a.quality ? "--quality" : "-c") : "-p parameters"));
      return false;
    }
    return true;
  }
  FormatParameterList table;
  GetParameters(*target, 0, &table);
  for (const std::string& p : a.params) {
    ParamValue v;
    std::string error;
    if (!ParseParam(table, p, &v, &error)) {
      *rc = Usage(o, "convert: " + error);
      return false;
    }
    wo->params.push_back(v);
  }
  // The shorthands name each format's own parameter: the JPEG quality of
  // JPEG, JNG and JPEG 2000; the zlib level of PNG and of JNG's alpha.
  std::vector<std::pair<std::string, std::string>> derived;  // parameter, what asked for it
  if (a.quality) {
    if (!HasParam(table, PROP_JQLT)) {
      *rc = Usage(o, "convert: --quality does not apply to " + target->id +
                         ", which has no quality setting (see rsimg params " + target->id + ")");
      return false;
    }
    derived.push_back({"JQLT=" + std::to_string(a.quality), "--quality"});
  }
  if (a.level >= 0) {
    if (!HasParam(table, PROP_CLEV)) {
      *rc = Usage(o, "convert: -c does not apply to " + target->id +
                         ", which has no compression level (see rsimg params " + target->id + ")");
      return false;
    }
    // CLEV 1 to 10 are zlib levels 0 to 9; 0 is the writer's default.
    derived.push_back({"CLEV=" + std::to_string(a.level + 1), "-c"});
  }
  for (const std::string& p : a.implied) derived.push_back({p, "the name " + target->id});
  // PNG is written with adaptive filtering (each row's filter chosen for
  // it) unless -p FILT says otherwise: the files come out about as small as
  // other tools make them. The table's own default (no filter) stays what
  // other hosts get.
  if (target->d.id == FMTID_PNG && HasParam(table, PROP_FILT))
    derived.push_back({"FILT=5", "rsimg's PNG default"});
  for (const auto& [p, why] : derived) {
    ParamValue v;
    std::string error;
    if (!ParseParam(table, p, &v, &error)) {
      *rc = Usage(o, "convert: " + error);
      return false;
    }
    bool set = false;
    for (const ParamValue& e : wo->params) set |= e.id == v.id;
    if (set) {
      if (o.verbose && !o.json && why[0] == '-')
        std::fprintf(stderr, "rsimg: -p %s wins over %s\n", FourCCText(v.id).c_str(), why.c_str());
      continue;
    }
    if (o.verbose && !o.json) std::fprintf(stderr, "rsimg: %s: -p %s\n", why.c_str(), p.c_str());
    wo->params.push_back(v);
  }
  return true;
}

// The output of each input of a batch: its base name with the target's
// extension in the -o directory. False with *rc when the directory does not
// exist or two inputs would be written to one path.
bool BatchOutputs(const Options& o, const ConvertArgs& a, const FormatEntry* target,
                  std::vector<std::string>* outs, int* rc) {
  std::string ext = target ? (target->extensions.empty() ? "out" : target->extensions[0]) : "pam";
  // --to given as one of the format's extensions names the outputs too, so
  // that --to j2k (a bare codestream) does not write files named .jp2.
  if (target)
    for (const std::string& e : target->extensions)
      if (e == Lower(a.to)) ext = e;
  std::string dir = a.outDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *rc = Usage(o, "convert: -o " + dir + " is not an existing directory");
    return false;
  }
  // Two inputs of the same name would overwrite each other's output.
  std::map<std::string, std::string> firstInput;
  for (const std::string& in : a.inputs) {
    std::string base = in == "-" ? "stdin" : in.substr(in.find_last_of('/') + 1);
    size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
    std::string out = dir + "/" + base + "." + ext;
    auto [it, fresh] = firstInput.emplace(out, in);
    if (!fresh) {
      *rc = Usage(
          o, "convert: " + it->second + " and " + in + " would both be written to " + it->first);
      return false;
    }
    outs->push_back(out);
  }
  return true;
}

}  // namespace

std::vector<size_t> LargestFirst(const std::vector<std::string>& inputs) {
  // Unknown sizes sort as the largest.
  std::vector<uint64_t> size(inputs.size(), UINT64_MAX);
  for (size_t i = 0; i < inputs.size(); ++i) {
    struct stat st;
    if (inputs[i] != "-" && ::stat(inputs[i].c_str(), &st) == 0 && S_ISREG(st.st_mode))
      size[i] = uint64_t(st.st_size);
  }
  std::vector<size_t> order(inputs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return size[x] > size[y]; });
  return order;
}

namespace {

// Batch: independent contexts on N threads; a failed file does not stop
// the others. Jobs on several threads buffer their messages until each ends
// and take the inputs largest first; one job takes them in the order given.
int ConvertBatch(const Options& o, const Plugin& plugin, const ConvertArgs& a,
                 const FormatEntry* target, const WriteOptions& wo) {
  std::vector<std::string> outs;
  int rc = 0;
  if (!BatchOutputs(o, a, target, &outs, &rc)) return rc;
  Options quietBars = o;
  quietBars.noBars = a.jobs > 1;
  std::vector<size_t> order;
  if (a.jobs > 1) {
    order = LargestFirst(a.inputs);
  } else {
    for (size_t i = 0; i < a.inputs.size(); ++i) order.push_back(i);
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> anyFailed{false}, anyWarned{false};
  std::vector<std::string> records(a.inputs.size());  // --json, by input
  auto worker = [&]() {
    for (;;) {
      size_t k = next.fetch_add(1);
      if (k >= order.size()) return;
      size_t i = order[k];
      const std::string& in = a.inputs[i];
      const std::string& out = outs[i];
      const Options& jobOptions = quietBars;
      Reporter r(jobOptions, a.jobs > 1);
      bool usage = false;
      std::vector<Written> written;
      try {
        ConvertOne(jobOptions, plugin, a, in, out, target, wo, r, &usage, &written);
      } catch (const std::bad_alloc&) {
        r.Error({in, -1, 0, "out of memory", false});
      }
      if (o.json) records[i] = ConversionJson({in}, out, target, written, r);
      if (r.failed()) anyFailed = true;
      if (r.warned()) anyWarned = true;
      if (!r.failed() && o.verbose && !o.json) r.Note("", in + " -> " + out);
      r.Flush();
    }
  };
  uint32_t threads = std::min<uint32_t>(a.jobs, uint32_t(a.inputs.size()));
  std::vector<std::thread> pool;
  for (uint32_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  if (o.json) {
    std::string json = "{\"schema\":1,\"files\":[";
    for (size_t k = 0; k < records.size(); ++k) json += (k ? "," : "") + records[k];
    PrintReport(a.outDir, json + "]}");
  }
  if (anyFailed) return 1;
  if (anyWarned && o.strict) return 3;
  return 0;
}

}  // namespace

int CmdDecode(const Options& o, const std::vector<std::string>& args) {
  ConvertArgs a;
  int rc = 0;
  if (!ParseConvertArgs(o, "decode", args, &a, &rc)) return rc;
  if (a.inputs.size() != 1) return Usage(o, "decode: one input file");
  if (a.output.empty()) return Usage(o, "decode: -o OUT.pam is needed");
  if (!a.params.empty() || a.quality || a.level >= 0)
    return Usage(o, "decode: takes no save parameters (use convert)");
  Plugin plugin;
  if (!LoadPlugin(o, &plugin)) return 1;
  // The output's extension (or --to) chooses what is written: PAM, PPM,
  // PGM, PBM or any format rsimg writes. Standard output and a name
  // without an extension get PAM, decode's own format.
  const FormatEntry* target = nullptr;
  if (!a.to.empty() || !ExtensionOf(a.output == "-" ? "" : a.output).empty()) {
    if (!ResolveTarget(o, plugin, &a, "decode", &target, &rc)) return rc;
  }
  WriteOptions wo;
  if (!ChooseWriteOptions(o, a, target, &wo, &rc)) return rc;
  Reporter r(o, false);
  bool usage = false;
  ConvertOne(o, plugin, a, a.inputs[0], a.output, target, wo, r, &usage);
  return usage ? 2 : ExitCode(o, r);
}

int CmdConvert(const Options& o, const std::vector<std::string>& args) {
  ConvertArgs a;
  int rc = 0;
  if (!ParseConvertArgs(o, "convert", args, &a, &rc)) return rc;
  bool batch = !a.outDir.empty();
  if (!batch) {
    if (a.inputs.size() < 2)
      return Usage(o, "convert: needs IN and OUT (IN... OUT into one file, or IN... -o DIR)");
    a.output = a.inputs.back();
    a.inputs.pop_back();
    if (a.inputs.size() > 1 && a.allPages)
      return Usage(o, "convert: several inputs into one file take every page already");
  } else {
    if (a.inputs.empty()) return Usage(o, "convert: no input files");
    if (a.to.empty()) return Usage(o, "convert: batch mode needs --to FMT");
  }
  Plugin plugin;
  if (!LoadPlugin(o, &plugin)) return 1;
  const FormatEntry* target = nullptr;
  if (!ResolveTarget(o, plugin, &a, "convert", &target, &rc)) return rc;
  WriteOptions wo;
  if (!ChooseWriteOptions(o, a, target, &wo, &rc)) return rc;
  if (batch) return ConvertBatch(o, plugin, a, target, wo);
  Reporter r(o, false);
  bool usage = false;
  std::vector<Written> written;
  if (a.inputs.size() > 1)
    ConvertJoin(o, plugin, a, a.output, target, wo, r, &usage, &written);
  else
    ConvertOne(o, plugin, a, a.inputs[0], a.output, target, wo, r, &usage, &written);
  if (usage) return 2;
  if (o.json)
    PrintReport(a.output, "{\"schema\":1," +
                              ConversionJson(a.inputs, a.output, target, written, r).substr(1));
  return ExitCode(o, r);
}

}  // namespace rsimg
