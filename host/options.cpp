// The common options and the help texts.
#include "options.h"

#include <algorithm>

#include "report.h"

namespace rsimg {

// Runs over all words once and fills options as it goes, so on failure the options before the
// wrong one are already set. Words it does not know are no error here; the command that gets them
// decides.
bool ParseOptions(const std::vector<std::string>& args, Options* options, bool* version, int* rc) {
  Options& o = *options;
  *version = false;
  // An index rather than a range loop, because value() has to step over the word it takes.
  for (size_t i = 0; i < args.size(); ++i) {
    // A reference into args, which is not changed, so it still names the option after value() has
    // moved i; the error texts below rely on that.
    const std::string& a = args[i];
    // Takes the next word whatever it looks like: in "--plugin --json" the path becomes --json and
    // JSON output stays off. At the end of args it returns false and leaves both i and *out alone.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    // Has a value only after ParseCount succeeded. The || chain below keeps that order, so n is
    // not compared with 0 before it is set.
    uint64_t n;
    if (a == "--plugin") {
      if (!value(&o.plugin)) {
        *rc = Usage(o, "--plugin needs a path");
        return false;
      }
    } else if (a == "--json")
      o.json = true;
    else if (a == "-q" || a == "--quiet")
      o.quiet = true;
    else if (a == "-v" || a == "--verbose")
      o.verbose = true;
    else if (a == "--strict")
      o.strict = true;
    else if (a == "--progress")
      o.progress = true;
    else if (a == "-h" || a == "--help")
      o.help = true;
    else if (a == "--version")
      *version = true;
    else if (a == "--max-pixels" || a == "--max-pages" || a == "--max-total-pixels") {
      // Zero is refused like a malformed number, so a limit cannot be switched off by setting it
      // to 0.
      if (!value(&v) || !ParseCount(v, &n) || n == 0) {
        *rc = Usage(o, a + " needs a positive number");
        return false;
      }
      // The page limit is held in 32 bits, so a larger count is clamped before the cast. Without
      // that, 4294967296 would wrap to 0, whereas now it becomes 4294967295.
      if (a == "--max-pixels")
        o.limits.maxPixels = n;
      else if (a == "--max-total-pixels")
        o.limits.maxTotalPixels = n;
      else
        o.limits.maxPages = uint32_t(std::min<uint64_t>(n, 0xFFFFFFFFu));
    } else {
      // Options of a single command, such as --page, land here together with their values and in
      // their original order. A word that matches a common option is taken above even where a
      // command would have read it as a value.
      o.rest.push_back(a);
    }
  }
  return true;
}

// Writes *out only on success, so a caller must look at the result before it uses the number.
bool ParseCount(const std::string& s, uint64_t* out) {
  // The limit of 19 digits replaces an overflow test: the largest such number,
  // 9999999999999999999, is below 2^64 = 18446744073709551616, while 20 digits could exceed it.
  // Leading zeros count as digits too.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    // Signs, spaces, decimal points and suffixes are all refused, so "-1", " 5" and "10k" fail.
    if (c < '0' || c > '9') return false;
    // Each digit shifts the earlier ones up by a decimal place: "42" gives 4, then 4 * 10 + 2.
    v = v * 10 + uint64_t(c - '0');
  }
  *out = v;
  return true;
}

// ---------------------------------------------------------------------------
// Help texts.

const char* const kMainHelp =
    "usage: rsimg [OPTIONS] COMMAND ...\n"
    "commands:\n"
    "  formats [--json]                         the formats and what each can do\n"
    "  info FILE... [--json]                    a line a page; -v: every property (header only)\n"
    "  check FILE... [--json]                   decode every page, report statuses\n"
    "  decode FILE -o OUT [--page N] [--no-gamma]  OUT.pam, .ppm, .png, ...\n"
    "  convert IN OUT [--from FMT] [--to FMT] [--page N | --all-pages] [-p ID=VALUE]...\n"
    "          [--quality N] [-c LEVEL] [--strip] [--no-clobber] [--no-gamma]\n"
    "  convert IN... OUT [--page N] [-p ID=VALUE]...  several inputs into one multipage file\n"
    "  convert IN... -o DIR --to FMT [-j N]     batch conversion\n"
    "  params FMT [--page] [--json]             save (or page) parameter tables\n"
    "  dcx insert FILE POS IN... | dcx delete FILE FIRST COUNT | dcx move FILE FIRST COUNT DEST\n"
    "  --version [--json]\n"
    "options: --plugin PATH, --json, -q, -v, --strict, --progress, --max-pixels N (per page,\n"
    "  default 268435456), --max-total-pixels N (pages held at once, default 268435456),\n"
    "  --max-pages N (default 10000), --help (also after a command)\n"
    "exit status: 0 success, 1 failure, 2 usage error, 3 a warning with --strict\n";

// Compares the exact command name and returns a string literal, which lives as long as the program
// and must not be freed.
const char* HelpFor(const std::string& cmd) {
  if (cmd == "formats")
    return "usage: rsimg formats [--json]\n"
           "Lists every format of the plug-in: id, extensions, description, MIME type and\n"
           "whether it can be read, written, holds several pages, or be edited in place.\n";
  // The order of fields described here is the one PrintPageLine prints, and the -v part follows
  // PrintPageText, so a change to either needs this text changed too.
  if (cmd == "info")
    return "usage: rsimg [-v] info FILE... [--json] [--from FMT]\n"
           "One line a page: FILE (FILE[N] for a page of several) FORMAT WxH BITS-bit\n"
           "COLOURTYPE PAGES SIZE. With -v the detected format and match level, the page\n"
           "count and per page the layout, size, bit count, colours, frame delay, key and\n"
           "transparent colour and every property with its label and value labels.\n"
           "Reads headers only.\n";
  if (cmd == "check")
    return "usage: rsimg check FILE... [--json] [--from FMT] [--no-gamma]\n"
           "Decodes every page and reports its status and the image operations the reader\n"
           "returned. Exit status: 0 when every page decoded cleanly, 1 when a page\n"
           "failed or the reader warned (a file cut short, damaged data it recovered\n"
           "from), 2 for a usage error; with --strict a warning alone gives 3.\n";
  if (cmd == "decode")
    return "usage: rsimg decode FILE -o OUT.pam [--page N] [--no-gamma] [--from FMT] [--to FMT]\n"
           "Writes one page after the reader's operations, in the format OUT's extension\n"
           "(or --to) names: PAM (maxval 255), PPM, PGM, PBM or any format rsimg writes;\n"
           "PAM for standard output and a name without an extension. An extension of no\n"
           "format rsimg writes is refused.\n";
  // This text contains a literal %d, so it has to be printed as data and not passed as a printf
  // format, where it would be read as a conversion.
  if (cmd == "convert")
    return "usage: rsimg convert IN OUT [--from FMT] [--to FMT] [--page N | --all-pages]\n"
           "                    [-p ID=VALUE]... [--quality N] [-c LEVEL] [--strip]\n"
           "                    [--no-clobber] [--no-gamma] [--no-auto-orient]\n"
           "       rsimg convert IN... OUT [--page N] [--delay N] [-p ID=VALUE]...\n"
           "       rsimg convert IN... -o DIR --to FMT [-j N]\n"
           "The target is --to or OUT's extension: a format id, PAM, or a common name in\n"
           "any case (jpg, jpe, jp2, j2k/jpc for a bare JPEG 2000 codestream, pnm for PPM,\n"
           "jbg, jb2, ...). -p sets a save parameter by its id (see rsimg params FMT); the\n"
           "others take their defaults, but PNG is filtered adaptively (-p FILT to choose).\n"
           "--quality N (1-100) sets JPEG, JNG and JPEG 2000 quality (JQLT); -c LEVEL\n"
           "(0-9) the zlib level of PNG and of JNG's alpha (CLEV); a target without the\n"
           "setting refuses them. -p for the same parameter wins over them.\n"
           "A page whose Exif orientation says it was taken turned is turned upright\n"
           "(its Exif data then says so) unless --no-auto-orient.\n"
           "Texts and resolution carry over unless --strip (a resolution the target cannot\n"
           "store is clamped, with a warning). --all-pages to a single-page\n"
           "format needs %d in OUT. '-' is standard input or output (output needs --to).\n"
           "A file of several pages keeps them all in a target that holds several (GIF,\n"
           "DCX, JBIG2: an animation stays one), else its first page, with a line saying\n"
           "so. Several inputs and one OUT make one multipage file of every page of each\n"
           "input in order (page N of each with --page). --delay N sets every frame's time\n"
           "in hundredths of a second.\n"
           "--json prints a report of what was written: inputs, output, format, pages,\n"
           "width and height (of the first page), bytes, each file and the warnings (on\n"
           "standard error when the image goes to standard output; a batch gives one\n"
           "record an input under \"files\").\n";
  // These are the words CmdParams accepts: its loop takes one format and --page, while --json has
  // already been removed by ParseOptions.
  if (cmd == "params")
    return "usage: rsimg params FMT [--page] [--json]\n"
           "The save parameters of a format (--page: the properties its pages report).\n";
  if (cmd == "dcx")
    return "usage: rsimg dcx insert FILE POS IN...\n"
           "       rsimg dcx delete FILE FIRST COUNT\n"
           "       rsimg dcx move FILE FIRST COUNT DEST\n"
           "Edits a DCX file; the file is replaced only when the edit succeeded.\n";
  // An empty name ends up here as well, so the result is never null.
  return kMainHelp;
}

}  // namespace rsimg
