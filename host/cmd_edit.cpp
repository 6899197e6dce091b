// rsimg dcx: pages inserted into, deleted from or moved within a DCX file.
#include <climits>
#include <cstdlib>
#include <memory>

#include "commands.h"
#include "rsformats/hostkit/edit.h"

namespace rsimg {
using namespace rskit;

namespace {

// Decodes every page of the files to insert, in order, into *pages (held by
// *sources). False with *rc after telling why a file cannot be opened or
// decoded.
bool DecodeInsertions(const Options& o, const Plugin& plugin, const std::vector<std::string>& files,
                      Reporter& r, std::vector<std::unique_ptr<Source>>* sources,
                      std::vector<Page*>* pages, int* rc) {
  for (const std::string& file : files) {
    auto src = std::make_unique<Source>();
    Problem pr;
    // A Problem flagged as usage gives exit code 2, any other open failure 1. The first file that
    // fails ends the loop, so later files are never opened.
    if (!src->Open(plugin, file, "", o.limits, &pr)) {
      r.Error(pr);
      *rc = pr.usage ? 2 : 1;
      return false;
    }
    std::vector<uint32_t> all;
    for (uint32_t k = 0; k < src->PageCount(); ++k) all.push_back(k);
    std::vector<Problem> problems;
    // Every problem of the file is reported, not just the first, and one failing file abandons the
    // whole insertion. That happens before EditPages runs.
    if (!src->Decode(all, true, nullptr, &problems)) {
      for (const Problem& p : problems) r.Error(p);
      *rc = 1;
      return false;
    }
    // The pointers stay valid after the move below: only the unique_ptr changes hands, while the
    // Source keeps its heap address even when the vector grows.
    for (uint32_t k : all) pages->push_back(&src->GetPage(k));
    sources->push_back(std::move(src));
  }
  return true;
}

}  // namespace

int CmdDcx(const Options& o, const std::vector<std::string>& args) {
  if (args.empty()) return Usage(o, "dcx: insert, delete or move?");
  const std::string& op = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  auto number = [](const std::string& s, int32_t* out) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "12x" leaves end at the x and is
    // refused. Negative numbers pass, and *out is untouched on failure.
    if (s.empty() || *end || v < INT32_MIN || v > INT32_MAX) return false;
    *out = int32_t(v);
    return true;
  };
  EditRequest request;
  // Each branch that carries on sets this; the last one returns, so it is never read unset.
  const char* slot;
  if (op == "insert") {
    // The size test comes first because it guards rest[1]. Three is the minimum: the file, the
    // position and one input.
    if (rest.size() < 3 || !number(rest[1], &request.first))
      return Usage(o, "dcx insert FILE POS IN...");
    request.op = EditRequest::kInsert;
    slot = "InsertPages";
  } else if (op == "delete") {
    if (rest.size() != 3 || !number(rest[1], &request.first) || !number(rest[2], &request.count))
      return Usage(o, "dcx delete FILE FIRST COUNT");
    request.op = EditRequest::kDelete;
    slot = "DeletePages";
  } else if (op == "move") {
    if (rest.size() != 4 || !number(rest[1], &request.first) || !number(rest[2], &request.count) ||
        !number(rest[3], &request.dest))
      return Usage(o, "dcx move FILE FIRST COUNT DEST");
    request.op = EditRequest::kMove;
    slot = "MovePages";
  } else {
    return Usage(o, "dcx: unknown operation " + op + " (insert, delete, move)");
  }
  Plugin plugin;
  if (!LoadPlugin(o, &plugin)) return 1;
  Reporter r(o, false);
  const FormatEntry* dcx = plugin.FindById("DCX");
  // Checked before the inputs are decoded, so an unsupported operation costs no decoding.
  if (!dcx || !CanEdit(*dcx, request.op)) {
    r.Error({"DCX", -1, 0, std::string("the format table has no such slot (") + slot + ")", false});
    return 1;
  }
  const std::string& file = rest[0];
  // Declared outside the block below because request.pages points into these sources, which must
  // live until EditPages returns.
  std::vector<std::unique_ptr<Source>> sources;
  if (request.op == EditRequest::kInsert) {
    int rc = 1;
    std::vector<std::string> inputs(rest.begin() + 2, rest.end());
    if (!DecodeInsertions(o, plugin, inputs, r, &sources, &request.pages, &rc)) return rc;
    request.options.verbose = o.verbose;
  }
  auto bar = MakeProgress(o, file);
  std::vector<std::string> notes;
  uint32_t warning = 0;
  Problem problem;
  bool edited = EditPages(*dcx, file, request, bar.get(), &notes, &warning, &problem);
  // The progress bar is destroyed before the messages are reported.
  bar.reset();
  // Notes and the warning are reported even when the edit failed, ahead of the error itself.
  for (const std::string& n : notes) r.Note(file, n);
  if (warning) r.Warning(file, -1, warning, "");
  if (!edited) {
    r.Error(problem);
    return 1;
  }
  return ExitCode(o, r);
}

}  // namespace rsimg
