// rsimg check: decodes every page of files and reports their statuses.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"

namespace rsimg {
using namespace rskit;

namespace {

std::string OpName(const ImageOp& op) {
  char buf[48];
  switch (op.code) {
    case IMGOP_SWAPRB:
      return "IMGOP_SWAPRB";
    case IMGOP_MIRROR:
      return "IMGOP_MIRROR";
    case IMGOP_FLIP:
      return "IMGOP_FLIP";
    case IMGOP_ROTATE180:
      return "IMGOP_ROTATE180";
    case IMGOP_GAMMA:
      std::snprintf(buf, sizeof buf, "IMGOP_GAMMA %.6g", op.value.d);
      return buf;
    case IMGOP_PALETTE:
      return "IMGOP_PALETTE " + std::to_string(op.value.u);
    case IMGOP_DITHER:
      return "IMGOP_DITHER " + std::to_string(op.value.u);
    default:
      return "op " + std::to_string(op.code);
  }
}

// What became of a page: its status word and code, and whether its pixels
// were read.
struct PageVerdict {
  std::string status;
  uint32_t code = 0;
  bool read = false;
};

PageVerdict Verdict(Source& src, uint32_t i) {
  // A page never reached (an earlier page of a file decoded in one call
  // was refused) is "not read"; one that failed names its status.
  bool reached = src.Reached(i);
  Page& p = src.GetPage(i);
  PageVerdict v;
  v.read = p.decoded || p.released;
  v.code = p.infoStatus && StatusFailed(p.infoStatus) ? p.infoStatus : p.readStatus;
  v.status = v.read    ? (StatusIsWarning(v.code) ? StatusName(v.code) : "ok")
             : v.code  ? StatusName(v.code)
             : reached ? "error"
                       : "not read";
  return v;
}

// The reader's operations on a page, by name.
std::vector<std::string> OpNames(const Page& p) {
  std::vector<std::string> names;
  for (uint64_t k = 0; k < p.ops.count; ++k) names.push_back(OpName(p.ops.items[k]));
  return names;
}

std::string TextList(const std::vector<std::string>& items) {
  std::string s;
  for (size_t k = 0; k < items.size(); ++k) s += (k ? ", " : "") + items[k];
  return s;
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string s;
  for (size_t k = 0; k < items.size(); ++k) s += std::string(k ? "," : "") + Q(items[k]);
  return s;
}

// A page's line: its status, the reader's operations and those applied.
void PrintPage(uint32_t i, const PageVerdict& v, const Page& p) {
  std::string ops = TextList(OpNames(p)), applied = TextList(p.applied);
  std::printf("  page %u: %s%s%s%s%s\n", i, v.status.c_str(),
              ops.empty() ? "" : "; ops: ", ops.c_str(),
              applied.empty() ? "" : "; applied: ", applied.c_str());
}

// The same as a JSON record.
std::string PageJson(uint32_t i, const PageVerdict& v, const Page& p) {
  return "{\"page\":" + std::to_string(i) + ",\"status\":" + Q(v.status) +
         ",\"code\":" + Q(Hex(v.code)) + ",\"ops\":[" + JsonList(OpNames(p)) + "],\"applied\":[" +
         JsonList(p.applied) + "]}";
}

// Decodes every page for checking. Checking needs the decode, not
// transformed pixels. Formats that decode page by page are checked a page at
// a time, each page's pixels dropped before the next, so a file of many
// pages costs one page of memory.
std::vector<Problem> DecodeForCheck(const Options& o, const FileArgs& fa, const std::string& file,
                                    Source& src) {
  std::vector<uint32_t> all(src.PageCount());
  for (uint32_t i = 0; i < src.PageCount(); ++i) all[i] = i;
  std::vector<Problem> problems;
  auto bar = MakeProgress(o, file);
  DecodeOptions decodeOptions;
  decodeOptions.applyGamma = !fa.noGamma;
  decodeOptions.transform = false;
  if (src.IsPam() || src.OneCall()) {
    src.Decode(all, decodeOptions, bar.get(), &problems);
  } else {
    for (uint32_t i : all) {
      src.Decode({i}, decodeOptions, bar.get(), &problems);
      src.Release(i);
    }
  }
  bar.reset();
  return problems;
}

// Checks one file: opens it, decodes its pages, tells the problems and each
// page's verdict. Returns the file's JSON record; *usage when it could not
// be opened for a reason of the command line (nothing to record then).
std::string CheckFile(const Options& o, const Plugin& plugin, const FileArgs& fa,
                      const std::string& file, Reporter& r, bool* usage) {
  Source src;
  Problem pr;
  if (!src.Open(plugin, file, fa.from, o.limits, &pr)) {
    r.Error(pr);
    *usage = pr.usage;
    return "{\"file\":" + Q(file) +
           ",\"ok\":false,\"status\":" + Q(pr.status ? StatusName(pr.status) : "error") +
           ",\"message\":" + Q(pr.message) + ",\"pages\":[]}";
  }
  std::string id = src.IsPam() ? "PAM" : src.Format()->id;
  // Opening can already find the file cut short (pages of a table that
  // point past its end): told before the pages.
  if (StatusIsWarning(src.OpenStatus())) r.Warning(file, -1, src.OpenStatus(), "");
  std::vector<Problem> problems = DecodeForCheck(o, fa, file, src);
  for (const Problem& p : problems) r.Error(p);
  if (!o.json)
    std::printf("%s: %s, %u page%s\n", file.c_str(), id.c_str(), src.PageCount(),
                src.PageCount() == 1 ? "" : "s");
  std::string pagesJson;
  bool fileOk = problems.empty();
  bool oneCall = src.OneCall(), warnedOnce = false;
  for (uint32_t i = 0; i < src.PageCount(); ++i) {
    PageVerdict v = Verdict(src, i);
    if (!v.read) fileOk = false;
    // A format that decodes every page in one call has one status for the
    // call: its warning is told once, for the file.
    if (v.read && StatusIsWarning(v.code)) {
      if (!oneCall)
        r.Warning(file, i, v.code, "");
      else if (!warnedOnce)
        r.Warning(file, -1, v.code, "");
      warnedOnce = true;
    }
    if (o.json)
      pagesJson += std::string(i ? "," : "") + PageJson(i, v, src.GetPage(i));
    else
      PrintPage(i, v, src.GetPage(i));
  }
  return "{\"file\":" + Q(file) + ",\"format\":" + Q(id) +
         ",\"ok\":" + (fileOk ? "true" : "false") +
         ",\"open\":" + Q(src.OpenStatus() ? StatusName(src.OpenStatus()) : "ok") + ",\"pages\":[" +
         pagesJson + "]}";
}

}  // namespace

int CmdCheck(const Options& o, const std::vector<std::string>& args) {
  FileArgs fa;
  int rc = 0;
  if (!ParseFileArgs(o, "check", args, &fa, &rc)) return rc;
  Plugin plugin;
  if (!LoadPlugin(o, &plugin)) return 1;
  Reporter r(o, false);
  std::string json = "{\"schema\":1,\"files\":[";
  bool firstFile = true;
  for (const std::string& file : fa.files) {
    bool usage = false;
    std::string record = CheckFile(o, plugin, fa, file, r, &usage);
    if (usage) return 2;
    json += std::string(firstFile ? "" : ",") + record;
    firstFile = false;
  }
  if (o.json) std::printf("%s]}\n", json.c_str());
  // A file the reader had to recover from (cut short, damaged data
  // skipped) is not a clean file: check fails on warnings as it does on
  // errors, so that scripts can test files by the exit status alone.
  // --strict keeps its own status (3) for warnings.
  int code = ExitCode(o, r);
  return code == 0 && r.warned() ? 1 : code;
}

}  // namespace rsimg
