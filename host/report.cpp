// Error, warning and note lines, JSON text, exit statuses.
#include "report.h"

#include <cmath>
#include <cstdio>

namespace rsimg {
using namespace rskit;

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (no overlong forms,
// surrogates or values above U+10FFFF), 0 when the bytes there are not one.
size_t Utf8Length(const std::string& s, size_t i) {
  // A read past the end gives 0, which is below every lower bound for a second byte and fails the
  // continuation test, so a sequence cut short by the end of the string comes out as length 0.
  auto byte = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = byte(i);
  // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a character: they are continuation bytes,
  // leads of overlong two-byte forms, or leads of values above U+10FFFF.
  size_t n = c < 0x80                 ? 1
             : c >= 0xC2 && c <= 0xDF ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 0;
  if (n <= 1) return n;
  // The second byte's range excludes overlong forms, surrogates and values
  // above U+10FFFF.
  unsigned lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  unsigned hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  // For example ED A0 80 would be the surrogate U+D800; with c == 0xED the upper bound is 0x9F, so
  // 0xA0 is refused here.
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

// Walks the string one character at a time: Utf8Length decides whether the bytes are replaced,
// copied whole or, for a single ASCII byte, escaped where JSON demands it. The result includes the
// surrounding quotes, so callers put it straight into a record.
std::string Q(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

std::string JsonNumber(double d) {
  // JSON has no way to write NaN or infinity.
  if (!std::isfinite(d)) return "null";
  char buf[40];
  // Seventeen significant digits are enough to read back the same double; 0.1 is therefore written
  // as 0.10000000000000001.
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// Sets the flag ExitCode looks at, then builds one complete line and hands it to Emit in a single
// call, so lines of parallel jobs cannot mix inside it. A negative page means the problem belongs
// to no page, and a zero status means there is none to name.
void Reporter::Error(const Problem& p) {
  failed_ = true;
  if (o_.json) {
    std::string s = "{\"schema\":1,\"error\":{\"file\":" + Q(p.file);
    if (p.page >= 0) s += ",\"page\":" + std::to_string(p.page);
    if (p.status) {
      s += ",\"status\":" + Q(StatusName(p.status)) + ",\"code\":" + Q(Hex(p.status));
      std::string t = RegisteredText(p.status);
      if (!t.empty()) s += ",\"text\":" + Q(t);
    }
    if (!p.message.empty()) s += ",\"message\":" + Q(p.message);
    Emit(s + "}}\n");
    return;
  }
  std::string s = "rsimg: error: ";
  if (!p.file.empty()) s += p.file + ": ";
  if (p.page >= 0) s += "page " + std::to_string(p.page) + ": ";
  if (p.status) s += StatusText(p.status);
  if (p.status && !p.message.empty()) s += ": ";
  // With a message, the separator was added just above; without one, Hint brings its own ": " or
  // is empty, so the line never ends in a dangling colon.
  Emit(s + (p.message.empty() ? Hint(p.status) : p.message) + "\n");
}

void Reporter::Warning(const std::string& file, int64_t page, uint32_t status,
                       const std::string& msg) {
  warned_ = true;
  std::string record = "{\"file\":" + Q(file);
  if (page >= 0) record += ",\"page\":" + std::to_string(page);
  if (status) record += ",\"status\":" + Q(StatusName(status)) + ",\"code\":" + Q(Hex(status));
  if (!msg.empty()) record += ",\"message\":" + Q(msg);
  record += "}";
  // Stored before the quiet test, as -q silences the line but must not remove the warning from
  // WarningsJson or from the exit status.
  warningsJson_.push_back(record);
  if (o_.quiet) return;
  if (o_.json) {
    Emit("{\"schema\":1,\"warning\":" + record + "}\n");
    return;
  }
  std::string s = "rsimg: warning: ";
  if (!file.empty()) s += file + ": ";
  if (page >= 0) s += "page " + std::to_string(page) + ": ";
  if (status) s += StatusText(status) + (msg.empty() ? "" : ": ");
  Emit(s + (msg.empty() ? Hint(status) : msg) + "\n");
}

// StatusHint's result is dereferenced to test for an empty text, so it has to return a valid
// pointer for a nonzero status without registered text.
std::string Reporter::Hint(uint32_t status) {
  if (!status || !RegisteredText(status).empty() || !*StatusHint(status)) return "";
  return std::string(": ") + StatusHint(status);
}

void Reporter::Note(const std::string& file, const std::string& msg) {
  if (!o_.verbose || o_.json) return;
  Emit("rsimg: " + (file.empty() ? "" : file + ": ") + msg + "\n");
}

void Reporter::Tell(const std::string& file, const std::string& msg) {
  if (o_.quiet || o_.json) return;
  Emit("rsimg: " + (file.empty() ? "" : file + ": ") + msg + "\n");
}

void Reporter::Flush() {
  if (buffer_.empty()) return;
  // The lock guards stderr, not buffer_, which belongs to this Reporter alone. Writing the whole
  // buffer under one lock keeps a job's lines together.
  std::lock_guard<std::mutex> lock(Mutex());
  std::fputs(buffer_.c_str(), stderr);
  buffer_.clear();
}

// One mutex is shared by all Reporters and is created, thread-safely, on first use. It is not
// recursive: code holding it must not call Flush or an unbuffered Reporter's message methods, or
// it would block itself.
std::mutex& Reporter::Mutex() {
  static std::mutex m;
  return m;
}

void Reporter::Emit(const std::string& s) {
  if (buffered_) {
    buffer_ += s;
  } else {
    std::lock_guard<std::mutex> lock(Mutex());
    std::fputs(s.c_str(), stderr);
  }
}

// An error outranks a warning: a job with both returns 1 even under --strict.
int ExitCode(const Options& o, const Reporter& r) {
  if (r.failed()) return 1;
  if (r.warned() && o.strict) return 3;
  return 0;
}

int Usage(const Options& o, const std::string& message) {
  if (o.json) {
    std::fprintf(stderr, "{\"schema\":1,\"error\":{\"usage\":true,\"message\":%s}}\n",
                 Q(message).c_str());
  } else {
    std::fprintf(stderr, "rsimg: error: %s (see rsimg --help)\n", message.c_str());
  }
  return 2;
}

}  // namespace rsimg
