// Editing multipage files in place through a format's page-editing slots.
#ifndef RSKIT_EDIT_H
#define RSKIT_EDIT_H

#include <cstdint>
#include <string>
#include <vector>

#include "rsformats/hostkit/document.h"

#pragma GCC visibility push(default)
namespace rskit {

// An edit of a multipage file in place: pages inserted at a position, a run
// of pages deleted, or a run moved. The edit runs on a copy that replaces the
// file only when it succeeded (OutputFile), so a failed edit leaves it as it was.
struct EditRequest {
  enum Op { kInsert, kDelete, kMove } op = kInsert;
  int32_t first = 0;         // insert: position; delete/move: first page
  int32_t count = 0;         // delete/move: pages
  int32_t dest = 0;          // move: destination
  std::vector<Page*> pages;  // insert: decoded pages to insert
  WriteOptions options;      // insert: save parameters (as WritePages)
};
// True when the format's table has the slots this edit needs.
bool CanEdit(const FormatEntry& format, EditRequest::Op op);
// Edits path in the given format. *warning receives a warning status of the
// slot (0 when none); notes as WritePages gives them. False with *problem
// (file set to path) when anything failed.
bool EditPages(const FormatEntry& format, const std::string& path, const EditRequest& request,
               DCallback* progress, std::vector<std::string>* notes, uint32_t* warning,
               Problem* problem);

}  // namespace rskit
#pragma GCC visibility pop

#endif  // RSKIT_EDIT_H
