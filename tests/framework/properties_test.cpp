// Property and operation lists: ordering, kinds, growth and allocation
// failure.
#include "properties/properties.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host_runtime/hostlib40.h"

namespace {

// Starts as an empty, zeroed list and is cleared by the destructor, so the entries are also
// released when a failing ASSERT returns from the test early.
struct List {
  PropertyList l = {};
  ~List() { ClearPropertyList(&l); }
};

// A missing property or one of another kind gives "?", so a comparison fails with a readable
// mismatch and no null pointer is followed.
std::wstring Text(Property* p) {
  return p && p->type == PT_STRING ? p->value.text->GetText() : L"?";
}

TEST(Properties, SetTwiceKeepsOneEntry) {
  List a;
  SetIntProperty(&a.l, PROP_ITYP, 9);
  ASSERT_EQ(a.l.count, 1u);
  SetIntProperty(&a.l, PROP_ITYP, 16);
  EXPECT_EQ(a.l.count, 1u);
  EXPECT_EQ(FindProperty(&a.l, PROP_ITYP)->value.u, 16u);
}

// Ids compare as unsigned numbers, whatever the order of insertion. After all six calls the order
// is 1, COMP, ITYP, TX09, 0x80000000, 0xFFFFFFFF; a signed comparison would put the last two, as
// negative numbers, in front of 1.
TEST(Properties, SortedByUnsignedId) {
  List a;
  SetIntProperty(&a.l, 0x54583039, 1);  // TX09
  SetIntProperty(&a.l, 0x49545950, 2);  // ITYP
  SetIntProperty(&a.l, 0x434F4D50, 3);  // COMP
  ASSERT_EQ(a.l.count, 3u);
  EXPECT_EQ(a.l.items[0].id, PROP_COMP);
  EXPECT_EQ(a.l.items[1].id, PROP_ITYP);
  EXPECT_EQ(a.l.items[2].id, PROP_TX09);
  SetIntProperty(&a.l, 0xFFFFFFFF, 4);
  SetIntProperty(&a.l, 0x00000001, 5);
  SetIntProperty(&a.l, 0x80000000, 6);
  // Strictly less, so this checks for duplicates as well as for order.
  for (uint64_t i = 1; i < a.l.count; ++i) EXPECT_LT(a.l.items[i - 1].id, a.l.items[i].id);
  for (uint32_t id : {0xFFFFFFFFu, 1u, 0x80000000u, uint32_t(PROP_ITYP)})
    EXPECT_NE(FindProperty(&a.l, id), nullptr) << id;
}

// Looks up present and absent ids with zero, one and two entries, the sizes where a search's
// bounds are easiest to get wrong. COMP sorts below ITYP, so the second insertion goes in front of
// the first.
TEST(Properties, FindOnSmallLists) {
  List a;
  EXPECT_EQ(FindProperty(&a.l, PROP_ITYP), nullptr);
  SetIntProperty(&a.l, PROP_ITYP, 1);
  EXPECT_EQ(FindProperty(&a.l, PROP_COMP), nullptr);
  SetIntProperty(&a.l, PROP_COMP, 2);
  EXPECT_EQ(FindProperty(&a.l, PROP_ITYP)->value.u, 1u);
  EXPECT_EQ(FindProperty(&a.l, PROP_COMP)->value.u, 2u);
  EXPECT_EQ(FindProperty(&a.l, PROP_DPIX), nullptr);
}

TEST(Properties, ManyIdsInRandomOrderAreAllFound) {
  List a;
  uint32_t x = 12345;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 300; ++i) {
    // Unsigned arithmetic wraps at 32 bits, which gives the same scattered ids on every run, on
    // both sides of 0x80000000.
    x = x * 1103515245u + 12345u;
    ids.push_back(x);
    SetIntProperty(&a.l, x, uint32_t(i));
  }
  for (uint64_t i = 1; i < a.l.count; ++i) ASSERT_LT(a.l.items[i - 1].id, a.l.items[i].id);
  for (uint32_t id : ids) ASSERT_NE(FindProperty(&a.l, id), nullptr);
}

// One id passes through string, integer, string and double. The type field tells which member of
// value is valid, so each setter has to change both together.
TEST(Properties, KindChanges) {
  List a;
  ASSERT_EQ(SetStringProperty(&a.l, PROP_TX09, "hello", -1), 1);
  EXPECT_EQ(Text(FindProperty(&a.l, PROP_TX09)), L"hello");
  SetIntProperty(&a.l, PROP_TX09, 7);
  Property* p = FindProperty(&a.l, PROP_TX09);
  EXPECT_EQ(p->type, uint32_t(PT_INT));
  EXPECT_EQ(p->value.u, 7u);
  // A length of -1 takes the whole text; 3 takes only the first three characters, "aga".
  ASSERT_EQ(SetStringProperty(&a.l, PROP_TX09, "again", 3), 1);
  EXPECT_EQ(Text(FindProperty(&a.l, PROP_TX09)), L"aga");
  SetDoubleProperty(&a.l, PROP_TX09, 2.2);
  EXPECT_EQ(FindProperty(&a.l, PROP_TX09)->type, uint32_t(PT_DOUBLE));
  EXPECT_DOUBLE_EQ(FindProperty(&a.l, PROP_TX09)->value.d, 2.2);
}

TEST(Properties, BlobsCopyTheirBytesAndReplaceOtherKinds) {
  List a;
  const unsigned char icc[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(SetStringProperty(&a.l, PROP_ICCP, "text first", -1), 1);
  ASSERT_EQ(SetBlobProperty(&a.l, PROP_ICCP, icc, sizeof icc), 1);
  uint64_t size = 0;
  const void* got = GetBlobProperty(&a.l, PROP_ICCP, &size);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(size, sizeof icc);
  // A different address shows that the list holds its own copy, so the caller's block need not
  // outlive the call.
  EXPECT_NE(got, static_cast<const void*>(icc));
  EXPECT_EQ(std::memcmp(got, icc, sizeof icc), 0);
  // Replaced by a shorter block, then an empty one; other kinds are not blobs.
  ASSERT_EQ(SetBlobProperty(&a.l, PROP_ICCP, icc + 3, 2), 1);
  got = GetBlobProperty(&a.l, PROP_ICCP, &size);
  ASSERT_EQ(size, 2u);
  EXPECT_EQ(static_cast<const unsigned char*>(got)[0], 4);
  // An empty blob is still a present one: null data with size 0 is accepted and found again
  // through a non-null pointer. Null data with a non-zero size is refused with 0.
  ASSERT_EQ(SetBlobProperty(&a.l, PROP_EXIF, nullptr, 0), 1);
  EXPECT_NE(GetBlobProperty(&a.l, PROP_EXIF, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(SetBlobProperty(&a.l, PROP_EXIF, nullptr, 4), 0);
  SetIntProperty(&a.l, PROP_EXIF, 9);
  EXPECT_EQ(GetBlobProperty(&a.l, PROP_EXIF, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(GetBlobProperty(&a.l, PROP_TX00, &size), nullptr);
}

// Null text never erases: an existing string stays as it was, while a new id gets an empty string.
// Both calls report success.
TEST(Properties, NullTextKeepsExistingString) {
  List a;
  SetStringProperty(&a.l, PROP_TX00, "title", -1);
  ASSERT_EQ(SetStringProperty(&a.l, PROP_TX00, nullptr, -1), 1);
  EXPECT_EQ(Text(FindProperty(&a.l, PROP_TX00)), L"title");
  ASSERT_EQ(SetStringProperty(&a.l, PROP_TX01, nullptr, -1), 1);
  EXPECT_EQ(Text(FindProperty(&a.l, PROP_TX01)), L"");
}

TEST(Properties, Latin1TextRoundTrips) {
  List a;
  // Both bytes are above 0x7F, so where char is signed they are negative. Widening has to go
  // through unsigned char to give 0xE9 and not a sign-extended value.
  const char text[] = "caf\xe9 \xff";
  SetStringProperty(&a.l, PROP_TX09, text, -1);
  Property* p = FindProperty(&a.l, PROP_TX09);
  EXPECT_EQ(p->value.text->GetText()[3], wchar_t(0xE9));
  DString back(p->value.text);
  EXPECT_STREQ(back.GetText(), text);
}

TEST(Properties, GrowthRule) {
  struct Case {
    uint64_t capacity, needed, grown;
  };
  // A list's first array holds 16 entries (also when the host gave it a
  // smaller one); from 16 on it grows by half.
  for (Case c : {Case{16, 17, 24}, Case{3, 4, 16}, Case{0, 1, 16}, Case{4, 5, 16}, Case{24, 25, 36},
                 Case{15, 16, 16}, Case{36, 37, 54}}) {
    SCOPED_TRACE(c.capacity);
    List a;
    // The extra byte keeps the request above zero when the capacity is 0.
    a.l.items = static_cast<Property*>(MKallocI(c.capacity * sizeof(Property) + 1, 255));
    a.l.capacity = c.capacity;
    // Adds one entry fewer than needed, which in each case fills the array exactly; the capacity
    // must not have moved yet. The id 0xFFFF is above all of these, so the next call adds a new
    // entry and forces the growth, for example 24 + 12 = 36.
    for (uint64_t i = 0; i + 1 < c.needed; ++i) SetIntProperty(&a.l, uint32_t(i + 1), 0);
    ASSERT_EQ(a.l.capacity, c.capacity);
    SetIntProperty(&a.l, 0xFFFF, 0);
    EXPECT_EQ(a.l.capacity, c.grown);
    EXPECT_EQ(a.l.count, c.needed);
  }
}

TEST(Properties, AllocationFailureLeavesListUnchanged) {
  List a;
  SetIntProperty(&a.l, PROP_ITYP, 1);
  SetIntProperty(&a.l, PROP_COMP, 2);
  SetIntProperty(&a.l, PROP_DPIX, 3);
  SetIntProperty(&a.l, PROP_DPIY, 4);
  // Twelve ids and the four above make 16, so the next new id cannot be added without growing.
  for (uint32_t id = 1; id <= 12; ++id) SetIntProperty(&a.l, id, id);
  ASSERT_EQ(a.l.count, 16u);
  ASSERT_EQ(a.l.capacity, 16u);  // full
  Property* before = a.l.items;
  // Makes both the realloc and the fresh allocation fail until it is reset below. The checks in
  // between are EXPECTs, which do not return, so the reset is reached even if one fails.
  MKSetAllocFailure(1, 1);
  // The integer and double setters return 1 even though the entry is dropped; only the string
  // setter reports the failure. A caller that must know has to look the id up.
  EXPECT_EQ(SetIntProperty(&a.l, PROP_TX00, 5), 1);
  EXPECT_EQ(SetDoubleProperty(&a.l, PROP_GAMM, 1.0), 1);
  EXPECT_EQ(SetStringProperty(&a.l, PROP_TX09, "x", -1), 0);
  // Changing an existing integer needs no memory.
  EXPECT_EQ(SetIntProperty(&a.l, PROP_ITYP, 9), 1);
  // Turning an integer into a string needs a string object.
  EXPECT_EQ(SetStringProperty(&a.l, PROP_COMP, "y", -1), 0);
  MKSetAllocFailure(0, 0);
  EXPECT_EQ(a.l.count, 16u);
  EXPECT_EQ(a.l.capacity, 16u);
  EXPECT_EQ(a.l.items, before);
  EXPECT_EQ(FindProperty(&a.l, PROP_ITYP)->value.u, 9u);
  EXPECT_EQ(FindProperty(&a.l, PROP_TX00), nullptr);
  EXPECT_EQ(FindProperty(&a.l, PROP_DPIY)->value.u, 4u);
}

TEST(Properties, ReallocFailureFallsBackToFreshBlock) {
  List a;
  for (uint32_t i = 1; i <= 16; ++i) SetIntProperty(&a.l, i, i * 10);
  ASSERT_EQ(a.l.capacity, 16u);
  MKSetAllocFailure(1, 0);  // only the realloc fails; the fresh allocation works
  // With realloc refused, the 16 entries have to be carried over to the new block; the loop below
  // checks that each still has its value.
  SetIntProperty(&a.l, 17, 170);
  MKSetAllocFailure(0, 0);
  ASSERT_EQ(a.l.count, 17u);
  EXPECT_EQ(a.l.capacity, 24u);
  for (uint32_t i = 1; i <= 17; ++i) EXPECT_EQ(FindProperty(&a.l, i)->value.u, i * 10);
}

TEST(ImageOps, AppendAndGrowth) {
  ImageOpList ops = {};
  for (uint32_t i = 0; i < 20; ++i) AppendImageOp(&ops, IMGOP_SWAPRB, i);
  EXPECT_EQ(ops.count, 20u);
  // 16 grown by half, the same step as for property lists.
  EXPECT_EQ(ops.capacity, 24u);
  EXPECT_EQ(ops.items[19].value.u, 19u);
  AppendImageOpDouble(&ops, IMGOP_GAMMA, 2.2);
  EXPECT_EQ(ops.items[20].code, uint32_t(IMGOP_GAMMA));
  EXPECT_DOUBLE_EQ(ops.items[20].value.d, 2.2);
  ClearImageOpList(&ops);
}

// The fifth operation is the first to need a larger array. AppendImageOp's result is not looked at
// here, so the loss shows only in the unchanged count; the four earlier operations stay usable.
TEST(ImageOps, FailedGrowthDropsTheOperation) {
  ImageOpList ops = {};
  for (uint32_t i = 0; i < 4; ++i) AppendImageOp(&ops, IMGOP_FLIP, 0);
  MKSetAllocFailure(1, 1);
  AppendImageOp(&ops, IMGOP_MIRROR, 0);
  MKSetAllocFailure(0, 0);
  EXPECT_EQ(ops.count, 4u);
  EXPECT_EQ(ops.items[3].code, uint32_t(IMGOP_FLIP));
  ClearImageOpList(&ops);
}

}  // namespace
