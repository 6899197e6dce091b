/*
 * Drives the image plug-in the way a host would: the library is loaded once, a format's descriptor
 * and handler table are fetched from it, and pages are described, given a frame buffer and read
 * through those slots. ReadAll keeps one context and one memory stream for the whole sequence,
 * while the two sweeps hand the bytes to DriveRead and look at its statuses or at the host
 * allocator's counters. The remaining helpers find or make input and run outside programs, with
 * Run, HaveTool and TempDir written separately for Windows and for POSIX.
 */
#include "plugin.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/library.h"

namespace rstest {

std::string PluginPath() {
#ifdef _WIN32
  // Beside the test executable, where the build puts every DLL (the
  // plug-in's imports are found there too).
  static const std::string path = rsplatform::DirectoryOf(rsplatform::ModulePathOf(
                                      reinterpret_cast<const void*>(&PluginPath))) +
                                  "\\rsformats.dll";
  return path;
#else
  return RS_PLUGIN_PATH;
#endif
}

std::string BesideTests(const std::string& name, const std::string& buildPath) {
#ifdef _WIN32
  (void)buildPath;
  static const std::string dir = rsplatform::DirectoryOf(
      rsplatform::ModulePathOf(reinterpret_cast<const void*>(&BesideTests)));
  // A dot anywhere in the name counts as an extension: "tool" becomes "tool.exe", while
  // "helper.dll" stays as it is.
  return dir + "\\" + name + (name.find('.') == std::string::npos ? ".exe" : "");
#else
  (void)name;
  return buildPath;
#endif
}

const Plugin& LoadPlugin() {
  // The initialiser of a local static runs once, even when threads call together, so all callers
  // share one handle. A failed load, a missing entry point or a nonzero status aborts the process,
  // which is why callers don't check the result.
  static Plugin p = [] {
    Plugin q;
    const std::string path = PluginPath();
    q.handle = rsplatform::OpenLibrary(path.c_str());
    if (!q.handle) {
      std::fprintf(stderr, "loading %s: %s\n", path.c_str(), rsplatform::LibraryError().c_str());
      std::abort();
    }
    q.getDllInfo =
        reinterpret_cast<GetDllInfoFn>(rsplatform::LibrarySymbol(q.handle, "fmt_GetDllInfo"));
    if (!q.getDllInfo) std::abort();
    q.info.size = sizeof(q.info);
    if (q.getDllInfo(&q.info) != 0) std::abort();
    return q;
  }();
  return p;
}

Format GetFormat(uint32_t index) {
  Format f;
  // Zeroing first leaves any slot the plug-in doesn't fill as null, and ReadAll's tests of
  // OpenRead, ReadPages and ReadPage rely on that. The sizes must come after it, or they would be
  // wiped.
  std::memset(&f, 0, sizeof(f));
  f.d.size = sizeof(f.d);
  f.t.size = sizeof(f.t);
  LoadPlugin().info.getFormat(index, &f.d, &f.t, 0);
  return f;
}

TestPage::TestPage() {
  std::memset(&info, 0, sizeof(info));
  std::memset(&props, 0, sizeof(props));
  std::memset(&ops, 0, sizeof(ops));
  // info now points into this same object, so the pointer holds only while the page stays at its
  // address; ReadAll therefore keeps pages on the heap and stores pointers to them.
  info.props = &props;
}

TestPage::~TestPage() {
  ClearPropertyList(&props);
  ClearImageOpList(&ops);
}

bool TestPage::Allocate() {
  uint32_t bits = LayoutBitsPerPixel(info.layout);
  if (!bits || info.header.biWidth <= 0 || info.header.biHeight <= 0) return false;
  // The product is taken in 64 bits so that it cannot wrap. The limit itself passes: 16384 x 16384
  // is exactly 2^28 pixels and is accepted, 16384 x 16385 is refused before any memory is asked
  // for.
  if (uint64_t(info.header.biWidth) * uint64_t(info.header.biHeight) > (uint64_t(1) << 28))
    return false;
  if (fb.Create(uint32_t(info.header.biWidth), uint32_t(info.header.biHeight), bits) != 0)
    return false;
  // Set only on success, since a null frameBuffer is how ReadAll recognises a page it must not
  // pass to ReadPage.
  info.frameBuffer = &fb;
  return true;
}

ReadResult::~ReadResult() {
  for (auto* p : pages) delete p;
}

void ReadAll(uint32_t formatIndex, const std::vector<uint8_t>& bytes, ReadResult* out) {
  Format f = GetFormat(formatIndex);
  ASSERT_NE(f.t.OpenRead, nullptr);
  DSizedMemoryBlock stream;
  ASSERT_EQ(stream.Assign(bytes.data(), bytes.size()), 0u);
  void* ctx = nullptr;
  ASSERT_FALSE(StatusFailed(f.t.CreateContext(0, &ctx)));
  ASSERT_NE(ctx, nullptr);
  out->openStatus = f.t.OpenRead(ctx, &stream, &out->pageCount);
  if (!StatusFailed(out->openStatus)) {
    // The page count is whatever OpenRead reported, so the cap of 1000 bounds the work; pageCount
    // itself keeps the reported number and can be larger than pages.size().
    for (uint32_t i = 0; i < out->pageCount && i < 1000; ++i) {
      auto* p = new TestPage;
      // Stored before the slot is called, so ReadResult's destructor frees the page whatever
      // GetPageInfo returns.
      out->pages.push_back(p);
      out->infoStatus.push_back(f.t.GetPageInfo(ctx, i, &stream, &p->info));
      if (!StatusFailed(out->infoStatus.back())) p->Allocate();
    }
    DCallback progress;
    // ReadPages wins when a format has both slots. It gets the whole list in one call, including
    // pages that have no frame buffer, and its single status is copied to each page.
    if (f.t.ReadPages) {
      std::vector<PageInfo*> targets;
      for (auto* p : out->pages) targets.push_back(&p->info);
      uint32_t s =
          f.t.ReadPages(ctx, uint32_t(targets.size()), &stream, targets.data(), nullptr, &progress);
      out->readStatus.assign(out->pages.size(), s);
    } else if (f.t.ReadPage) {
      for (uint32_t i = 0; i < out->pages.size(); ++i) {
        TestPage* p = out->pages[i];
        // A page without a frame buffer isn't read; its GetPageInfo status is entered instead, so
        // that readStatus[i] still belongs to pages[i].
        out->readStatus.push_back(p->info.frameBuffer
                                      ? f.t.ReadPage(ctx, i, &stream, &p->info, &p->ops, &progress)
                                      : out->infoStatus[i]);
      }
    }
  }
  f.t.DestroyContext(ctx);
}

std::vector<uint32_t> SweepTruncations(int formatIndex, const std::vector<uint8_t>& bytes,
                                       size_t step) {
  std::vector<uint32_t> statuses;
  DriveLimits limits;
  // The whole file is never among the cuts, and step must be at least 1 for the loop to advance.
  // Entry i of the result belongs to the cut at i * step: 10 bytes with step 3 are cut at 0, 3, 6
  // and 9.
  for (size_t cut = 0; cut < bytes.size(); cut += step) {
    DriveResult r = DriveRead(LoadPlugin().getDllInfo, formatIndex, bytes.data(), cut, limits);
    statuses.push_back(r.status);
    if (cut == 0) {
      EXPECT_EQ(r.pagesRead, 0u) << "an empty file delivered a page";
    }
  }
  return statuses;
}

void SweepAllocationFailures(int formatIndex, const std::vector<uint8_t>& bytes) {
  DriveLimits limits;
  for (uint64_t nth = 1; nth < 100000; ++nth) {
    int64_t liveBefore = MKLiveBlocks();
    uint64_t before = MKAllocCount();
    MKSetAllocFailure(nth, 0);
    DriveRead(LoadPlugin().getDllInfo, formatIndex, bytes.data(), bytes.size(), limits);
    // The injection is switched off before the checks, so that allocations made by the test itself
    // aren't hit.
    MKSetAllocFailure(0, 0);
    EXPECT_EQ(MKLiveBlocks(), liveBefore)
        << "blocks left behind with allocation " << nth << " failing";
    // With 40 allocations counted while nth is 41, 40 < 41 shows that the read ran to its end
    // without the failure, and larger values of nth would only repeat it.
    if (MKAllocCount() - before < nth) break;  // the failure was never reached
  }
}

std::string CorporaDir() {
  // A variable that is set but empty counts as unset. The error_code overloads turn a missing
  // directory into an empty string where the plain ones could throw.
  const char* env = std::getenv("RS_CORPORA");
  std::filesystem::path p =
      env && *env ? std::filesystem::path(env)
                  : std::filesystem::path(RS_SOURCE_DIR) / ".." / "shared" / "corpora";
  std::error_code ec;
  if (!std::filesystem::is_directory(p, ec)) return "";
  return std::filesystem::canonical(p, ec).string();
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, the same as an empty file.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

std::vector<uint8_t> PnmOfBands(uint32_t w, uint32_t h, uint32_t channels) {
  std::string head =
      (channels == 3 ? "P6\n" : "P5\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  size_t at = out.size();
  out.resize(at + size_t(w) * h * channels);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < channels; ++c)
        out[at++] = uint8_t((x / 24) * 9 + (y / 16) * 5 + c * 80);
  return out;
}

#ifdef _WIN32

// The command goes to the command interpreter (cmd.exe /c) as UTF-16, in
// one more pair of quotes, which cmd.exe takes off again (else it would take
// off the first and last quote of the command itself); the output is read in
// text mode, so lines end in a bare newline as elsewhere.
int Run(const std::string& command, std::string* out) {
  std::wstring wide = rsplatform::WidePath(("\"" + command + "\"").c_str());
  FILE* f = _wpopen(wide.c_str(), L"rt");
  if (!f) return -1;
  char buf[4096];
  size_t n;
  // The pipe is drained even when out is null, so that the program cannot block on a full pipe.
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
    if (out) out->append(buf, n);
  }
  return _pclose(f);
}

// A program on PATH under one of the executable extensions (PATHEXT). The
// Windows directory and its system32 are not searched: programs there share
// names with reference tools (convert.exe, find.exe) without being them.
bool HaveTool(const std::string& name) {
  namespace fs = std::filesystem;
  auto env = [](const wchar_t* var) {
    const wchar_t* v = _wgetenv(var);
    return std::wstring(v ? v : L"");
  };
  auto split = [](const std::wstring& list) {
    std::vector<std::wstring> parts;
    size_t at = 0;
    while (at <= list.size()) {
      size_t end = list.find(L';', at);
      // The last entry has no separator after it, so it ends at the list's end; empty entries are
      // dropped, and "a;;b" gives a and b.
      if (end == std::wstring::npos) end = list.size();
      if (end > at) parts.push_back(list.substr(at, end - at));
      at = end + 1;
    }
    return parts;
  };
  std::error_code ec;
  wchar_t windir[MAX_PATH] = {};
  UINT k = GetWindowsDirectoryW(windir, MAX_PATH);
  const fs::path system =
      k && k < MAX_PATH ? fs::weakly_canonical(fs::path(windir), ec) : fs::path();
  std::vector<std::wstring> exts = split(env(L"PATHEXT"));
  if (exts.empty()) exts = {L".COM", L".EXE", L".BAT", L".CMD"};
  const std::wstring wname = rsplatform::WidePath(name.c_str());
  for (const std::wstring& dir : split(env(L"PATH"))) {
    fs::path d = fs::weakly_canonical(fs::path(dir), ec);
    if (!system.empty()) {
      // Whole path components are compared, without regard to case, so C:\WINDOWS\system32 is
      // skipped but C:\WindowsTools is not.
      auto [s, p] = std::mismatch(system.begin(), system.end(), d.begin(), d.end(),
                                  [](const fs::path& a, const fs::path& b) {
                                    return lstrcmpiW(a.c_str(), b.c_str()) == 0;
                                  });
      if (s == system.end()) continue;  // inside the Windows directory
    }
    for (const std::wstring& ext : exts)
      if (fs::is_regular_file(d / (wname + ext), ec)) return true;
  }
  return false;
}

std::string TempDir() {
  // Never destroyed, so that the exit handler below can still read it.
  static const std::string* dir = [] {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    for (unsigned i = 0; i < 1000; ++i) {
      fs::path d = base / ("rstest-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(GetTickCount() + i));
      // False also when the directory already exists, in which case the next i gives another name.
      if (fs::create_directory(d, ec)) {
        std::atexit([] {
          std::error_code e;
          std::filesystem::remove_all(rsplatform::WidePath(TempDir().c_str()), e);
        });
        return new std::string(rsplatform::Utf8Path(d.c_str()));
      }
    }
    // This fallback is the shared temporary directory, so no removal is registered for it; the
    // exit handler belongs only to a directory created here.
    return new std::string(rsplatform::Utf8Path(base.c_str()));
  }();
  return *dir;
}

#else

int Run(const std::string& command, std::string* out) {
  FILE* f = popen(command.c_str(), "r");
  if (!f) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
    if (out) out->append(buf, n);
  }
  int st = pclose(f);
  // Only a normal exit has an exit code; a shell ended by a signal gives -1, the same as a failed
  // popen.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool HaveTool(const std::string& name) {
  return Run("command -v " + name + " >/dev/null 2>&1") == 0;
}

std::string TempDir() {
  // Never destroyed, so that the exit handler below can still read it.
  static const std::string* dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rstest-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    const char* d = mkdtemp(buf.data());
    if (!d) return new std::string(std::filesystem::temp_directory_path().string());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(TempDir(), ec);
    });
    return new std::string(d);
  }();
  return *dir;
}

#endif

}  // namespace rstest
