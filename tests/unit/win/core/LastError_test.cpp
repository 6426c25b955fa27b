// Tests of the per-thread last-error code, the errno mapping and the message texts.
#include "win/core/LastError.h"

#include <fcntl.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

namespace {

using win::DWORD;

// Checks how a failure is recorded and worded: an errno value becomes a Windows code in the
// calling thread's last-error slot, and that code is turned into a message text. The fixture
// zeroes the slot around each test, because tests run on the same thread would otherwise see each
// other's codes.
class LastErrorTest : public ::testing::Test {
 protected:
  void SetUp() override { win::SetLastError(0); }
  void TearDown() override { win::SetLastError(0); }
};

TEST_F(LastErrorTest, IsPerThread) {
  win::SetLastError(win::ERROR_ACCESS_DENIED);
  // 99 is neither expected value, so a variable the thread never wrote shows up as a failure.
  DWORD seenAtStart = 99;
  DWORD seenAfterSet = 99;
  std::thread other([&] {
    seenAtStart = win::GetLastError();
    win::SetLastError(win::WSAETIMEDOUT);
    seenAfterSet = win::GetLastError();
  });
  // Joining orders the thread's writes before the reads below, so plain variables are enough.
  other.join();
  EXPECT_EQ(seenAtStart, 0u);
  EXPECT_EQ(seenAfterSet, win::WSAETIMEDOUT);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
}

TEST_F(LastErrorTest, MapsErrnoToWindowsCodes) {
  struct Case {
    int err;
    DWORD code;
  };
  // Codes are plain numbers, so a wrong constant in the header cannot hide a wrong mapping.
  // Several errnos may share a code, as EACCES and EPERM share 5.
  const Case cases[] = {
      {0, 0},          {EACCES, 5},      {EPERM, 5},       {ENOENT, 2},      {ENOTDIR, 3},
      {EBADF, 6},      {ENOMEM, 8},      {EINVAL, 87},     {EBUSY, 170},     {EEXIST, 183},
      {EPIPE, 109},    {ENOSPC, 112},    {ENOTEMPTY, 145}, {ENAMETOOLONG, 206},
      {ETIMEDOUT, 10060}, {ECONNREFUSED, 10061}, {ECONNRESET, 10054}, {ECONNABORTED, 10053},
      {EADDRINUSE, 10048}, {EADDRNOTAVAIL, 10049}, {EAGAIN, 10035}, {EINPROGRESS, 10036},
      {ENOTCONN, 10057}, {ENETUNREACH, 10051}, {EHOSTUNREACH, 10065}, {EINTR, 10004},
  };
  for (const Case& c : cases) {
    win::SetLastErrorFromErrno(c.err);
    EXPECT_EQ(win::GetLastError(), c.code) << "errno " << c.err;
  }
}

TEST_F(LastErrorTest, RealFailureOfOpenReportsFileNotFound) {
  errno = 0;
  ASSERT_EQ(::open("/nonexistent-halvek-dir/none", O_RDONLY), -1);
  win::SetLastErrorFromErrno(errno);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
}

// Whatever the failure, the code is non-zero and a log line can show its reason.
TEST_F(LastErrorTest, EveryErrnoMapsToAFailureWithText) {
  // Runs past 133, the last errno in Linux's common numbering, so numbers without a name need a
  // code and a text too.
  for (int err = 1; err < 140; ++err) {
    win::SetLastErrorFromErrno(err);
    DWORD code = win::GetLastError();
    EXPECT_NE(code, 0u) << "errno " << err;
    std::string text = win::FormatMessageText(code);
    // Stops here on a short text, since size() - 2 would wrap below two characters and substr
    // would throw.
    ASSERT_GE(text.size(), 3u) << "errno " << err << " code " << code;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "code " << code;
    // The first line break must be the final one: "Access is denied." has 17 characters, so it is
    // found at 17 of 19.
    EXPECT_EQ(text.find("\r\n"), text.size() - 2) << "code " << code;
  }
}

TEST_F(LastErrorTest, FormatsTheSystemTexts) {
  struct Case {
    DWORD code;
    const char* text;
  };
  // Codes without a text give an empty string, not a placeholder.
  const Case cases[] = {
      {0, "The operation completed successfully.\r\n"},
      {2, "The system cannot find the file specified.\r\n"},
      {3, "The system cannot find the path specified.\r\n"},
      {5, "Access is denied.\r\n"},
      {87, "The parameter is incorrect.\r\n"},
      {170, "The requested resource is in use.\r\n"},
      {183, "Cannot create a file when that file already exists.\r\n"},
      {10061, "No connection could be made because the target machine actively refused it.\r\n"},
      {12345, ""},
      {0xFFFFFFFFu, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(win::FormatMessageText(c.code), c.text) << "code " << c.code;
}

}  // namespace
