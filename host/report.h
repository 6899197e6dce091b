// What rsimg tells: error, warning and note lines on stderr (text or JSON),
// usage errors, the JSON text they are written in, and the exit status.
#ifndef RSIMG_REPORT_H
#define RSIMG_REPORT_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "options.h"
#include "rsformats/hostkit/document.h"

namespace rsimg {

// A JSON string. File names and texts are bytes; a byte that does not start
// well-formed UTF-8 becomes U+FFFD, so the output is always valid JSON.
std::string Q(const std::string& s);
// A finite number, or null.
std::string JsonNumber(double d);
// A status or colour as 0x%08X.
std::string Hex(uint32_t v);

// Messages of one job (a batch conversion buffers them until it ends).
class Reporter {
 public:
  Reporter(const Options& o, bool buffered) : o_(o), buffered_(buffered) {}
  ~Reporter() { Flush(); }
  void Error(const rskit::Problem& p);
  void Warning(const std::string& file, int64_t page, uint32_t status, const std::string& msg);
  // For a bare status without a registered text: ": " and its description.
  static std::string Hint(uint32_t status);
  void Note(const std::string& file, const std::string& msg);
  // A line the user should see without -v (not a warning: the exit status
  // stays as it is); silent under -q and --json.
  void Tell(const std::string& file, const std::string& msg);
  void Flush();
  bool failed() const { return failed_; }
  bool warned() const { return warned_; }
  // Every warning told (also under -q), as JSON objects, for reports.
  const std::vector<std::string>& WarningsJson() const { return warningsJson_; }
  static std::mutex& Mutex();

 private:
  void Emit(const std::string& s);
  const Options& o_;
  bool buffered_;
  bool failed_ = false, warned_ = false;
  std::string buffer_;
  std::vector<std::string> warningsJson_;
};

// 1 after an error, 3 after a warning under --strict, else 0.
int ExitCode(const Options& o, const Reporter& r);

// Tells a usage error; returns its exit status, 2.
int Usage(const Options& o, const std::string& message);

}  // namespace rsimg

#endif  // RSIMG_REPORT_H
