#include "rsformats/hostkit/edit.h"
namespace rskit {
bool CanEdit(const FormatEntry&, EditRequest::Op) { return false; }
bool EditPages(const FormatEntry&, const std::string&, const EditRequest&, DCallback*,
               std::vector<std::string>*, uint32_t*, Problem*) {
  return false;
}
}  // namespace rskit
