// rsimg check: decodes every page of files and reports their statuses.
#include <cstdio>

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
    Source src;
    Problem pr;
    if (!src.Open(plugin, file, fa.from, o.limits, &pr)) {
      r.Error(pr);
      if (pr.usage) return 2;
      json += std::string(firstFile ? "" : ",") + "{\"file\":" + Q(file) +
              ",\"ok\":false,\"status\":" + Q(pr.status ? StatusName(pr.status) : "error") +
              ",\"message\":" + Q(pr.message) + ",\"pages\":[]}";
      firstFile = false;
      continue;
    }
    std::string id = src.IsPam() ? "PAM" : src.Format()->id;
    // Opening can already find the file cut short (pages of a table that
    // point past its end): told before the pages.
    if (StatusIsWarning(src.OpenStatus())) r.Warning(file, -1, src.OpenStatus(), "");
    std::vector<uint32_t> all(src.PageCount());
    for (uint32_t i = 0; i < src.PageCount(); ++i) all[i] = i;
    std::vector<Problem> problems;
    auto bar = MakeProgress(o, file);
    // Checking needs the decode, not transformed pixels. Formats that decode
    // page by page are checked a page at a time, each page's pixels dropped
    // before the next, so a file of many pages costs one page of memory.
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
    for (const Problem& p : problems) r.Error(p);
    if (!o.json)
      std::printf("%s: %s, %u page%s\n", file.c_str(), id.c_str(), src.PageCount(),
                  src.PageCount() == 1 ? "" : "s");
    std::string pagesJson;
    bool fileOk = problems.empty();
    bool oneCall = src.OneCall(), warnedOnce = false;
    for (uint32_t i = 0; i < src.PageCount(); ++i) {
      // A page never reached (an earlier page of a file decoded in one call
      // was refused) is "not read"; one that failed names its status.
      bool reached = src.Reached(i);
      Page& p = src.GetPage(i);
      bool read = p.decoded || p.released;
      uint32_t st = p.infoStatus && StatusFailed(p.infoStatus) ? p.infoStatus : p.readStatus;
      std::string status = read      ? (StatusIsWarning(st) ? StatusName(st) : "ok")
                           : st      ? StatusName(st)
                           : reached ? "error"
                                     : "not read";
      if (!read) fileOk = false;
      // A format that decodes every page in one call has one status for the
      // call: its warning is told once, for the file.
      if (read && StatusIsWarning(st)) {
        if (!oneCall)
          r.Warning(file, i, st, "");
        else if (!warnedOnce)
          r.Warning(file, -1, st, "");
        warnedOnce = true;
      }
      std::string ops, opsJson, applied, appliedJson;
      for (uint64_t k = 0; k < p.ops.count; ++k) {
        ops += (ops.empty() ? "" : ", ") + OpName(p.ops.items[k]);
        opsJson += std::string(k ? "," : "") + Q(OpName(p.ops.items[k]));
      }
      for (size_t k = 0; k < p.applied.size(); ++k) {
        applied += (k ? ", " : "") + p.applied[k];
        appliedJson += std::string(k ? "," : "") + Q(p.applied[k]);
      }
      if (o.json) {
        pagesJson += std::string(i ? "," : "") + "{\"page\":" + std::to_string(i) +
                     ",\"status\":" + Q(status) + ",\"code\":" + Q(Hex(st)) + ",\"ops\":[" +
                     opsJson + "],\"applied\":[" + appliedJson + "]}";
      } else {
        std::printf("  page %u: %s%s%s%s%s\n", i, status.c_str(),
                    ops.empty() ? "" : "; ops: ", ops.c_str(),
                    applied.empty() ? "" : "; applied: ", applied.c_str());
      }
    }
    json += std::string(firstFile ? "" : ",") + "{\"file\":" + Q(file) + ",\"format\":" + Q(id) +
            ",\"ok\":" + (fileOk ? "true" : "false") +
            ",\"open\":" + Q(src.OpenStatus() ? StatusName(src.OpenStatus()) : "ok") +
            ",\"pages\":[" + pagesJson + "]}";
    firstFile = false;
  }
  if (o.json) std::printf("%s]}\n", json.c_str());
  return ExitCode(o, r);
}

}  // namespace rsimg
