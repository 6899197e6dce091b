// The plug-in's entry point and registry, loaded as a host loads them.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "driver.h"
#include "kit.h"
#include "platform/library.h"
#include "plugin.h"

using rstest::ExpectSlotsRefuseBadContexts;
using rstest::LoadPlugin;

namespace {

// One row describes one format, and its position in kExpected is the index passed to getFormat.
// The defaults and fallbacks fields hold only the number of pairs; LayoutTables checks the pairs
// themselves.
struct Expected {
  uint32_t id;
  const wchar_t* filter;
  const wchar_t* ext;
  const wchar_t* desc;
  const wchar_t* mime;
  uint32_t preferredType;  // 0: not written
  uint32_t defaults, fallbacks;
};

// The order is part of the expectation: row i is compared with what getFormat(i) fills. Other
// tests name formats by bare index, such as 2 for ICO, 6 for JBIG, 10 for WBMP and 13 for DCX, so
// a row put in the middle shifts all of those numbers too.
const Expected kExpected[15] = {
    {FMTID_PNG, L"PNG - Portable Network Graphic", L"*.png", L"Portable Network Graphic",
     L"image/png", 21, 6, 11},
    {FMTID_GIF, L"GIF - Compuserve GIF", L"*.gif", L"Compuserve GIF", L"image/gif", 9, 1, 1},
    {FMTID_ICO, L"ICO - Windows Icon", L"*.ico", L"Windows Icon", L"image/x-icon", 0, 0, 0},
    {FMTID_PBM, L"PBM - Portable Bitmap", L"*.pbm", L"Portable Bitmap", L"image/x-pbm", 1, 0, 0},
    {FMTID_PGM, L"PGM - Portable Graymap", L"*.pgm", L"Portable Graymap", L"image/x-pgm", 10, 0, 0},
    {FMTID_PPM, L"PPM - Portable Pixelmap", L"*.ppm", L"Portable Pixelmap", L"image/x-ppm", 16, 0,
     0},
    {FMTID_JBIG, L"JBIG - Joint Bi-level Image experts Group", L"*.jbg",
     L"Joint Bi-level Image experts Group", L"image/x-jbig", 0, 0, 0},
    {FMTID_JBG2, L"JBIG2 - Joint Bi-level Image experts Group v2", L"*.jb2",
     L"Joint Bi-level Image experts Group v2", L"image/x-jbig2", 1, 0, 0},
    {FMTID_JP2K, L"JPEG2000 - JPEG 2000", L"*.jp2;*.jpc;*.j2k", L"JPEG 2000", L"image/x-jp2", 16, 6,
     7},
    {FMTID_JPEG, L"JPEG - Joint Photographic Experts Group", L"*.jpg;*.jpeg", L"JPEG",
     L"image/x-jpeg", 16, 6, 7},
    {FMTID_WBMP, L"WBMP - Wireless Mono Bitmap", L"*.wbm;*.wbmp", L"Wireless Mono Bitmap",
     L"image/x-wbmp", 1, 0, 0},
    {FMTID_JNG, L"JNG - JPEG Network Graphic", L"*.jng", L"JPEG Network Graphic", L"image/jng", 21,
     6, 13},
    {FMTID_PCX, L"PCX - PC Paintbrush File Format", L"*.pcx;*.pcc", L"PC Paintbrush File Format",
     L"image/x-pcx", 16, 6, 9},
    {FMTID_DCX, L"DCX - Multipage PCX", L"*.dcx", L"Multipage PCX", L"image/x-dcx", 16, 6, 9},
    {FMTID_TGA, L"TGA - Truevision Targa", L"*.tga;*.vda;*.icb;*.vst;*.tpic", L"Truevision Targa",
     L"image/x-tga", 21, 6, 12},
};

// Either pointer may be null, which lets a test ask for the descriptor or the handler table alone.
// The size field of each struct passed has to be set first, since the call checks it.
uint32_t CallGetFormat(uint32_t index, FormatDescriptor* d, FormatHandlerTable* t) {
  return LoadPlugin().info.getFormat(index, d, t, 0);
}

// The format function must not be found by name. A host gets it as a pointer in the structure that
// fmt_GetDllInfo fills.
TEST(Registry, OnlyExportIsGetDllInfo) {
  void* h = rsplatform::OpenLibrary(rstest::PluginPath().c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_NE(rsplatform::LibrarySymbol(h, "fmt_GetDllInfo"), nullptr);
  EXPECT_EQ(rsplatform::LibrarySymbol(h, "GetFormat"), nullptr);
  EXPECT_EQ(rsplatform::LibrarySymbol(h, "FindProperty"), nullptr);
  rsplatform::CloseLibrary(h);
}

TEST(Registry, GetDllInfoSizeRule) {
  GetDllInfoFn get = LoadPlugin().getDllInfo;
  EXPECT_EQ(get(nullptr), FMT_E_INVALIDARG);

  FmtDllInfo info;
  // A nonzero pattern shows every write, including a write of zero, which a cleared struct would
  // hide.
  std::memset(&info, 0xAB, sizeof(info));
  info.size = 71;
  EXPECT_EQ(get(&info), 0x82650001u);
  // Built with the same pattern and the same size field as info, so comparing the whole struct
  // proves that the refused call changed no byte of it.
  FmtDllInfo untouched;
  std::memset(&untouched, 0xAB, sizeof(untouched));
  untouched.size = 71;
  EXPECT_EQ(std::memcmp(&info, &untouched, sizeof(info)), 0);

  // One byte more than the refused 71 is enough. The struct still holds the 0xAB pattern here,
  // which the notWritten checks at the end rely on.
  info.size = 72;
  ASSERT_EQ(get(&info), 0u);
  EXPECT_EQ(info.version, 0x00030001u);
  EXPECT_EQ(info.reserved0, 0u);
  EXPECT_EQ(info.formatCount, 15u);
  EXPECT_EQ(info.reserved1, 0u);
  ASSERT_NE(info.identifier, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(info.identifier[i], 0);
  ASSERT_NE(info.reservedEntry1, nullptr);
  // Both reserved entries must be the same function, so calling one of them covers the other.
  EXPECT_EQ(info.reservedEntry1, info.reservedEntry2);
  EXPECT_EQ(info.reservedEntry1(), 0u);
  EXPECT_NE(info.getFormat, nullptr);
  // Bytes 28..47 are not written.
  EXPECT_EQ(info.notWritten[0], 0xAB);
  EXPECT_EQ(info.notWritten[19], 0xAB);
}

TEST(Registry, IndexAndSizeRules) {
  FormatDescriptor d = {};
  FormatHandlerTable t = {};
  d.size = sizeof(d);
  t.size = sizeof(t);
  // With 15 formats the valid indices are 0 to 14, so 15 is the first one refused. Index 14 with
  // both pointers null still succeeds, as there is nothing to fill.
  EXPECT_EQ(CallGetFormat(15, &d, &t), 0x82650008u);
  EXPECT_EQ(CallGetFormat(14, nullptr, nullptr), 0u);

  FormatDescriptor small = {};
  // A descriptor that is too small is refused before its id is written, so the id keeps its
  // cleared value.
  small.size = 95;
  EXPECT_EQ(CallGetFormat(0, &small, &t), 0x826502BCu);
  EXPECT_EQ(small.id, 0u);

  FormatHandlerTable smallTable = {};
  // Here the descriptor is large enough and only the table is too small. The call fails although
  // the descriptor has been filled, so a failure status does not mean that nothing was written.
  smallTable.size = 103;
  d = {};
  d.size = sizeof(d);
  EXPECT_EQ(CallGetFormat(0, &d, &smallTable), 0x826502BCu);
  EXPECT_EQ(d.id, FMTID_PNG) << "descriptor is filled before the table is checked";
}

// The flags field is both input and output, so the descriptor is cleared and given new flags
// before each call. Only formats 2, 6 and 13 change it.
TEST(Registry, FlagsRules) {
  FormatDescriptor d = {};
  d.size = sizeof(d);
  d.flags = 0x1;
  ASSERT_EQ(CallGetFormat(2, &d, nullptr), 0u);
  // ICO keeps the caller's bit and adds 0x00800000, so 0x1 becomes 0x00800001. JBIG does the same
  // below, turning 0x4 into 0x00800004.
  EXPECT_EQ(d.flags, 0x00800001u);
  d = {};
  d.size = sizeof(d);
  d.flags = 0x4;
  ASSERT_EQ(CallGetFormat(6, &d, nullptr), 0u);
  EXPECT_EQ(d.flags, 0x00800004u);
  d = {};
  d.size = sizeof(d);
  // Starting from all ones shows that DCX also clears bits: of the 32 set on entry only those in
  // 0x00F00030 are left.
  d.flags = 0xFFFFFFFF;
  ASSERT_EQ(CallGetFormat(13, &d, nullptr), 0u);
  EXPECT_EQ(d.flags, 0x00F00030u);
  // The twelve formats other than 2, 6 and 13. With 0x5A on entry, both a cleared field and an
  // added 0x00800000 would show.
  for (uint32_t i : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 10u, 11u, 12u, 14u}) {
    d = {};
    d.size = sizeof(d);
    d.flags = 0x5A;
    ASSERT_EQ(CallGetFormat(i, &d, nullptr), 0u);
    EXPECT_EQ(d.flags, 0x5Au) << "format " << i << " must not touch flags";
  }
}

TEST(Registry, DescriptorsMatchTheFormatTable) {
  for (uint32_t i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    const Expected& e = kExpected[i];
    // Clearing matters for the rows that expect 0 or null: a format that leaves a field unwritten
    // passes only because the field started as zero.
    FormatDescriptor d = {};
    d.size = sizeof(d);
    ASSERT_EQ(CallGetFormat(i, &d, nullptr), 0u);
    EXPECT_EQ(d.id, e.id);
    EXPECT_STREQ(d.filterName, e.filter);
    EXPECT_STREQ(d.extensions, e.ext);
    EXPECT_STREQ(d.description, e.desc);
    EXPECT_STREQ(d.mimeType, e.mime);
    EXPECT_EQ(d.preferredType, e.preferredType);
    EXPECT_EQ(d.layoutDefaultCount, e.defaults);
    EXPECT_EQ(d.typeFallbackCount, e.fallbacks);
    // Pointer and count must agree: GIF has one pair and needs a non-null pointer, PBM has none
    // and needs null.
    EXPECT_EQ(d.layoutDefaults != nullptr, e.defaults != 0);
    EXPECT_EQ(d.typeFallbacks != nullptr, e.fallbacks != 0);
  }
}

TEST(Registry, FormatsWithoutTablesLeaveThemAlone) {
  // ICO, PBM, PGM, PPM, JBIG and JBIG2 do not write the tables; WBMP writes
  // them empty; ICO and JBIG do not write preferredType.
  static const LayoutTypePair kMarker[1] = {{7, 7}};
  for (uint32_t i : {2u, 3u, 4u, 5u, 6u, 7u, 10u}) {
    SCOPED_TRACE(i);
    FormatDescriptor d = {};
    d.size = sizeof(d);
    // Markers replace the zeros used elsewhere, because a zeroed descriptor cannot tell a field
    // left alone from one written as empty. The count of 9 does not match the single marker pair,
    // which does no harm here: the pointer is only compared and never followed.
    d.layoutDefaultCount = 9;
    d.layoutDefaults = kMarker;
    d.typeFallbackCount = 9;
    d.typeFallbacks = kMarker;
    d.preferredType = 99;
    ASSERT_EQ(CallGetFormat(i, &d, nullptr), 0u);
    // WBMP has to overwrite the markers with zero counts and null pointers, while the other six
    // formats must leave the layout defaults as they were.
    if (i == 10) {
      EXPECT_EQ(d.layoutDefaultCount, 0u);
      EXPECT_EQ(d.layoutDefaults, nullptr);
      EXPECT_EQ(d.typeFallbackCount, 0u);
      EXPECT_EQ(d.typeFallbacks, nullptr);
    } else {
      EXPECT_EQ(d.layoutDefaultCount, 9u);
      EXPECT_EQ(d.layoutDefaults, kMarker);
    }
    // Compares two truth values, so it fails in both directions: 99 must survive for ICO and JBIG
    // and must be replaced for the other five. No format in kExpected prefers type 99, so a
    // written value cannot be mistaken for the marker.
    EXPECT_EQ(d.preferredType == 99, i == 2 || i == 6);
  }
}

TEST(Registry, LayoutTables) {
  // Each pair is {from, to} in the order the plug-in lists them; the first PNG fallback, {4, 5},
  // leads from type 4 to type 5. The eight indices used are those with nonzero counts in
  // kExpected, and the number of pairs has to agree with those counts.
  struct Case {
    uint32_t index;
    std::vector<std::pair<uint32_t, uint32_t>> defaults, fallbacks;
  };
  const Case cases[] = {
      {0,
       {{1, 2}, {2, 9}, {3, 10}, {4, 13}, {5, 16}, {6, 21}},
       {{4, 5},
        {6, 9},
        {7, 9},
        {8, 9},
        {11, 12},
        {14, 15},
        {17, 18},
        {19, 16},
        {20, 16},
        {22, 23},
        {24, 21}}},
      {1, {{1, 2}}, {{1, 2}}},
      {8,
       {{1, 16}, {2, 16}, {3, 10}, {4, 10}, {5, 16}, {6, 16}},
       {{1, 10}, {10, 10}, {11, 10}, {12, 10}, {13, 10}, {14, 10}, {15, 10}}},
      {9,
       {{1, 16}, {2, 16}, {3, 10}, {4, 10}, {5, 16}, {6, 16}},
       {{1, 10}, {12, 11}, {13, 10}, {14, 11}, {15, 11}, {18, 17}, {23, 17}}},
      {11,
       {{1, 16}, {2, 16}, {3, 10}, {4, 13}, {5, 16}, {6, 21}},
       {{1, 10},
        {2, 16},
        {3, 16},
        {4, 16},
        {5, 16},
        {6, 16},
        {7, 16},
        {8, 16},
        {9, 16},
        {12, 11},
        {15, 14},
        {18, 17},
        {23, 22}}},
      {12,
       {{1, 5}, {2, 9}, {3, 9}, {4, 9}, {5, 16}, {6, 16}},
       {{2, 5}, {3, 5}, {4, 5}, {6, 9}, {7, 9}, {8, 9}, {10, 9}, {11, 9}, {12, 9}}},
      {13,
       {{1, 5}, {2, 9}, {3, 9}, {4, 9}, {5, 16}, {6, 16}},
       {{2, 5}, {3, 5}, {4, 5}, {6, 9}, {7, 9}, {8, 9}, {10, 9}, {11, 9}, {12, 9}}},
      {14,
       {{1, 9}, {2, 9}, {3, 10}, {4, 21}, {5, 16}, {6, 21}},
       {{2, 9},
        {3, 9},
        {4, 9},
        {5, 9},
        {6, 9},
        {7, 9},
        {8, 9},
        {11, 10},
        {12, 10},
        {17, 16},
        {18, 16},
        {20, 19}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    FormatDescriptor d = {};
    d.size = sizeof(d);
    ASSERT_EQ(CallGetFormat(c.index, &d, nullptr), 0u);
    // This must stop the test on a mismatch, because the loop below indexes the plug-in's array by
    // the expected length and could run past a shorter one. Pairs are compared by position, so a
    // changed order fails as well.
    ASSERT_EQ(d.layoutDefaultCount, c.defaults.size());
    for (size_t k = 0; k < c.defaults.size(); ++k) {
      EXPECT_EQ(d.layoutDefaults[k].from, c.defaults[k].first);
      EXPECT_EQ(d.layoutDefaults[k].to, c.defaults[k].second);
    }
    ASSERT_EQ(d.typeFallbackCount, c.fallbacks.size());
    for (size_t k = 0; k < c.fallbacks.size(); ++k) {
      EXPECT_EQ(d.typeFallbacks[k].from, c.fallbacks[k].first);
      EXPECT_EQ(d.typeFallbacks[k].to, c.fallbacks[k].second);
    }
  }
}

TEST(Registry, SlotShapes) {
  // Slots a format never offers stay null, whatever else is built.
  for (uint32_t i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    FormatHandlerTable t = {};
    t.size = sizeof(t);
    ASSERT_EQ(CallGetFormat(i, nullptr, &t), 0u);
    // Only DCX may offer page editing. Its three slots are not checked here, whether filled or
    // null.
    if (i != 13) {
      EXPECT_EQ(t.InsertPages, nullptr);
      EXPECT_EQ(t.DeletePages, nullptr);
      EXPECT_EQ(t.MovePages, nullptr);
    }
    if (i == 2 || i == 6) {
      EXPECT_EQ(t.ReadPages, nullptr);
      EXPECT_EQ(t.PrepareWrite, nullptr);
      EXPECT_EQ(t.WritePage, nullptr);
    }
    // Formats 1 and 7 may fill ReadPages but not ReadPage, and the others the reverse, so no
    // format offers both.
    if (i == 1 || i == 7) {
      EXPECT_EQ(t.ReadPage, nullptr);
    } else {
      EXPECT_EQ(t.ReadPages, nullptr);
    }
    if (t.Detect) {
      // A built format offers its whole reading side and checks contexts.
      ASSERT_NE(t.CreateContext, nullptr);
      ASSERT_NE(t.DestroyContext, nullptr);
      ASSERT_NE(t.OpenRead, nullptr);
      ExpectSlotsRefuseBadContexts(i);
    }
    // Tested apart from Detect, since a format can read without writing. The call passes a null
    // context, which has to come back as a status and not crash.
    if (t.PrepareWrite) {
      PageInfo* none = nullptr;
      uint32_t st = 0;
      EXPECT_EQ(t.PrepareWrite(0, nullptr, &none, nullptr, &st), FMT_E_BADPAGE);
    }
  }
}

TEST(Registry, StatusTextsRegisteredWhileLoaded) {
  // Called for its effect only: the texts are registered when the plug-in is loaded.
  LoadPlugin();
  const char* facility = nullptr;
  EXPECT_STREQ(GetStatusText(FMT_E_ZIPINIT, &facility), "Error initializing zip codec");
  EXPECT_STREQ(facility, "RasterSuite");
  EXPECT_STREQ(GetStatusText(FMT_E_ZIPDECOMPRESS, nullptr), "Error decompressing data");
  EXPECT_STREQ(GetStatusText(FMT_E_ZIPCOMPRESS, nullptr), "Error compressing data");
  // A code without a registered text gives null, not a general message, so callers have to check
  // the result before using it.
  EXPECT_EQ(GetStatusText(FMT_E_CORRUPT, nullptr), nullptr);
}

TEST(Registry, StatusTextsUnregisteredOnUnload) {
  // A second, private copy of the plug-in registers on load and unregisters
  // on unload; the copy loaded by the other tests registers again after.
  std::string copy = rstest::TempDir() + "/librsformats-copy.so";
  // The copy needs a path of its own. Opening the original path again would normally just raise
  // the loader's reference count, and neither the load nor the unload actions would run.
  ASSERT_TRUE(rstest::WriteFile(copy, rstest::ReadFile(rstest::PluginPath())));
  // Removes whatever a plug-in loaded earlier has registered, so the lookup after opening the copy
  // can succeed only through the copy's own registration.
  UnRegisterFacilityErrorInfo(RS_FACILITY);
  ASSERT_EQ(GetStatusText(FMT_E_ZIPINIT, nullptr), nullptr);
  void* h = rsplatform::OpenLibrary(copy.c_str());
  ASSERT_NE(h, nullptr) << rsplatform::LibraryError();
  EXPECT_STREQ(GetStatusText(FMT_E_ZIPINIT, nullptr), "Error initializing zip codec");
  rsplatform::CloseLibrary(h);
  EXPECT_EQ(GetStatusText(FMT_E_ZIPINIT, nullptr), nullptr);
  // Leave a copy loaded so the texts stay registered for later tests.
  ASSERT_NE(rsplatform::OpenLibrary(copy.c_str()), nullptr);
}

// Through the detect-all path (every format's Detect, the best level
// reading), each prefix of a few headers either is claimed by no format and
// delivers nothing, or reads with a failure or warning status: a cut file
// never reads as plain success. The PGM is a whole file, which reads as
// success, so that its cuts are cuts of something good; the PNG and TGA
// ones are headers that no format reads as a good file even whole.
TEST(Registry, CutHeadersThroughDetectionAreReported) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool whole;  // the bytes are a complete file
  };
  const Case cases[] = {
      {"png",
       {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'},
       false},
      {"pgm", {'P', '5', '\n', '2', ' ', '2', '\n', '2', '5', '5', '\n', 1, 2, 3, 4}, true},
      {"tga", {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0, 1, 2, 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A complete file is cut only to lengths below its own, so the 15-byte PGM runs from 0 to 14.
    // The PNG header is incomplete even at its full 16 bytes, so that length is included.
    const size_t end = c.whole ? c.bytes.size() : c.bytes.size() + 1;
    for (size_t cut = 0; cut < end; ++cut) {
      // The -1 stands in place of a format index and selects the detect-all path.
      DriveResult r = DriveRead(LoadPlugin().getDllInfo, -1, c.bytes.data(), cut);
      // When no format claims the bytes, only the page count is checked and the status is left
      // open.
      if (!r.detected) {
        EXPECT_EQ(r.pagesRead, 0u) << "cut to " << cut << ": unclaimed bytes delivered a page";
        continue;
      }
      EXPECT_TRUE(StatusFailed(r.status) || StatusIsWarning(r.status))
          << "cut to " << cut << " of " << c.bytes.size() << " bytes read as 0x" << std::hex
          << r.status;
    }
    if (c.whole) {
      // The control for the loop above: if the uncut PGM did not read with status 0 and one page,
      // the failures of its cuts would prove nothing.
      DriveResult r = DriveRead(LoadPlugin().getDllInfo, -1, c.bytes.data(), c.bytes.size());
      EXPECT_TRUE(r.detected);
      EXPECT_EQ(r.status, 0u) << std::hex << r.status;
      EXPECT_EQ(r.pagesRead, 1u);
    }
    rstest::SweepAllocationFailures(-1, c.bytes);
  }
}

}  // namespace
