// Page editing through the host kit's few-calls layer: DCX files built and
// edited in place, read back through the kit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin.h"
#include "rsformats/hostkit.h"
#include "rsformats/hostkit/edit.h"

namespace {

// A 3x2 RGB page filled with one grey level, so pages can be told apart.
rskit::Image Flat(uint8_t level) {
  // Three pixels of three bytes make a stride of 9, and two such rows make the 18 bytes filled
  // below.
  rskit::Image image;
  image.width = 3;
  image.height = 2;
  image.format = rskit::PixelFormat::kRgb8;
  image.stride = 9;
  image.pixels.assign(18, level);
  return image;
}

// The first pixel's red of every page of a file.
std::vector<int> Levels(const rskit::Kit& kit, const std::string& path) {
  // On failure it records a test failure and returns an empty list, so the caller's comparison
  // with the expected levels fails as well.
  rskit::Reader reader;
  rskit::Error error;
  std::vector<rskit::Image> pages;
  if (!reader.Open(kit, path, &error) ||
      !reader.DecodeAll(rskit::PixelFormat::kRgb8, &pages, &error)) {
    ADD_FAILURE() << error.Text();
    return {};
  }
  std::vector<int> out;
  // One byte is enough to identify a page, because Flat gives all its bytes the same level.
  for (const rskit::Image& p : pages) out.push_back(p.pixels[0]);
  return out;
}

// Each edit works on the file the previous one left, so the expected lists build on each other and
// the order of the steps matters.
TEST(KitEdit, InsertDeleteMoveOnADcxFile) {
  rskit::Kit kit;
  rskit::Error error;
  ASSERT_TRUE(kit.Load("", &error)) << error.Text();
  const std::string path = rstest::TempDir() + "/pages.dcx";
  ASSERT_TRUE(rskit::WriteFile(kit, "DCX", {Flat(10), Flat(20), Flat(30)}, path, &error))
      << error.Text();
  EXPECT_EQ(Levels(kit, path), (std::vector<int>{10, 20, 30}));

  // The new pages go in before the old page 1, which moves 20 and 30 back by two.
  ASSERT_TRUE(rskit::InsertPages(kit, path, 1, {Flat(40), Flat(50)}, &error)) << error.Text();
  EXPECT_EQ(Levels(kit, path), (std::vector<int>{10, 40, 50, 20, 30}));
  // Removes 10 and 40, the first two pages of the list just checked.
  ASSERT_TRUE(rskit::DeletePages(kit, path, 0, 2, &error)) << error.Text();
  EXPECT_EQ(Levels(kit, path), (std::vector<int>{50, 20, 30}));
  // The arguments are first page, count and destination: the last page, 30, moves to the front.
  ASSERT_TRUE(rskit::MovePages(kit, path, 2, 1, 0, &error)) << error.Text();
  EXPECT_EQ(Levels(kit, path), (std::vector<int>{30, 50, 20}));
}

TEST(KitEdit, RefusedEditsLeaveTheFileAsItWas) {
  rskit::Kit kit;
  rskit::Error error;
  ASSERT_TRUE(kit.Load("", &error)) << error.Text();
  const std::string dir = rstest::TempDir();
  const std::string dcx = dir + "/two.dcx", png = dir + "/one.png";
  ASSERT_TRUE(rskit::WriteFile(kit, "DCX", {Flat(1), Flat(2)}, dcx, &error)) << error.Text();
  ASSERT_TRUE(rskit::WriteFile(kit, "PNG", {Flat(3)}, png, &error)) << error.Text();
  // Taken after both files are written and before any edit, as the state every refused call must
  // preserve.
  const std::vector<uint8_t> dcxBytes = rstest::ReadFile(dcx), pngBytes = rstest::ReadFile(png);

  // The edits run while this table is initialised, in the order listed. The loop below only looks
  // at their results.
  struct Case {
    const char* what;
    bool ok;
  } cases[] = {
      {"delete from past the end", rskit::DeletePages(kit, dcx, 5, 1, &error)},
      {"delete every page", rskit::DeletePages(kit, dcx, 0, 2, &error)},
      {"move past the end", rskit::MovePages(kit, dcx, 0, 1, 9, &error)},
      {"insert past the end", rskit::InsertPages(kit, dcx, 3, {Flat(9)}, &error)},
      {"insert nothing", rskit::InsertPages(kit, dcx, 0, {}, &error)},
      {"a format without page editing", rskit::DeletePages(kit, png, 0, 1, &error)},
      {"a missing file", rskit::DeletePages(kit, dir + "/none.dcx", 0, 1, &error)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.ok) << c.what;
  }
  // All the calls share one error object, so this looks at what is left in it after the last of
  // them.
  EXPECT_FALSE(error.Text().empty());
  // Compared byte for byte once all the edits have been tried, so a change made by any of them
  // would show.
  EXPECT_EQ(rstest::ReadFile(dcx), dcxBytes);
  EXPECT_EQ(rstest::ReadFile(png), pngBytes);
}

// A table missing a slot that every call of its kind needs offers nothing
// of that kind, so the kit never calls a null slot.
TEST(KitEdit, TablesWithoutTheirSlotsOfferNothing) {
  rskit::Kit kit;
  rskit::Error error;
  ASSERT_TRUE(kit.Load("", &error)) << error.Text();
  const rskit::FormatEntry* dcx = kit.Find("DCX");
  // The full table must offer all three abilities first; otherwise the refusals below could not be
  // put down to the cleared slot.
  ASSERT_TRUE(dcx && dcx->CanRead() && dcx->CanWrite() && dcx->CanEdit());
  struct Case {
    const char* slot;
    // The lambdas capture nothing, so they convert to plain function pointers.
    void (*clear)(FormatHandlerTable*);
  } cases[] = {
      {"CreateContext", [](FormatHandlerTable* t) { t->CreateContext = nullptr; }},
      {"DestroyContext", [](FormatHandlerTable* t) { t->DestroyContext = nullptr; }},
  };
  for (const Case& c : cases) {
    // Works on a copy, so the kit's own entry keeps its slots and each case starts with just one
    // missing.
    rskit::FormatEntry f = *dcx;
    c.clear(&f.t);
    EXPECT_FALSE(f.CanRead() || f.CanWrite() || f.CanEdit()) << c.slot;
    EXPECT_FALSE(rskit::CanEdit(f, rskit::EditRequest::kDelete)) << c.slot;
  }
  // A fresh copy again: with both context slots in place, the missing GetPageInfo alone must rule
  // out reading.
  rskit::FormatEntry f = *dcx;
  f.t.GetPageInfo = nullptr;
  EXPECT_FALSE(f.CanRead());
}

}  // namespace
