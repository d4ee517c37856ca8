#include "logger/file_rotator.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>

#include "capture.h"
#include "support.h"

namespace spacetally::logger {
namespace {

using spacetally::testing::FdCapture;
using spacetally::testing::ReadFile;
using spacetally::testing::TempDir;

constexpr int64_t kHour = 3'600'000'000'000;
constexpr int64_t kNoLimit = INT64_MAX;

// The real kernel with a hand-moved clock and failures on demand: `fail`
// sees the call ("open", "stat", "write", "close", "rename", "remove") and
// its path and returns the errno to fail with, or 0.
class FakeOs final : public Os {
 public:
  FakeOs() : wall(RealOs().Now()) {}

  Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) override {
    if (int e = Fails("open", path)) return Error::Sys("open", path, e);
    return Os::Open(path, flags, mode);
  }
  Error Stat(const std::string& path, struct stat* st) override {
    if (int e = Fails("stat", path)) return Error::Sys("stat", path, e);
    return Os::Stat(path, st);
  }
  std::pair<size_t, Error> Write(int fd, const std::string& name, std::string_view data) override {
    if (int e = Fails("write", name)) return {0, Error::Sys("write", name, e)};
    return Os::Write(fd, name, data);
  }
  // Like the kernel: the descriptor is gone even when close reports failure.
  Error Close(UniqueFd& fd, const std::string& name) override {
    Error real = Os::Close(fd, name);
    if (int e = Fails("close", name)) return Error::Sys("close", name, e);
    return real;
  }
  Error Rename(const std::string& from, const std::string& to) override {
    if (int e = Fails("rename", from)) return Error::Sys("rename", from, e);
    return Os::Rename(from, to);
  }
  Error Remove(const std::string& path) override {
    if (int e = Fails("remove", path)) return Error::Sys("remove", path, e);
    return Os::Remove(path);
  }
  Timespec Now() override { return wall; }
  int64_t MonotonicNanos() override { return mono; }

  Timespec wall;
  int64_t mono = 1'000 * kHour;
  std::function<int(std::string_view op, const std::string& path)> fail;

 private:
  int Fails(std::string_view op, const std::string& path) { return fail ? fail(op, path) : 0; }
};

void Put(FileRotator& r, const std::string& line) {
  auto [n, err] = r.Write(line);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(n, line.size());
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Sets a file's modification time `ago` nanoseconds before the fake wall clock.
void SetAge(const std::string& path, const FakeOs& os, int64_t ago) {
  int64_t t = os.wall.sec * 1'000'000'000 + os.wall.nsec - ago;
  struct timespec times[2] = {{t / 1'000'000'000, t % 1'000'000'000},
                              {t / 1'000'000'000, t % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileRotatorTest, FirstWriteCreatesFolderAndFile) {
  TempDir tmp;
  FakeOs os;
  const std::string path = tmp.Join("var/log/exporter.log");
  auto r = NewFileRotator(path, 10'000'000, 168 * kHour, os);
  struct stat st;
  ASSERT_EQ(::stat(tmp.Join("var/log").c_str(), &st), 0) << "folder made up front";
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~0022u & 0777) << "0755 less a usual umask";
  EXPECT_FALSE(Exists(path)) << "no file before the first write";

  Put(*r, "first line\n");
  EXPECT_EQ(ReadFile(path), "first line\n");
  EXPECT_EQ(r->size(), 11);
  EXPECT_FALSE(Exists(path + ".1"));
}

// Reopening appends and keeps counting from the file's size; the file the
// rotator creates in its place starts empty.
TEST(FileRotatorTest, AppendsToExistingFileThenRotatesPastSize) {
  TempDir tmp;
  FakeOs os;
  const std::string path = tmp.Join("exporter.log");
  tmp.WriteFile("exporter.log", "old\n");
  SetAge(path, os, 2 * kHour);
  auto r = NewFileRotator(path, 10, 168 * kHour, os);

  Put(*r, "abc\n");
  EXPECT_EQ(r->size(), 8);
  Put(*r, "defgh\n");  // 8 <= 10 before the write: the crossing write stays
  EXPECT_EQ(ReadFile(path), "old\nabc\ndefgh\n");
  Put(*r, "x\n");  // 14 > 10
  EXPECT_EQ(ReadFile(path + ".1"), "old\nabc\ndefgh\n");
  EXPECT_EQ(ReadFile(path), "x\n");
  EXPECT_EQ(r->size(), 2);
}

// An existing file ages from its modification time on the wall clock; a
// file the rotator made ages on the monotonic clock only.
TEST(FileRotatorTest, AgeLimits) {
  TempDir tmp;
  FakeOs os;
  const std::string path = tmp.Join("exporter.log");
  tmp.WriteFile("exporter.log", "old\n");
  SetAge(path, os, 2 * kHour);
  auto r = NewFileRotator(path, kNoLimit, 168 * kHour, os);

  os.wall.sec += 166 * 3600;  // exactly 168h after the modification: not yet
  Put(*r, "a\n");
  EXPECT_FALSE(Exists(path + ".1"));
  os.wall.nsec += 1;
  Put(*r, "b\n");
  EXPECT_EQ(ReadFile(path + ".1"), "old\na\n");
  EXPECT_EQ(ReadFile(path), "b\n");

  os.wall.sec += 1000 * 3600;  // the wall clock does not age the new file
  Put(*r, "c\n");
  EXPECT_FALSE(Exists(path + ".2"));
  os.mono += 168 * kHour + 1;
  Put(*r, "d\n");
  EXPECT_EQ(ReadFile(path + ".2"), "old\na\n");
  EXPECT_EQ(ReadFile(path + ".1"), "b\nc\n");
  EXPECT_EQ(ReadFile(path), "d\n");
}

TEST(FileRotatorTest, OldFileRotatesAtFirstWrite) {
  TempDir tmp;
  FakeOs os;
  const std::string path = tmp.Join("exporter.log");
  tmp.WriteFile("exporter.log", "last week\n");
  SetAge(path, os, 8 * 24 * kHour);
  auto r = NewFileRotator(path, 10'000'000, 168 * kHour, os);
  Put(*r, "new\n");
  EXPECT_EQ(ReadFile(path + ".1"), "last week\n");
  EXPECT_EQ(ReadFile(path), "new\n");
}

TEST(FileRotatorTest, SizeLimitZeroGivesOneLinePerFileAndKeepsFour) {
  TempDir tmp;
  FakeOs os;
  const std::string path = tmp.Join("exporter.log");
  auto r = NewFileRotator(path, 0, 168 * kHour, os);
  for (int i = 1; i <= 6; ++i) Put(*r, std::to_string(i) + "\n");  // five rotations
  EXPECT_EQ(ReadFile(path), "6\n");
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(ReadFile(path + "." + std::to_string(i)), std::to_string(6 - i) + "\n");
  EXPECT_FALSE(Exists(path + ".5"));
}

TEST(FileRotatorTest, AgeLimitZeroRotatesEvenTheFirstWrite) {
  TempDir tmp;
  FakeOs os;  // the clock never moves
  const std::string path = tmp.Join("exporter.log");
  auto r = NewFileRotator(path, kNoLimit, 0, os);
  Put(*r, "a\n");
  EXPECT_EQ(ReadFile(path + ".1"), "") << "the first rotation leaves an empty file";
  EXPECT_EQ(ReadFile(path), "a\n");
  Put(*r, "b\n");
  EXPECT_EQ(ReadFile(path + ".2"), "");
  EXPECT_EQ(ReadFile(path + ".1"), "a\n");
  EXPECT_EQ(ReadFile(path), "b\n");
}

// 4 is deleted, 3 moves to 4, the missing 2 is skipped, 1 moves to 2.
TEST(FileRotatorTest, NumberedFilesMoveUpAndGapsStay) {
  TempDir tmp;
  FakeOs os;
  const std::string path = tmp.Join("exporter.log");
  for (auto [name, text] : {std::pair{"exporter.log", "cur"},
                            {"exporter.log.1", "one"},
                            {"exporter.log.3", "three"},
                            {"exporter.log.4", "four"}}) {
    tmp.WriteFile(name, text);
  }
  auto r = NewFileRotator(path, 0, 168 * kHour, os);
  Put(*r, "new\n");
  EXPECT_EQ(ReadFile(path), "new\n");
  EXPECT_EQ(ReadFile(path + ".1"), "cur");
  EXPECT_EQ(ReadFile(path + ".2"), "one");
  EXPECT_FALSE(Exists(path + ".3"));
  EXPECT_EQ(ReadFile(path + ".4"), "three");
  EXPECT_FALSE(Exists(path + ".5"));
}

// Through the logger: a folder that refuses the file costs lines (each one
// reported on standard error) until it accepts it again.
TEST(FileRotatorTest, UnwritableFolderFailsWritesUntilItRecovers) {
  TempDir tmp;
  FakeOs os;
  const std::string path = tmp.Join("exporter.log");
  bool denied = true;
  os.fail = [&](std::string_view op, const std::string& p) {
    return denied && op == "open" && p == path ? EACCES : 0;
  };
  auto r = NewFileRotator(path, 10'000'000, 168 * kHour, os);
  Logger logger;
  logger.SetOutput(r.get());

  FdCapture err(STDERR_FILENO);
  logger.Log(Level::kInfo, std::source_location::current(), {}, "lost");
  denied = false;
  logger.Log(Level::kInfo, std::source_location::current(), {}, "kept");
  err.Restore();

  EXPECT_EQ(err.Text(), "Failed to write to log, open " + path + ": permission denied\n");
  EXPECT_EQ(ReadFile(path), "level=info msg=kept\n");
}

// Whatever step of a rotation fails, the line that needed it is reported
// lost, every line written before survives, and once the cause is gone the
// rotation completes at the next write. The rotations here are due to age,
// which a reopened file no longer shows in its modification time.
TEST(FileRotatorTest, FailedRotationRecovers) {
  struct Case {
    std::string op, file;  // the call that fails and its path, relative
  } cases[] = {
      {"close", "exporter.log"},  {"remove", "exporter.log.4"}, {"rename", "exporter.log.1"},
      {"rename", "exporter.log"}, {"open", "exporter.log"},  // creating the new file after the
                                                             // renames
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.file);
    TempDir tmp;
    FakeOs os;
    const std::string path = tmp.Join("exporter.log");
    tmp.WriteFile("exporter.log.1", "one");
    tmp.WriteFile("exporter.log.4", "four");
    auto r = NewFileRotator(path, kNoLimit, kHour, os);
    Put(*r, "a\n");
    os.mono += kHour + 1;

    bool armed = true;
    os.fail = [&](std::string_view op, const std::string& p) {
      return armed && op == c.op && p == tmp.Join(c.file) ? EIO : 0;
    };
    auto [n, err] = r->Write("b\n");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(err.errnum(), EIO) << err.message();

    armed = false;
    Put(*r, "c\n");
    EXPECT_EQ(ReadFile(path), "c\n");
    EXPECT_EQ(ReadFile(path + ".1"), "a\n");
    EXPECT_EQ(ReadFile(path + ".2"), "one");
    EXPECT_FALSE(Exists(path + ".3"));
    EXPECT_FALSE(Exists(path + ".4"));
  }
}

// Lines go on into a file deleted from outside until a limit passes; the
// rotation then fails at the rename and the next write starts a new file.
TEST(FileRotatorTest, ActiveFileDeletedFromOutside) {
  TempDir tmp;
  FakeOs os;
  const std::string path = tmp.Join("exporter.log");
  auto r = NewFileRotator(path, kNoLimit, kHour, os);
  Put(*r, "a\n");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  Put(*r, "b\n");
  EXPECT_FALSE(Exists(path));

  os.mono += kHour + 1;
  auto [n, err] = r->Write("c\n");
  EXPECT_EQ(err.errnum(), ENOENT) << err.message();
  Put(*r, "d\n");
  EXPECT_EQ(ReadFile(path), "d\n");
  EXPECT_FALSE(Exists(path + ".1"));
}

// A node of another kind at the log path: made by `Make`, which returns
// false when this host does not allow it (a device needs privilege).
struct Node {
  const char* kind;
  std::function<bool(const std::string& path, UniqueFd& keep)> make;
  bool writable;  // open(2) takes it; a socket it refuses
};

const Node kNodes[] = {
    {"fifo",
     [](const std::string& path, UniqueFd& reader) {
       // With a reader open, opening the FIFO for writing does not block.
       if (::mkfifo(path.c_str(), 0600) != 0) return false;
       reader = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
       return reader.valid();
     },
     true},
    {"socket",
     [](const std::string& path, UniqueFd& sock) {
       sock = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
       sockaddr_un addr = {};
       addr.sun_family = AF_UNIX;
       if (!sock.valid() || path.size() >= sizeof addr.sun_path) return false;
       std::copy(path.begin(), path.end(), addr.sun_path);
       return ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
     },
     false},
    {"character device like /dev/null",
     [](const std::string& path, UniqueFd&) {
       return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
     },
     true},
};

// Reads what the FIFO holds without waiting.
std::string Drain(const UniqueFd& reader) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(reader.get(), buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

// A log path naming a device, FIFO or socket is written to (where open(2)
// takes it) but never renamed, removed or created over, whichever limit has
// passed: rotating /dev/null would replace the system's /dev/null.
TEST(FileRotatorTest, PathThatIsNotARegularFileNeverRotates) {
  struct Limits {
    int64_t size, age;
    const char* why;
  } limits[] = {{0, kNoLimit, "size limit"}, {kNoLimit, 0, "age limit"}};
  for (const Node& node : kNodes) {
    for (const Limits& l : limits) {
      SCOPED_TRACE(std::string(node.kind) + ", " + l.why);
      TempDir tmp;
      FakeOs os;
      const std::string path = tmp.Join("exporter.log");
      UniqueFd keep;
      if (!node.make(path, keep)) {
        std::cerr << "skipped: cannot make a " << node.kind << " here\n";
        continue;
      }
      struct stat before;
      ASSERT_EQ(::lstat(path.c_str(), &before), 0);

      auto r = NewFileRotator(path, l.size, l.age, os);
      for (std::string line : {"a\n", "b\n", "c\n"}) {
        os.mono += kHour;
        auto [n, err] = r->Write(line);
        if (node.writable) {
          EXPECT_FALSE(err) << err.message();
        } else {
          EXPECT_EQ(err.errnum(), ENXIO) << err.message();
        }
      }

      struct stat after;
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_FALSE(Exists(path + ".1"));
      if (std::string(node.kind) == "fifo") {
        EXPECT_EQ(Drain(keep), "a\nb\nc\n");
      }
    }
  }
}

// A FIFO that takes the place of the active file while the service runs gets
// the line that finds the limit passed; it is not moved aside either.
TEST(FileRotatorTest, FifoPutInPlaceOfTheActiveFileIsNotRotated) {
  TempDir tmp;
  FakeOs os;
  const std::string path = tmp.Join("exporter.log");
  auto r = NewFileRotator(path, kNoLimit, kHour, os);
  Put(*r, "a\n");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  UniqueFd reader;
  ASSERT_TRUE(kNodes[0].make(path, reader));

  os.mono += kHour + 1;
  Put(*r, "b\n");
  Put(*r, "c\n");
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(Exists(path + ".1"));
  EXPECT_EQ(Drain(reader), "b\nc\n");
}

TEST(FileRotatorTest, CloseReportsAndForgetsTheFile) {
  TempDir tmp;
  FakeOs os;
  auto r = NewFileRotator(tmp.Join("exporter.log"), kNoLimit, kHour, os);
  EXPECT_FALSE(r->Close()) << "nothing open yet";
  Put(*r, "a\n");
  os.fail = [](std::string_view op, const std::string&) { return op == "close" ? EIO : 0; };
  EXPECT_EQ(r->Close().errnum(), EIO);
  EXPECT_FALSE(r->Close()) << "closed once is closed";
}

}  // namespace
}  // namespace spacetally::logger
