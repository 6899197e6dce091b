/*
 * Inserts, deletes or moves pages of an existing file by running the format's own edit function on
 * a copy, so that a failed edit leaves the file as it was. EditPages checks the format with
 * CanEdit, reads the whole file into memory, writes the bytes to an output that replaces the path
 * on Commit, and runs the operation on that stream. Inserting goes through the normal page writing
 * path with its last step swapped, while deleting and moving use a context created just for the
 * call. Commit comes last and is reached only when every earlier step has succeeded.
 */
#include "rsformats/hostkit/edit.h"

#include <cerrno>
#include <cstring>

#include "rsformats/hostkit/outfile.h"

namespace rskit {

namespace {

const char* SlotName(EditRequest::Op op) {
  switch (op) {
    case EditRequest::kInsert:
      return "InsertPages";
    case EditRequest::kDelete:
      return "DeletePages";
    case EditRequest::kMove:
      return "MovePages";
  }
  return "?";
}

// The whole file as it is before the edit.
bool ReadOriginal(const std::string& path, std::vector<uint8_t>* data, Problem* problem) {
  DFileStream in;
  if (in.Open(path.c_str(), DFileStream::kRead) != 0) {
    *problem = {path, -1, IO_E_OPEN, std::strerror(errno), false};
    return false;
  }
  int64_t size = in.GetDataSize();
  // A failed size is a status code, not a length, so it must not reach resize.
  data->resize(IoFailed(size) ? 0 : size_t(size));
  // An empty file is not an error here: no read is tried and the data stays empty.
  if (IoFailed(size) || (size > 0 && IoFailed(in.Read(data->data(), data->size())))) {
    *problem = {path, -1, IO_E_READ, "cannot read", false};
    return false;
  }
  return true;
}

// Opens the copy that replaces path on Commit, holding the original bytes,
// positioned at its start for the slot.
bool OpenCopy(const std::string& path, const std::vector<uint8_t>& original, OutputFile* copy,
              Problem* problem) {
  std::string error;
  if (!copy->Open(path, false, &error)) {
    *problem = {path, -1, 0, error, false};
    return false;
  }
  DSIO* stream = copy->Stream();
  int64_t w = stream->Write(original.data(), original.size());
  if (IoFailed(w)) {
    *problem = {path, -1, IoStatus(w), "cannot copy", false};
    return false;
  }
  // Writing the bytes has moved the position past them.
  stream->Seek(SEEK_FROM_START, 0);
  return true;
}

// The new pages go through WritePages (save defaults, PrepareWrite, the
// conversions it asks for), with InsertPages in place of WritePage.
bool Insert(const FormatEntry& format, DSIO* stream, const EditRequest& request,
            DCallback* progress, std::vector<std::string>* notes, uint32_t* slotStatus,
            Problem* problem) {
  // The lambda holds references to this function's parameters and WritePages gets its address, so
  // it may be called only while WritePages runs. It also leaves the raw status in slotStatus,
  // because a warning status would otherwise be lost behind the bool result.
  FinishWrite finish = [&](void* ctx, PageInfo** infos, RowSource* sources, void** contexts,
                           uint32_t count) {
    // Stands in when the caller gave no progress, so InsertPages gets a callback in either case.
    DCallback silent;
    *slotStatus = format.t.InsertPages(ctx, request.first, stream, infos, sources, contexts,
                                       int32_t(count), progress ? progress : &silent);
    return *slotStatus;
  };
  std::vector<std::string> warnings;
  bool single = false;
  return WritePages(format, request.pages, request.options, stream, progress, notes, &warnings,
                    &single, problem, &finish);
}

// DeletePages or MovePages on a context of their own.
bool DeleteOrMove(const FormatEntry& format, const std::string& path, DSIO* stream,
                  const EditRequest& request, DCallback* progress, uint32_t* slotStatus,
                  Problem* problem) {
  void* ctx = nullptr;
  uint32_t s = format.t.CreateContext(0, &ctx);
  // A success status with a null context is treated as out of memory, so the calls below always
  // have a context to work on.
  if (StatusFailed(s) || !ctx) {
    *problem = {path, -1, StatusFailed(s) ? s : FMT_E_OUTOFMEMORY, "", false};
    return false;
  }
  if (request.op == EditRequest::kDelete)
    s = format.t.DeletePages(ctx, request.first, request.count, stream, progress);
  else
    s = format.t.MovePages(ctx, request.first, request.count, request.dest, stream);
  // Destroyed before the status is looked at, so the failure return does not leak the context.
  format.t.DestroyContext(ctx);
  *slotStatus = s;
  // The message holds because the slot worked on the copy, and EditPages returns before Commit.
  if (StatusFailed(s)) {
    *problem = {path, -1, s, "the file is unchanged", false};
    return false;
  }
  return true;
}

}  // namespace

// The slots all work on a context, so a format without one can edit nothing. Inserting needs
// PrepareWrite too, because the new pages pass through WritePages on their way to InsertPages.
bool CanEdit(const FormatEntry& format, EditRequest::Op op) {
  if (!format.HasContext()) return false;
  switch (op) {
    case EditRequest::kInsert:
      return format.t.InsertPages && format.t.PrepareWrite;
    case EditRequest::kDelete:
      return format.t.DeletePages != nullptr;
    case EditRequest::kMove:
      return format.t.MovePages != nullptr;
  }
  return false;
}

bool EditPages(const FormatEntry& format, const std::string& path, const EditRequest& request,
               DCallback* progress, std::vector<std::string>* notes, uint32_t* warning,
               Problem* problem) {
  if (warning) *warning = 0;
  if (!CanEdit(format, request.op)) {
    *problem = {path, -1, 0,
                std::string("the format table has no such slot (") + SlotName(request.op) + ")",
                false};
    return false;
  }
  std::vector<uint8_t> original;
  OutputFile copy;
  if (!ReadOriginal(path, &original, problem) || !OpenCopy(path, original, &copy, problem))
    return false;
  // Swapping with a temporary gives the memory back at once; clear() would keep the capacity
  // allocated during the edit.
  std::vector<uint8_t>().swap(original);  // the copy holds the bytes now
  uint32_t slotStatus = 0;
  if (request.op == EditRequest::kInsert) {
    // Notes are handed on only once the pages are written, as a failed
    // write gives none.
    std::vector<std::string> writeNotes;
    if (!Insert(format, copy.Stream(), request, progress, &writeNotes, &slotStatus, problem)) {
      // The writing code knows only a stream, so the path is filled in here.
      problem->file = path;
      return false;
    }
    if (notes) notes->insert(notes->end(), writeNotes.begin(), writeNotes.end());
  } else if (!DeleteOrMove(format, path, copy.Stream(), request, progress, &slotStatus, problem)) {
    return false;
  }
  // Set before Commit, so the value counts only when the function returns true.
  if (warning && StatusIsWarning(slotStatus)) *warning = slotStatus;
  std::string error;
  if (!copy.Commit(&error)) {
    *problem = {path, -1, 0, error, false};
    return false;
  }
  return true;
}

}  // namespace rskit
