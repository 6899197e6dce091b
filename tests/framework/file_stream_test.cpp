// The file stream's buffer: every sequence of reads, seeks, writes and size
// changes gives the same results and bytes as the memory stream, which has no
// buffer; reads that straddle the buffer's end, seeks inside and outside it,
// the short read at the end and writes over buffered bytes are placed on
// purpose, and the bytes written and held back reach the file. Also a write
// that fails once it is sent, the descriptor's offset for an attached file
// and the unbuffered descriptors (appending, pipes).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host_runtime/hostlib40.h"
#include "platform/file_io.h"
#include "plugin.h"

namespace {

constexpr int64_t kB = DFileStream::kBufferBytes;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + (i >> 8) * 13 + (i >> 16));
  return v;
}

enum class Op { kRead, kSeek, kWrite, kSetSize };
struct Step {
  Op op;
  int64_t a;      // read/write: byte count; seek: origin; set size: length
  int64_t b = 0;  // seek: offset
};

// Applies one step to both streams and compares the results, positions,
// sizes and bytes read. `what` names the step in failures.
void Apply(DSIO* file, DSIO* memory, const Step& s, const std::string& what) {
  int64_t rf = 0, rm = 0;
  std::vector<uint8_t> bf, bm;
  switch (s.op) {
    case Op::kRead:
      bf.assign(size_t(s.a), 0xEE);
      bm.assign(size_t(s.a), 0xEE);
      rf = file->Read(bf.data(), uint64_t(s.a));
      rm = memory->Read(bm.data(), uint64_t(s.a));
      break;
    case Op::kSeek:
      rf = file->Seek(int32_t(s.a), s.b);
      rm = memory->Seek(int32_t(s.a), s.b);
      break;
    case Op::kWrite: {
      std::vector<uint8_t> data(size_t(s.a));
      for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0xA0 ^ i ^ uint64_t(s.a));
      rf = file->Write(data.data(), data.size());
      rm = memory->Write(data.data(), data.size());
      break;
    }
    case Op::kSetSize:
      rf = file->SetNewSize(s.a);
      rm = memory->SetNewSize(s.a);
      break;
  }
  ASSERT_EQ(IoStatus(rf), IoStatus(rm)) << what;
  ASSERT_EQ(IoCount(rf), IoCount(rm)) << what;
  ASSERT_EQ(file->GetCurPos(), memory->GetCurPos()) << what;
  ASSERT_EQ(file->GetDataSize(), memory->GetDataSize()) << what;
  // Bytes read are the same; a failed read leaves the caller's memory alone.
  if (s.op == Op::kRead) {
    ASSERT_TRUE(bf == bm) << what << (IoFailed(rf) ? ": memory touched" : ": bytes differ");
  }
}

struct Pair {
  DFileStream file;
  DSizedMemoryBlock memory;
  explicit Pair(const std::vector<uint8_t>& content, const std::string& name) {
    std::string path = rstest::TempDir() + "/" + name;
    rstest::WriteFile(path, content);
    EXPECT_EQ(file.Open(path.c_str(), DFileStream::kReadWrite), 0u);
    memory.Assign(content.data(), content.size());
  }
};

TEST(FileStreamBuffer, PlacedStepsMatchTheMemoryStream) {
  const int64_t size = 3 * kB + 123;
  Pair p(Pattern(size_t(size)), "placed.bin");
  const std::vector<Step> steps = {
      {Op::kRead, 1},                   // fills the buffer
      {Op::kRead, kB - 4},              // ends three bytes before its end
      {Op::kRead, 10},                  // straddles the end: 3 held, 7 new
      {Op::kSeek, 1, -5},               // back, inside the new buffer
      {Op::kRead, 20},                  //
      {Op::kSeek, 1, -30},              // before the buffer's start
      {Op::kRead, 20},                  // refills from there
      {Op::kSeek, 0, kB - 1},           //
      {Op::kRead, 2},                   // one byte on each side of a boundary
      {Op::kRead, kB},                  // a full-size read, straight through
      {Op::kRead, kB + 7},              // larger than the buffer, partly held
      {Op::kSeek, 0, 5},                // far outside the buffer
      {Op::kRead, 3},                   //
      {Op::kSeek, 2, -5},               // near the end
      {Op::kRead, 6},                   // short read: fails, gives 5, takes nothing
      {Op::kRead, 5},                   // the remaining bytes exactly
      {Op::kRead, 1},                   // at the end: 0 left
      {Op::kSeek, 2, 10},               // past the end
      {Op::kRead, 1},                   // 0 left
      {Op::kSeek, 1, -kB},              // back into the data
      {Op::kRead, kB + 200},            // more than remains: gives kB - 10
      {Op::kSeek, 0, 100},              //
      {Op::kRead, 50},                  // buffer at 100..
      {Op::kSeek, 0, 120},              //
      {Op::kWrite, 8},                  // over buffered bytes
      {Op::kSeek, 0, 100},              //
      {Op::kRead, 40},                  // sees the new bytes
      {Op::kRead, 4},                   // position after a write then read
      {Op::kWrite, 3},                  // write right after a buffered read
      {Op::kRead, 5},                   //
      {Op::kSeek, 2, 0},                //
      {Op::kWrite, 9},                  // appends: the size grows
      {Op::kSeek, 2, -12},              //
      {Op::kRead, 12},                  // reads the appended bytes
      {Op::kSeek, 0, 2 * kB},           //
      {Op::kRead, 16},                  // buffer over 2 kB..
      {Op::kSetSize, 2 * kB + 8},       // cuts into the buffered range
      {Op::kSeek, 0, 2 * kB},           //
      {Op::kRead, 16},                  // only 8 left now
      {Op::kRead, 8},                   //
      {Op::kSeek, 0, size + 50},        // beyond the end
      {Op::kWrite, 4},                  // leaves a zero-filled gap
      {Op::kSeek, 0, 2 * kB},           //
      {Op::kRead, size + 54 - 2 * kB},  // the kept bytes, the gap, the new bytes
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    Apply(&p.file, &p.memory, steps[i], "step " + std::to_string(i));
    if (HasFatalFailure()) return;
  }
}

TEST(FileStreamBuffer, RandomStepsMatchTheMemoryStream) {
  // Counts and offsets cluster around the buffer's boundaries, where the
  // buffer's bookkeeping is most likely to be off by one.
  const int64_t size = 2 * kB + 777;
  Pair p(Pattern(size_t(size)), "random.bin");
  std::mt19937 rng(20261224);
  auto pick = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  auto nearBoundary = [&]() { return pick(0, 3) * kB + pick(-3, 3); };
  for (int i = 0; i < 3000; ++i) {
    Step s{Op::kRead, 1};
    switch (pick(0, 9)) {
      case 0:
      case 1:
      case 2:
        s = {Op::kRead, pick(1, 16)};
        break;
      case 3:
        s = {Op::kRead, pick(1, kB + 100)};
        break;
      case 4:
        s = {Op::kSeek, 0, std::max<int64_t>(0, nearBoundary())};
        break;
      case 5:
        s = {Op::kSeek, 1, pick(-40, 40)};
        break;
      case 6:
        s = {Op::kSeek, 2, -pick(0, 30)};
        break;
      case 7:
        s = {Op::kRead, std::max<int64_t>(1, nearBoundary())};
        break;
      case 8:
        s = {Op::kWrite, pick(1, 20)};
        break;
      default:
        s = pick(0, 9) == 0 ? Step{Op::kSetSize, size - pick(0, kB)} : Step{Op::kRead, 1};
        break;
    }
    Apply(&p.file, &p.memory, s, "random step " + std::to_string(i));
    if (HasFatalFailure()) return;
  }
}

TEST(FileStreamBuffer, WriterStepsMatchTheMemoryStreamAndReachTheFile) {
  // What a writer does: mostly small writes in order, now and then going
  // back to fill in a length or writing a large block, reading back or
  // asking for the size; the buffer holds the small writes back.
  const std::string path = rstest::TempDir() + "/writer.bin";
  DFileStream file;
  ASSERT_EQ(file.Open(path.c_str(), DFileStream::kCreate), 0u);
  DSizedMemoryBlock memory;
  std::mt19937 rng(20261225);
  auto pick = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  for (int i = 0; i < 2000; ++i) {
    Step s{Op::kWrite, pick(1, 200)};
    const int64_t size = memory.GetDataSize();
    switch (pick(0, 19)) {
      case 0:
        s = {Op::kSeek, 1, -std::min<int64_t>(size, pick(0, 300))};  // back, to patch
        break;
      case 1:
        s = {Op::kSeek, 2, 0};
        break;
      case 2:
        s = {Op::kSeek, 0, std::max<int64_t>(0, size - pick(0, 2 * kB))};  // far back
        break;
      case 3:
        s = {Op::kWrite, pick(kB - 3, kB + 3)};
        break;
      case 4:
        s = {Op::kRead, pick(1, 40)};
        break;
      case 5:
        s = {Op::kSeek, 0, size + pick(1, 30)};  // a gap
        break;
      case 6:
        if (pick(0, 9) == 0) s = {Op::kSetSize, size - std::min<int64_t>(size, pick(0, 100))};
        break;
      default:
        break;
    }
    Apply(&file, &memory, s, "writer step " + std::to_string(i));
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(file.Flush(), 0u);
  file.Close();
  std::vector<uint8_t> want(memory.Data(), memory.Data() + memory.Size());
  EXPECT_TRUE(rstest::ReadFile(path) == want);
}

TEST(FileStreamBuffer, SmallWritesReachTheFileAtClose) {
  const std::string path = rstest::TempDir() + "/rows.bin";
  const std::vector<uint8_t> row = Pattern(192);
  {
    DFileStream s;
    ASSERT_EQ(s.Open(path.c_str(), DFileStream::kCreate), 0u);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(IoCount(s.Write(row.data(), row.size())), 192u);
    EXPECT_EQ(s.GetDataSize(), 64 * 192);
  }  // closed without a Flush
  std::vector<uint8_t> want;
  for (int i = 0; i < 64; ++i) want.insert(want.end(), row.begin(), row.end());
  EXPECT_TRUE(rstest::ReadFile(path) == want);
}

TEST(FileStreamBuffer, AWriteThatFailsWhenSentIsReportedAndSticks) {
  // A descriptor open for reading only: the write is held, then refused.
  const std::string path = rstest::TempDir() + "/readonly.bin";
  rstest::WriteFile(path, Pattern(100));
  const struct {
    const char* sentBy;
  } cases[] = {{"Flush"}, {"Read"}, {"SetNewSize"}, {"a large Write"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentBy);
    int fd = ::open(path.c_str(), O_RDONLY | rsplatform::kBinaryFlag);
    ASSERT_GE(fd, 0);
    DFileStream s;
    s.Attach(fd, true);
    EXPECT_FALSE(IoFailed(s.Write("abc", 3)));  // held back
    const std::string by = c.sentBy;
    if (by == "Flush") {
      EXPECT_EQ(s.Flush(), IO_E_WRITE);
    } else if (by == "Read") {
      uint8_t b[4];
      EXPECT_EQ(IoStatus(s.Read(b, 4)), IO_E_WRITE);
    } else if (by == "SetNewSize") {
      EXPECT_EQ(IoStatus(s.SetNewSize(50)), IO_E_WRITE);
    } else {
      std::vector<uint8_t> big(static_cast<size_t>(kB));
      EXPECT_EQ(IoStatus(s.Write(big.data(), big.size())), IO_E_WRITE);
    }
    // Every later write and flush fails too, so the loss cannot go unseen.
    EXPECT_EQ(IoStatus(s.Write("d", 1)), IO_E_WRITE);
    EXPECT_EQ(s.Flush(), IO_E_WRITE);
  }
  EXPECT_TRUE(rstest::ReadFile(path) == Pattern(100));
}

TEST(FileStreamBuffer, AttachedDescriptorIsLeftAtTheStreamPosition) {
  const std::string path = rstest::TempDir() + "/attached.bin";
  rstest::WriteFile(path, Pattern(1000));
  int fd = ::open(path.c_str(), O_RDONLY | rsplatform::kBinaryFlag);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
  {
    DFileStream s;
    s.Attach(fd, false);
    EXPECT_EQ(s.GetCurPos(), 3);
    uint8_t b[10];
    EXPECT_EQ(IoCount(s.Read(b, 10)), 10u);
    EXPECT_EQ(b[0], Pattern(4)[3]);
  }
  // The stream read ahead, but the descriptor continues after what it took.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 13);
  ::close(fd);
  // Held-back writes reach the file at Close, and the offset follows them.
  fd = ::open(path.c_str(), O_RDWR | rsplatform::kBinaryFlag);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 10, SEEK_SET), 10);
  {
    DFileStream s;
    s.Attach(fd, false);
    EXPECT_EQ(IoCount(s.Write("wxyz", 4)), 4u);
  }
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 14);
  ::close(fd);
  std::vector<uint8_t> want = Pattern(1000);
  std::memcpy(want.data() + 10, "wxyz", 4);
  EXPECT_TRUE(rstest::ReadFile(path) == want);
}

TEST(FileStreamBuffer, AppendingDescriptorWritesAtTheEnd) {
#ifdef _WIN32
  // Windows' C runtime does not tell whether a descriptor appends, so the
  // stream cannot take such a descriptor as unbuffered there.
  GTEST_SKIP() << "the C runtime does not report a descriptor's append mode";
#endif
  const std::string path = rstest::TempDir() + "/append.bin";
  rstest::WriteFile(path, Pattern(100));
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | rsplatform::kBinaryFlag);
  ASSERT_GE(fd, 0);
  DFileStream s;
  s.Attach(fd, true);
  uint8_t b[4];
  EXPECT_EQ(IoCount(s.Read(b, 4)), 4u);
  EXPECT_EQ(IoCount(s.Write("xyz", 3)), 3u);
  EXPECT_EQ(s.GetDataSize(), 103);
  EXPECT_EQ(s.GetCurPos(), 103);
  s.Seek(SEEK_FROM_START, 100);
  EXPECT_EQ(IoCount(s.Read(b, 3)), 3u);
  EXPECT_EQ(std::memcmp(b, "xyz", 3), 0);
}

TEST(FileStreamBuffer, PipeReadsInOrder) {
  int fds[2];
#ifdef _WIN32
  ASSERT_EQ(::_pipe(fds, 4096, O_BINARY), 0);
#else
  ASSERT_EQ(::pipe(fds), 0);
#endif
  ASSERT_EQ(::write(fds[1], "abcdef", 6), 6);
  ::close(fds[1]);
  DFileStream s;
  s.Attach(fds[0], true);
  char b[8] = {};
  EXPECT_EQ(IoCount(s.Read(b, 2)), 2u);
  EXPECT_EQ(IoCount(s.Read(b + 2, 4)), 4u);
  EXPECT_EQ(std::string(b), "abcdef");
  EXPECT_EQ(IoStatus(s.Read(b, 1)), IO_E_ENDOFDATA);
}

}  // namespace
