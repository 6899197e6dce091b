// rsimg dcx: pages inserted into, deleted from or moved within a DCX file.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "rsformats/hostkit/outfile.h"

namespace rsimg {
using namespace rskit;

int CmdDcx(const Options& o, const std::vector<std::string>& args) {
  if (args.empty()) return Usage(o, "dcx: insert, delete or move?");
  const std::string& op = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  auto number = [](const std::string& s, int32_t* out) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end || v < INT32_MIN || v > INT32_MAX) return false;
    *out = int32_t(v);
    return true;
  };
  int32_t n1 = 0, n2 = 0, n3 = 0;
  const char* slot;
  if (op == "insert") {
    if (rest.size() < 3 || !number(rest[1], &n1)) return Usage(o, "dcx insert FILE POS IN...");
    slot = "InsertPages";
  } else if (op == "delete") {
    if (rest.size() != 3 || !number(rest[1], &n1) || !number(rest[2], &n2))
      return Usage(o, "dcx delete FILE FIRST COUNT");
    slot = "DeletePages";
  } else if (op == "move") {
    if (rest.size() != 4 || !number(rest[1], &n1) || !number(rest[2], &n2) || !number(rest[3], &n3))
      return Usage(o, "dcx move FILE FIRST COUNT DEST");
    slot = "MovePages";
  } else {
    return Usage(o, "dcx: unknown operation " + op + " (insert, delete, move)");
  }
  Plugin plugin;
  if (!LoadPlugin(o, &plugin)) return 1;
  Reporter r(o, false);
  const FormatEntry* dcx = plugin.FindById("DCX");
  bool have = dcx && ((op == "insert" && dcx->t.InsertPages && dcx->t.PrepareWrite) ||
                      (op == "delete" && dcx->t.DeletePages) || (op == "move" && dcx->t.MovePages));
  if (!have) {
    r.Error({"DCX", -1, 0, std::string("the format table has no such slot (") + slot + ")", false});
    return 1;
  }
  const std::string& file = rest[0];
  // The edit runs on a copy that replaces the file only when it succeeded.
  std::vector<uint8_t> original;
  {
    DFileStream in;
    if (in.Open(file.c_str(), DFileStream::kRead) != 0) {
      r.Error({file, -1, IO_E_OPEN, std::strerror(errno), false});
      return 1;
    }
    int64_t size = in.GetDataSize();
    original.resize(IoFailed(size) ? 0 : size_t(size));
    if (IoFailed(size) || (size > 0 && IoFailed(in.Read(original.data(), original.size())))) {
      r.Error({file, -1, IO_E_READ, "cannot read", false});
      return 1;
    }
  }
  OutputFile copy;
  std::string error;
  if (!copy.Open(file, false, &error)) {
    r.Error({file, -1, 0, error, false});
    return 1;
  }
  DSIO* stream = copy.Stream();
  int64_t w = stream->Write(original.data(), original.size());
  if (IoFailed(w)) {
    r.Error({file, -1, IoStatus(w), "cannot copy", false});
    return 1;
  }
  stream->Seek(0, 0);
  auto bar = MakeProgress(o, file);
  uint32_t s = 0;
  if (op == "insert") {
    std::vector<std::unique_ptr<Source>> sources;
    std::vector<Page*> pages;
    for (size_t i = 2; i < rest.size(); ++i) {
      auto src = std::make_unique<Source>();
      Problem pr;
      if (!src->Open(plugin, rest[i], "", o.limits, &pr)) {
        r.Error(pr);
        return pr.usage ? 2 : 1;
      }
      std::vector<uint32_t> all;
      for (uint32_t k = 0; k < src->PageCount(); ++k) all.push_back(k);
      std::vector<Problem> problems;
      if (!src->Decode(all, true, nullptr, &problems)) {
        for (const Problem& p : problems) r.Error(p);
        return 1;
      }
      for (uint32_t k : all) pages.push_back(&src->GetPage(k));
      sources.push_back(std::move(src));
    }
    std::vector<std::string> notes, warnings;
    bool single = false;
    Problem wp;
    ProgressBar* progress = bar.get();
    FinishWrite finish = [&](void* ctx, PageInfo** infos, RowSource* srcs, void** ctxs,
                             uint32_t count) {
      DCallback silent;
      return dcx->t.InsertPages(ctx, n1, stream, infos, srcs, ctxs, int32_t(count),
                                progress ? progress : &silent);
    };
    WriteOptions wo;
    wo.verbose = o.verbose;
    if (!WritePages(*dcx, pages, wo, stream, progress, &notes, &warnings, &single, &wp, &finish)) {
      wp.file = file;
      r.Error(wp);
      return 1;
    }
    for (const std::string& n : notes) r.Note(file, n);
  } else {
    void* ctx = nullptr;
    s = dcx->t.CreateContext(0, &ctx);
    if (StatusFailed(s) || !ctx) {
      r.Error({file, -1, StatusFailed(s) ? s : FMT_E_OUTOFMEMORY, "", false});
      return 1;
    }
    if (op == "delete")
      s = dcx->t.DeletePages(ctx, n1, n2, stream, bar.get());
    else
      s = dcx->t.MovePages(ctx, n1, n2, n3, stream);
    dcx->t.DestroyContext(ctx);
    if (StatusFailed(s)) {
      r.Error({file, -1, s, "the file is unchanged", false});
      return 1;
    }
    if (StatusIsWarning(s)) r.Warning(file, -1, s, "");
  }
  bar.reset();
  if (!copy.Commit(&error)) {
    r.Error({file, -1, 0, error, false});
    return 1;
  }
  return ExitCode(o, r);
}

}  // namespace rsimg
