// Output that appears only when complete.
#include "rsformats/hostkit/outfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plugin.h"

namespace rskit {
namespace {

std::string Dir(const std::string& name) {
  std::string d = rstest::TempDir() + "/" + name;
  std::error_code ec;
  std::filesystem::create_directory(d, ec);
  return d;
}

size_t Entries(const std::string& dir) {
  size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' || std::string(e->d_name).size() > 2;
  ::closedir(d);
  return n;
}

std::string Contents(const std::string& path) {
  std::vector<uint8_t> b = rstest::ReadFile(path);
  return std::string(b.begin(), b.end());
}

TEST(OutputFile, AppearsOnlyOnCommit) {
  std::string dir = Dir("commit");
  std::string path = dir + "/out.bin";
  OutputFile out;
  std::string error;
  ASSERT_TRUE(out.Open(path, false, &error)) << error;
  ASSERT_FALSE(out.TempPath().empty());
  EXPECT_EQ(out.TempPath().substr(0, dir.size()), dir);  // beside the target
  out.Stream()->Write("hello", 5);
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  ASSERT_TRUE(out.Commit(&error)) << error;
  EXPECT_EQ(Contents(path), "hello");
  EXPECT_EQ(Entries(dir), 1u);
}

// Finished outputs wait closed: their bytes are in the temporary files, the
// targets appear only on Commit, and Abort still leaves nothing.
TEST(OutputFile, FinishedOutputsWaitForCommitOrAbort) {
  std::string dir = Dir("finish");
  std::vector<std::unique_ptr<OutputFile>> outs;
  std::string error;
  for (int i = 0; i < 3; ++i) {
    outs.push_back(std::make_unique<OutputFile>());
    ASSERT_TRUE(outs.back()->Open(dir + "/out" + std::to_string(i), false, &error)) << error;
    outs.back()->Stream()->Write("page", 4);
    ASSERT_TRUE(outs.back()->Finish(&error)) << error;
    EXPECT_EQ(Contents(outs.back()->TempPath()), "page");
    ASSERT_TRUE(outs.back()->Finish(&error)) << error;  // a second time: nothing to do
  }
  EXPECT_EQ(Entries(dir), 3u);  // the three temporary files
  ASSERT_TRUE(outs[0]->Commit(&error)) << error;
  outs[1]->Abort();
  outs.pop_back();  // dropped unfinished business: removed like an abort
  EXPECT_EQ(Contents(dir + "/out0"), "page");
  EXPECT_EQ(Entries(dir), 1u);
}

#ifdef _WIN32

// Process limits, signals, fork, named pipes and /dev/null are POSIX's: the
// cases that need them skip on Windows.
TEST(OutputFile, AHeldBackWriteThatFailsAtCommitLeavesNothing) {
  GTEST_SKIP() << "Windows has no file size limit for a process (setrlimit) nor fork";
}

#else

TEST(OutputFile, AHeldBackWriteThatFailsAtCommitLeavesNothing) {
  // The file stream holds small writes back until Commit; the file size
  // limit makes that last write fail, which must fail the Commit, not give a
  // cut-short file.
  std::string dir = Dir("commitfail");
  std::string path = dir + "/out.bin";
  rstest::WriteFile(path, {'o', 'l', 'd'});
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {1024, 1024};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(3);
    OutputFile out;
    std::string error;
    if (!out.Open(path, false, &error)) ::_exit(4);
    std::vector<uint8_t> row(100, 'x');
    for (int i = 0; i < 20; ++i)  // 2000 bytes, each write accepted
      if (IoFailed(out.Stream()->Write(row.data(), row.size()))) ::_exit(5);
    bool committed = out.Commit(&error);
    ::_exit(committed ? 1 : error.rfind("write failed", 0) == 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // 1: committed, 2: another error
  EXPECT_EQ(Contents(path), "old");
  EXPECT_EQ(Entries(dir), 1u);
}

#endif

TEST(OutputFile, AbortLeavesAnExistingFileUntouched) {
  std::string dir = Dir("abort");
  std::string path = dir + "/out.bin";
  rstest::WriteFile(path, {'o', 'l', 'd'});
  {
    OutputFile out;
    std::string error;
    ASSERT_TRUE(out.Open(path, false, &error));
    out.Stream()->Write("new data", 8);
    out.Abort();
  }
  {
    OutputFile out;  // destroyed without a commit
    std::string error;
    ASSERT_TRUE(out.Open(path, false, &error));
    out.Stream()->Write("more", 4);
  }
  EXPECT_EQ(Contents(path), "old");
  EXPECT_EQ(Entries(dir), 1u);
}

TEST(OutputFile, NoClobberAndDevices) {
#ifdef _WIN32
  GTEST_SKIP() << "the device case writes to /dev/null and checks it is a character device";
#else
  std::string dir = Dir("clobber");
  std::string path = dir + "/out.bin";
  rstest::WriteFile(path, {'x'});
  OutputFile a;
  std::string error;
  EXPECT_FALSE(a.Open(path, true, &error));
  EXPECT_NE(error.find("--no-clobber"), std::string::npos);
  EXPECT_FALSE(a.Open(dir, false, &error));  // a directory
  // A device is written in place, never renamed over.
  OutputFile dev;
  ASSERT_TRUE(dev.Open("/dev/null", false, &error));
  EXPECT_TRUE(dev.TempPath().empty());
  dev.Stream()->Write("abc", 3);
  EXPECT_TRUE(dev.Commit(&error)) << error;
  struct stat st;
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_TRUE(SameFile(path, dir + "/./out.bin"));
  EXPECT_FALSE(SameFile(path, "/dev/null"));
#endif
}

// Standard output, pipes and devices stream when allowed: a pipe sees the
// bytes before the commit once a few hundred KiB have gathered, never before
// for a small output; seeks reach only what is not sent; an abort keeps what
// was sent; regular files still appear only on commit.
TEST(OutputFile, StreamedOutputsSendAsTheyGo) {
#ifdef _WIN32
  GTEST_SKIP() << "named pipes made by mkfifo and F_SETPIPE_SZ are POSIX's";
#else
  std::string dir = Dir("stream");
  std::string fifo = dir + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // Room for everything the test sends, so that no write waits for a read.
  if (::fcntl(reader, F_SETPIPE_SZ, 1 << 20) < (1 << 19)) GTEST_SKIP() << "no 1 MiB pipe";
  auto drain = [reader]() {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    return got;
  };
  std::string error;
  {
    OutputFile small;
    ASSERT_TRUE(small.Open(fifo, false, &error)) << error;
    small.AllowStreaming();
    EXPECT_TRUE(small.Streaming());
    DSIO* s = small.Stream();
    s->Write("head", 4);
    EXPECT_FALSE(IoFailed(s->Seek(SEEK_FROM_START, 1)));  // within what is held
    s->Write("H", 1);
    EXPECT_EQ(drain(), "");
    ASSERT_TRUE(small.Commit(&error)) << error;
    EXPECT_EQ(drain(), "hHad");
  }
  {
    OutputFile big;
    ASSERT_TRUE(big.Open(fifo, false, &error)) << error;
    big.AllowStreaming();
    DSIO* s = big.Stream();
    std::string block(40000, 'b');
    for (int i = 0; i < 8; ++i) ASSERT_FALSE(IoFailed(s->Write(block.data(), block.size())));
    // Sent before any commit once 256 KiB had gathered (the seventh block);
    // the eighth is held.
    std::string got = drain();
    EXPECT_EQ(got, std::string(280000, 'b'));
    EXPECT_EQ(big.Sent(), 280000u);
    EXPECT_TRUE(IoFailed(s->Seek(SEEK_FROM_START, 0)));  // already sent
    EXPECT_EQ(IoStatus(s->Seek(SEEK_FROM_START, 0)), IO_E_SEEK);
    EXPECT_TRUE(IoFailed(s->SetNewSize(10)));
    s->Write("tail", 4);
    big.Abort();  // what was sent stays sent; the held tail is dropped
    EXPECT_EQ(drain(), "");
  }
  ::close(reader);
  // A regular file does not stream.
  OutputFile file;
  ASSERT_TRUE(file.Open(dir + "/out.bin", false, &error));
  file.AllowStreaming();
  EXPECT_FALSE(file.Streaming());
  std::string block(300000, 'f');
  file.Stream()->Write(block.data(), block.size());
  struct stat st;
  EXPECT_NE(::stat((dir + "/out.bin").c_str(), &st), 0);
  ASSERT_TRUE(file.Commit(&error));
  EXPECT_EQ(Contents(dir + "/out.bin"), block);
#endif
}

}  // namespace
TEST(OutputFile, TerminatingSignalRemovesTheTemporaryFile) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX signals sent to a forked child";
#else
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::string dir = Dir("signal" + std::to_string(sig));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Two outputs in progress, as in a batch on several threads.
      OutputFile a, b;
      std::string error;
      if (!a.Open(dir + "/a.bin", false, &error) || !b.Open(dir + "/b.bin", false, &error))
        ::_exit(2);
      a.Stream()->Write("partial", 7);
      ::raise(sig);
      ::_exit(3);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(Entries(dir), 0u);  // neither the targets nor temporary files
  }
#endif
}

}  // namespace rskit
