// Test support: loads the built plug-in (dlopen, LoadLibraryW) as a host does, and
// offers small helpers for driving its slots.
#ifndef RSFORMATS_TESTS_PLUGIN_H
#define RSFORMATS_TESTS_PLUGIN_H

#include <cstdint>
#include <string>
#include <vector>

#include "driver.h"
#include "host_runtime/hostlib40.h"
#include "properties/properties.h"
#include "rsformats/rsformats.h"

namespace rstest {

// The plug-in, loaded once per test binary.
struct Plugin {
  void* handle = nullptr;
  GetDllInfoFn getDllInfo = nullptr;
  FmtDllInfo info = {};
};
const Plugin& LoadPlugin();
// The plug-in's file: the build's (RS_PLUGIN_PATH), or on Windows
// rsformats.dll beside the test executable.
std::string PluginPath();
// A program or library the build puts beside the test executables: on
// Windows name (".exe" added when it has no extension) in the directory of
// the running test executable; elsewhere the build's path.
std::string BesideTests(const std::string& name, const std::string& buildPath);

struct Format {
  FormatDescriptor d;
  FormatHandlerTable t;
};
// GetFormat(index) into zero-filled records.
Format GetFormat(uint32_t index);

// A page as a host keeps it: PageInfo, its property list, frame buffer and
// operation list, all released on destruction.
struct TestPage {
  PageInfo info;
  PropertyList props;
  ImageOpList ops;
  DMemoryFrameBuffer fb;
  TestPage();
  ~TestPage();
  TestPage(const TestPage&) = delete;
  TestPage& operator=(const TestPage&) = delete;
  // Creates the frame buffer for the described layout and size; false when
  // the layout is unknown or the size does not fit.
  bool Allocate();
};

// Reads bytes through the slots of one format: OpenRead, then GetPageInfo
// and ReadPage (or ReadPages) for every page.
struct ReadResult {
  uint32_t openStatus = 0;
  uint32_t pageCount = 0;
  std::vector<uint32_t> infoStatus;
  std::vector<uint32_t> readStatus;  // one per page (ReadPages: the same for all)
  std::vector<TestPage*> pages;
  ~ReadResult();
};
void ReadAll(uint32_t formatIndex, const std::vector<uint8_t>& bytes, ReadResult* out);

// Cuts bytes at every offset and reads each prefix; fails the test on a
// successful status that delivers nothing for an empty prefix, and relies on
// the sanitizers and the test timeout for crashes and hangs. Returns the
// statuses seen per cut.
std::vector<uint32_t> SweepTruncations(int formatIndex, const std::vector<uint8_t>& bytes,
                                       size_t step = 1);
// Reads bytes once with each allocation failing in turn, until a read runs
// without meeting the injected failure; checks no block is left behind.
void SweepAllocationFailures(int formatIndex, const std::vector<uint8_t>& bytes);

// Public test corpora: RS_CORPORA, or ../shared/corpora beside the project.
// Empty when absent.
std::string CorporaDir();
std::vector<uint8_t> ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
// A binary PGM (channels 1) or PPM (3) of simple content, cheap to compress
// at any size: bands that change every few pixels.
std::vector<uint8_t> PnmOfBands(uint32_t w, uint32_t h, uint32_t channels);

// Runs a shell command, returns its exit status; output into *out if given.
int Run(const std::string& command, std::string* out = nullptr);
// True when the program is on PATH.
bool HaveTool(const std::string& name);
// A fresh temporary directory for this test binary.
std::string TempDir();

}  // namespace rstest

#endif  // RSFORMATS_TESTS_PLUGIN_H
