// The host runtime: the short-read protocol of both stream kinds, seeking,
// frame-buffer locks, strings, fault injection and the platform shim.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_runtime/hostlib40.h"
#include "platform/platform.h"
#include "plugin.h"

namespace {

// Both stream kinds over the bytes 0..9.
std::unique_ptr<DSIO> MakeStream(bool file) {
  uint8_t bytes[10];
  // Each byte equals its offset, so a value read back also tells where it came from.
  for (int i = 0; i < 10; ++i) bytes[i] = uint8_t(i);
  if (!file) {
    auto m = std::make_unique<DSizedMemoryBlock>();
    m->Assign(bytes, 10);
    return m;
  }
  std::string path = rstest::TempDir() + "/stream.bin";
  rstest::WriteFile(path, std::vector<uint8_t>(bytes, bytes + 10));
  auto f = std::make_unique<DFileStream>();
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function has
  // to return the stream.
  EXPECT_EQ(f->Open(path.c_str(), DFileStream::kRead), 0u);
  return f;
}

// The parameter picks the stream kind, true for a file and false for memory, so both have to pass
// the same checks.
class StreamTest : public ::testing::TestWithParam<bool> {};

TEST_P(StreamTest, ShortReadConsumesNothingAndGivesRemaining) {
  auto s = MakeStream(GetParam());
  uint8_t buf[16] = {};
  // Status and count come back packed in one 64-bit result, which IoStatus and IoCount take apart.
  int64_t r = s->Read(buf, 4);
  EXPECT_EQ(IoStatus(r), 0u);
  EXPECT_EQ(IoCount(r), 4u);
  EXPECT_EQ(buf[3], 3);
  // Six bytes are left at position 4, so asking for 10 fails. The count of 6 says how many could
  // be read, not how many were, and the position stays at 4. A caller can therefore repeat the
  // read with exactly that count, as the next read does.
  r = s->Read(buf, 10);
  EXPECT_TRUE(IoFailed(r));
  EXPECT_EQ(IoStatus(r), IO_E_ENDOFDATA);
  EXPECT_EQ(IoCount(r), 6u);
  EXPECT_EQ(s->GetCurPos(), 4);
  r = s->Read(buf, 6);
  EXPECT_EQ(IoCount(r), 6u);
  EXPECT_EQ(buf[5], 9);
  // Exactly at the end the same rule gives the end-of-data status with a count of 0.
  r = s->Read(buf, 1);
  EXPECT_EQ(IoStatus(r), IO_E_ENDOFDATA);
  EXPECT_EQ(IoCount(r), 0u);
}

TEST_P(StreamTest, SeekOriginsAndRandomRead) {
  auto s = MakeStream(GetParam());
  EXPECT_EQ(s->GetDataSize(), 10);
  // A seek returns the new position as its count: 10 - 3 = 7, then 7 + 1 = 8. Going back 20 from
  // there would land before the start and fails, as does the unknown origin 7.
  EXPECT_EQ(IoCount(s->Seek(SEEK_FROM_END, -3)), 7u);
  EXPECT_EQ(IoCount(s->Seek(SEEK_FROM_CURRENT, 1)), 8u);
  EXPECT_TRUE(IoFailed(s->Seek(SEEK_FROM_CURRENT, -20)));
  EXPECT_TRUE(IoFailed(s->Seek(7, 0)));
  uint8_t b = 0;
  EXPECT_EQ(IoCount(s->RandomRead(&b, 1, 0, 5)), 1u);
  EXPECT_EQ(b, 5);
  // The random read moves the stream: the position is now just past byte 5, not back at the 8
  // reached earlier.
  EXPECT_EQ(s->GetCurPos(), 6);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "File" : "Memory"; });

TEST(Streams, WriteGrowAndSetNewSize) {
  std::string path = rstest::TempDir() + "/write.bin";
  DFileStream f;
  ASSERT_EQ(f.Open(path.c_str(), DFileStream::kCreate), 0u);
  DSizedMemoryBlock m;
  for (DSIO* s : {static_cast<DSIO*>(&f), static_cast<DSIO*>(&m)}) {
    EXPECT_EQ(IoCount(s->Write("abcdef", 6)), 6u);
    // Seeking past the 6 bytes written is allowed, and the next write extends the stream to 10 + 1
    // = 11 bytes.
    s->Seek(SEEK_FROM_START, 10);
    EXPECT_EQ(IoCount(s->Write("z", 1)), 1u);
    EXPECT_EQ(s->GetDataSize(), 11);
    // Shrinking keeps the first 3 bytes. The position was left far beyond them, so the stream is
    // rewound before they are read back.
    EXPECT_EQ(s->SetNewSize(3), 0);
    EXPECT_EQ(s->GetDataSize(), 3);
    char back[3];
    s->Seek(SEEK_FROM_START, 0);
    EXPECT_EQ(IoCount(s->Read(back, 3)), 3u);
    EXPECT_EQ(std::memcmp(back, "abc", 3), 0);
  }
  DFileStream missing;
  EXPECT_EQ(missing.Open("/nonexistent/dir/file", DFileStream::kRead), IO_E_OPEN);
}

TEST(Streams, FaultInjection) {
  DSizedMemoryBlock m;
  m.Assign("0123456789", 10);
  // The wrapper makes the ten-byte source look 4 bytes long, both in its reported size and in the
  // short read, which follows the same protocol as a real end of data.
  DFaultStream ends(&m, DFaultStream::kEndAfter, 4);
  char b[8];
  EXPECT_EQ(ends.GetDataSize(), 4);
  int64_t r = ends.Read(b, 6);
  EXPECT_EQ(IoStatus(r), IO_E_ENDOFDATA);
  EXPECT_EQ(IoCount(r), 4u);

  // The wrappers share the inner stream, so it is rewound before the next one starts, wherever the
  // first left it.
  m.Seek(SEEK_FROM_START, 0);
  // The limit counts bytes: the first 5 pass and the read of one more fails.
  DFaultStream reads(&m, DFaultStream::kFailReads, 5);
  EXPECT_FALSE(IoFailed(reads.Read(b, 5)));
  EXPECT_TRUE(IoFailed(reads.Read(b, 1)));

  DSizedMemoryBlock out;
  DFaultStream writes(&out, DFaultStream::kFailWrites, 3);
  EXPECT_FALSE(IoFailed(writes.Write("abc", 3)));
  EXPECT_TRUE(IoFailed(writes.Write("d", 1)));
  // The refused write must not reach the inner stream, which still holds only "abc".
  EXPECT_EQ(out.Size(), 3u);
}

TEST(FrameBuffer, RowAccessModes) {
  DMemoryFrameBuffer fb;
  ASSERT_EQ(fb.Create(5, 3, 24), 0u);
  // Five pixels of 24 bits take 15 bytes, and the line is padded to 16.
  EXPECT_EQ(fb.GetLineByteWidth(), 16u);
  DBitsData lock = {};
  int32_t status = 0;
  uint8_t* row = fb.LockRow(1, FB_ACCESS_WRITE, &lock, &status);
  ASSERT_NE(row, nullptr);
  std::memset(row, 0x5A, 15);
  fb.UnlockRow(&lock);
  uint8_t copy[16] = {};
  DBitsData c = {};
  // For READCOPY the caller describes its own buffer, and the lock returns that buffer instead of
  // a pointer into the frame. Bytes 0 to 14 receive the 0x5A written above, while byte 15 is
  // padding and must stay 0.
  c.width = 15;
  c.rows = 1;
  c.stride = 16;
  c.bits = copy;
  EXPECT_EQ(fb.LockRow(1, FB_ACCESS_READCOPY, &c, &status), copy);
  EXPECT_EQ(copy[14], 0x5A);
  EXPECT_EQ(copy[15], 0);
  EXPECT_NE(fb.LockRow(2, FB_ACCESS_READ, &lock, &status), nullptr);
  EXPECT_NE(fb.LockRow(0, FB_ACCESS_READWRITE, &lock, &status), nullptr);
  // Reset before each refused lock, so a negative status can only come from that call. Row 3 is
  // one past the last of three rows, and 4 is not an accepted access mode.
  status = 0;
  EXPECT_EQ(fb.LockRow(3, FB_ACCESS_WRITE, &lock, &status), nullptr);
  EXPECT_LT(status, 0);
  status = 0;
  EXPECT_EQ(fb.LockRow(0, 4, &lock, &status), nullptr);
  EXPECT_LT(status, 0);
}

TEST(FrameBuffer, Rectangles) {
  DMemoryFrameBuffer fb;
  ASSERT_EQ(fb.Create(4, 4, 32), 0u);
  DBitsData lock = {};
  // The order is left, top, right, bottom, with right and bottom exclusive. At 4 bytes per pixel
  // the width is (4 - 1) * 4 = 12 bytes, there is 3 - 2 = 1 row, and the bits start 1 * 4 bytes
  // into row 2.
  const int32_t rect[4] = {1, 2, 4, 3};
  ASSERT_EQ(fb.LockRect(rect, FB_ACCESS_READWRITE, &lock), 0u);
  EXPECT_EQ(lock.bits, fb.Row(2) + 4);
  EXPECT_EQ(lock.width, 12u);
  EXPECT_EQ(lock.rows, 1u);
  fb.UnlockRect(&lock);
  // The bottom of 5 lies beyond the 4 rows of the buffer.
  const int32_t outside[4] = {0, 3, 4, 5};
  uint32_t s = fb.LockRect(outside, FB_ACCESS_READ, &lock);
  EXPECT_TRUE((s & 0x80000000u) && !(s & 0x40000000u));
}

TEST(FrameBuffer, RefusesSizesThatDoNotFit) {
  DMemoryFrameBuffer fb;
  // A row of 0xFFFFFFFF pixels at 4 bytes each needs about 16 GiB, more than a 32-bit line width
  // can hold. The next size comes to about 2^62 bytes, and there any failure status will do.
  EXPECT_EQ(fb.Create(0xFFFFFFFF, 2, 32), FMT_E_INVALIDARG);
  EXPECT_NE(fb.Create(0x7FFFFFFF, 0x7FFFFFFF, 8), 0u);
}

TEST(Memory, AllocatorZeroFillsAndInjectsFailures) {
  auto* p = static_cast<uint8_t*>(MKallocI(64, MK_ZERO_FILL));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
  // Filling with ones separates the old contents from the grown part: byte 63 must keep its 1, and
  // byte 64 must be 0 although the realloc was not given the zero-fill flag.
  std::memset(p, 1, 64);
  p = static_cast<uint8_t*>(MKreallocI(p, 128, 0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[63], 1);
  EXPECT_EQ(p[64], 0);
  // Makes the second allocation from here fail, and only that one. A realloc counts as an
  // allocation, so the first block succeeds, the realloc returns null and the second block
  // succeeds again.
  MKSetAllocFailure(2, 0);
  void* a = MKallocI(8, MK_ZERO_FILL);
  EXPECT_NE(a, nullptr);
  // The result is not stored in p, since the old block is still owned and has to be freed through
  // p below.
  EXPECT_EQ(MKreallocI(p, 256, 0), nullptr);
  void* b = MKallocI(8, MK_ZERO_FILL);
  EXPECT_NE(b, nullptr);
  MKSetAllocFailure(0, 0);
  EXPECT_EQ(p[63], 1) << "a failed realloc leaves the old block valid";
  MKfree(a);
  MKfree(b);
  MKfree(p);
  MKfree(nullptr);
}

// Blocks handed back and taken again come back zeroed, small ones (cleared
// by MKallocI) and large ones (zero pages) alike.
TEST(Memory, ReusedBlocksComeBackZeroed) {
  for (uint64_t size : {uint64_t(24), uint64_t(1000), uint64_t(2000), uint64_t(64 * 1024 - 1),
                        uint64_t(64 * 1024), uint64_t(300000)}) {
    SCOPED_TRACE(size);
    // The first round may get memory never used before. Later rounds can get back the block just
    // filled with 0xA5, which is where missing clearing would show.
    for (int round = 0; round < 3; ++round) {
      auto* p = static_cast<uint8_t*>(MKallocI(size, MK_ZERO_FILL));
      ASSERT_NE(p, nullptr);
      uint64_t nonzero = 0;
      for (uint64_t i = 0; i < size; ++i) nonzero += p[i] != 0;
      EXPECT_EQ(nonzero, 0u);
      std::memset(p, 0xA5, size);
      MKfree(p);
    }
  }
}

// The allocation and live-block counts stay exact when threads allocate,
// free each other's blocks and end, and when later threads take over the
// counts of ended ones.
TEST(Memory, CountsStayExactAcrossThreads) {
  // The counts cover the whole process, so the test compares them with these starting values and
  // not with zero.
  const int64_t live = MKLiveBlocks();
  const uint64_t allocs = MKAllocCount();
  constexpr int kThreads = 6, kBlocks = 200;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Sized up front so that each thread appends only to its own inner vector and needs no lock.
    std::vector<std::vector<void*>> kept(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&kept, t] {
        for (int i = 0; i < kBlocks; ++i) {
          void* p = MKallocI(16 + uint64_t(i), 255);
          if (i % 2)
            MKfree(p);
          else
            kept[size_t(t)].push_back(p);
        }
      });
    for (auto& th : threads) th.join();
    // Each thread frees its 100 odd-numbered blocks at once and keeps the other 100, so 6 * 200 /
    // 2 = 600 more blocks are live. The allocation count never falls and grows by 1200 a round.
    EXPECT_EQ(MKLiveBlocks(), live + kThreads * kBlocks / 2);
    EXPECT_EQ(MKAllocCount(), allocs + uint64_t(round + 1) * kThreads * kBlocks);
    // Each thread frees the blocks another one kept.
    threads.clear();
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&kept, t] {
        for (void* p : kept[size_t((t + 1) % kThreads)]) MKfree(p);
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(MKLiveBlocks(), live);
  }
}

TEST(Strings, AppendCopyAndNarrow) {
  DStringW* s = new DStringW;
  ASSERT_NE(s, nullptr);
  // A length of -1 takes the whole text, while 2 takes just "cd", giving "abcd".
  s->Append("ab", -1);
  s->Append("cdef", 2);
  EXPECT_EQ(s->GetLength(), 4);
  EXPECT_STREQ(s->GetText(), L"abcd");
  // U+0100 does not fit in one narrow character and becomes '?', so the length stays 3.
  s->Copy(L"x\u0100y", -1);
  DString narrow(s);
  EXPECT_STREQ(narrow.GetText(), "x?y");
  EXPECT_EQ(narrow.GetLength(), 3);
  DString part(L"hello", 2);
  EXPECT_STREQ(part.GetText(), "he");
  s->Empty();
  EXPECT_EQ(s->GetLength(), 0);
  delete s;
  // Fails the very next allocation. Creating a DStringW then gives null and does not throw, so
  // code that creates one has to check the pointer.
  MKSetAllocFailure(1, 0);
  DStringW* none = new DStringW;
  MKSetAllocFailure(0, 0);
  EXPECT_EQ(none, nullptr);
}

TEST(StatusTexts, RegisterLookUpUnregister) {
  const DS_ECodeDescription table[] = {{0x0042, "Forty-two"}};
  EXPECT_EQ(RegisterFacilityErrorInfo(300, table, 1, "Test"), 0u);
  const char* name = nullptr;
  // The facility is shifted to bit 16 and the code sits in the low bits, giving 0x832C0042. The
  // value 300 needs nine bits, 16 to 24, so it does not run into bit 25.
  uint32_t status = 0x80000000u | (1u << 25) | (300u << 16) | 0x42;
  EXPECT_STREQ(GetStatusText(status, &name), "Forty-two");
  EXPECT_STREQ(name, "Test");
  UnRegisterFacilityErrorInfo(300);
  EXPECT_EQ(GetStatusText(status, nullptr), nullptr);
}

// Fresh pages of memory no access may touch, or that may only be read
// (VirtualAlloc on Windows, mmap elsewhere); null when none are given.
enum class Access { kNone, kRead };
void* MapPages(size_t size, Access access) {
#ifdef _WIN32
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT,
                      access == Access::kNone ? PAGE_NOACCESS : PAGE_READONLY);
#else
  void* p = mmap(nullptr, size, access == Access::kNone ? PROT_NONE : PROT_READ,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, not null, so it is translated to let callers make one
  // check on every system.
  return p == MAP_FAILED ? nullptr : p;
#endif
}
void UnmapPages(void* p, size_t size) {
#ifdef _WIN32
  (void)size;
  // MEM_RELEASE frees the whole reservation and requires a size of 0, which is why the size
  // parameter goes unused here.
  VirtualFree(p, 0, MEM_RELEASE);
#else
  munmap(p, size);
#endif
}
size_t PageSize() {
#ifdef _WIN32
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return size_t(si.dwPageSize);
#else
  return size_t(sysconf(_SC_PAGESIZE));
#endif
}

TEST(Platform, BadPointers) {
  char good[64] = {};
  EXPECT_FALSE(IsBadReadPtr(good, sizeof(good)));
  EXPECT_FALSE(IsBadWritePtr(good, sizeof(good)));
  EXPECT_TRUE(IsBadReadPtr(nullptr, 4));
  EXPECT_TRUE(IsBadWritePtr(nullptr, 4));
  const size_t page = PageSize();
  void* none = MapPages(page, Access::kNone);
  void* ro = MapPages(page, Access::kRead);
  ASSERT_NE(none, nullptr);
  ASSERT_NE(ro, nullptr);
  EXPECT_TRUE(IsBadReadPtr(none, 16));
  // The read-only page tells the two probes apart: it is good for reading and bad for writing.
  EXPECT_FALSE(IsBadReadPtr(ro, 16));
  EXPECT_TRUE(IsBadWritePtr(ro, 16));
  UnmapPages(none, page);
  UnmapPages(ro, page);
  // The write probe leaves the contents as they were.
  std::memset(good, 7, sizeof(good));
  IsBadWritePtr(good, sizeof(good));
  EXPECT_EQ(good[63], 7);
}

// A remembered context is taken as good without a probe, until it is
// forgotten: from then on every thread probes it again, also one that had
// found it remembered just before.
TEST(Platform, RememberedContextsSkipTheProbeUntilForgotten) {
#ifdef _WIN32
  // IsBadReadPtr and IsBadWritePtr are the system's there, which probe every
  // pointer: remembered contexts serve the stand-ins of other systems.
  GTEST_SKIP() << "the system's pointer probes do not consult remembered contexts";
#endif
  const size_t page = PageSize();
  void* none = MapPages(page, Access::kNone);
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(IsBadReadPtr(none, 16));
  RememberContext(none);
  // Touching this page would fault, so calling it good shows that the remembered entry was used
  // and no probe was made.
  EXPECT_FALSE(IsBadReadPtr(none, 16));
  EXPECT_FALSE(IsBadWritePtr(none, 16));
  bool otherThreadSaw = false, otherThreadAfter = false;
  std::mutex m;
  std::condition_variable cv;
  // Orders the two threads: 1 means the other thread has seen the context remembered, 2 means this
  // thread has forgotten it. The waits test the value, so a notification sent before the wait
  // begins is not lost.
  int step = 0;
  std::thread other([&] {
    otherThreadSaw = !IsBadReadPtr(none, 16);
    {
      std::unique_lock<std::mutex> lock(m);
      step = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return step == 2; });
    }
    otherThreadAfter = IsBadReadPtr(none, 16);
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return step == 1; });
    // Done before step becomes 2, so the other thread's second check is sure to come after it. An
    // answer which that thread had kept from its first check would show up as a wrong result.
    ForgetContext(none);
    step = 2;
    cv.notify_all();
  }
  other.join();
  EXPECT_TRUE(otherThreadSaw);
  EXPECT_TRUE(otherThreadAfter);
  EXPECT_TRUE(IsBadReadPtr(none, 16));
  EXPECT_FALSE(IsRememberedContext(none));
  UnmapPages(none, page);
}

// Contexts that share a window of the registry: it keeps as many as the
// window holds, a further one is probed as any pointer, and a slot freed by
// a forgotten context takes the next one. Threads remembering and
// forgetting contexts of one window at once each find their own.
TEST(Platform, ContextWindowFillsAndFrees) {
#ifdef _WIN32
  GTEST_SKIP() << "the system's pointer probes do not consult remembered contexts";
#endif
  // The registry's window size is repeated here. The region offers 65536 addresses at 16-byte
  // steps over 1024 windows, about 64 for each, and the test needs 25 that share one.
  constexpr size_t kWindow = 16, kRegion = 1 << 20;
  void* none = MapPages(kRegion, Access::kNone);
  ASSERT_NE(none, nullptr);
  // Pointers of the region whose window starts where the first one's does
  // (the window is picked by a hash of the address, of which 16-byte steps
  // give a spread).
  auto window = [](const void* p) {
    // Has to match the hash the registry uses. The shift by 54 leaves the top 10 bits, hence 1024
    // windows; with a different hash the chosen pointers would no longer compete for the same
    // slots.
    return (uint64_t(reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15u) >> 54;
  };
  std::vector<char*> same;
  char* base = static_cast<char*>(none);
  for (size_t off = 0; off < kRegion && same.size() < kWindow + 1 + 8; off += 16)
    if (same.empty() || window(base + off) == window(same[0])) same.push_back(base + off);
  // Entries 0 to 15 fill the window, entry 16 is the one too many, and entries 17 to 24 go to the
  // eight threads.
  ASSERT_EQ(same.size(), kWindow + 1 + 8);
  for (size_t i = 0; i < kWindow; ++i) RememberContext(same[i]);
  for (size_t i = 0; i < kWindow; ++i) EXPECT_FALSE(IsBadReadPtr(same[i], 16)) << i;
  RememberContext(same[kWindow]);
  EXPECT_TRUE(IsBadReadPtr(same[kWindow], 16)) << "window full: probed";
  RememberContext(same[3]);  // again: still once
  // One call is enough although the context was remembered twice, because entries are not counted.
  ForgetContext(same[3]);
  EXPECT_TRUE(IsBadReadPtr(same[3], 16));
  RememberContext(same[kWindow]);
  EXPECT_FALSE(IsBadReadPtr(same[kWindow], 16)) << "takes the freed slot";
  // Empties the window before the threads start. Their eight contexts then fit in its 16 slots, so
  // a context not found after being remembered is an error and not a full window.
  for (size_t i = 0; i <= kWindow; ++i) ForgetContext(same[i]);
  for (size_t i = 0; i <= kWindow; ++i) EXPECT_FALSE(IsRememberedContext(same[i])) << i;

  std::vector<std::thread> threads;
  // Each thread counts errors in its own element, and the counts are read only after the joins, so
  // no lock is needed.
  std::vector<int> wrong(8, 0);
  for (size_t t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      char* mine = same[kWindow + 1 + t];
      for (int round = 0; round < 2000; ++round) {
        RememberContext(mine);
        wrong[t] += !IsRememberedContext(mine);
        ForgetContext(mine);
        wrong[t] += IsRememberedContext(mine);
      }
    });
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << t;
  UnmapPages(none, kRegion);
}

TEST(Platform, TextHelpers) {
  EXPECT_EQ(lstrcmpiW(L"Author", L"aUTHOR"), 0);
  EXPECT_LT(lstrcmpiW(L"abc", L"abd"), 0);
  EXPECT_GT(lstrcmpiW(L"b", L"A"), 0);
  char buf[8];
  // The limit of 5 includes the terminator, so four characters are copied.
  lstrcpynA(buf, "abcdefghij", 5);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(lstrlenA("xyz"), 3);
  char out[32];
  EXPECT_EQ(wsprintfA(out, "%d-%s", 12, "ab"), 5);
  EXPECT_STREQ(out, "12-ab");
}

}  // namespace
