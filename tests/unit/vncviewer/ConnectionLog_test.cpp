// The connection log's exact bytes: time format, padding, the header of a new file, appending,
// the folder made on first use, and records written by ending viewer sessions.
#include "vncviewer/ConnectionLog.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morvex/uiHelpers.h"
#include "morvex/vncServer.h"
#include "tests/unit/vncviewer/UserFolders.h"
#include "vncviewer/ClientConnection.h"
#include "tests/support/HeadlessUi.h"

namespace {

// Checks the connection log as text: first the time, padding and record formatting on their own,
// then the file that Write produces, then the records left by viewer sessions that end. Expected
// strings are either spelled out byte by byte or built with the same Record and PadRight calls
// whose layout the format tests pin down. The file tests create a UserFolders before the first
// write and read the file back whole through ReadFile. Times come from Utc, which takes calendar
// values and shifts them to the offsets of std::tm, so 2025 and March become 125 and 2.
std::tm Utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Opens in binary so that line ends are compared as written. A file that cannot be opened yields
// an empty string rather than an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The name Write is expected to put in a record's user field: the login name of the effective
// user, or empty when the system has no entry for it.
std::string Me() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

TEST(ConnectionLogFormat, TimesAndFields) {
  struct Case {
    std::tm time;
    const char* text;
  } cases[] = {
      {Utc(2025, 3, 7, 9, 5, 0), "07-03-2025 09:05:00"},
      {Utc(1999, 12, 31, 23, 59, 59), "31-12-1999 23:59:59"},
      {Utc(10000, 1, 1, 0, 0, 0), "01-01-10000 00:00:00"},  // the year is not padded
      {Utc(987, 6, 15, 12, 0, 7), "15-06-987 12:00:07"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLogTime(c.time), c.text);

  EXPECT_EQ(PadRight("", 3), "   ");
  EXPECT_EQ(PadRight("ab", 5), "ab   ");
  EXPECT_EQ(PadRight("abcdef", 5), "abcdef");  // never cut
}

TEST(ConnectionLogFormat, RecordLayout) {
  struct Case {
    std::string partner, user, expected;
  } cases[] = {
      {"10.0.0.5:5901", "ana",
       "\n10.0.0.5:5901" + std::string(17 + 2, ' ') + "07-03-2025 09:05:00" + std::string(11 + 2, ' ') +
           "07-03-2025 10:00:01" + std::string(11 + 2, ' ') + "ana" + std::string(27, ' ')},
      // 35 characters: written whole, the start time 37 characters after the line start.
      {std::string(35, 'p'), "Default",
       "\n" + std::string(35, 'p') + "  07-03-2025 09:05:00" + std::string(11 + 2, ' ') + "07-03-2025 10:00:01" +
           std::string(11 + 2, ' ') + "Default" + std::string(23, ' ')},
  };
  for (const Case& c : cases) {
    const std::string r = ConnectionLog::Record(c.partner, Utc(2025, 3, 7, 9, 5, 0), Utc(2025, 3, 7, 10, 0, 1), c.user);
    EXPECT_EQ(r, c.expected);
  }
  const std::string r = ConnectionLog::Record(std::string(35, 'p'), Utc(2025, 3, 7, 9, 5, 0), Utc(2025, 3, 7, 9, 5, 0), "u");
  // Offset 1 + 37 skips the newline, the 35 characters of the partner and the two separating
  // spaces. An overlong partner therefore pushes the later columns right instead of losing
  // characters.
  EXPECT_EQ(r.substr(1 + 37, 19), "07-03-2025 09:05:00");
}

TEST(ConnectionLogFile, ANewFileStartsWithTheHeaderAndRecordsAppend) {
  viewertest::UserFolders folders;
  const std::string folder = folders.AppData() + "/Orvane";
  // The folder must be absent here, or the test would not show that Write creates it.
  ASSERT_FALSE(std::filesystem::exists(folder));
  ASSERT_EQ(ConnectionLog::FilePath(), folder + "/Connections.txt");

  ConnectionLog::Instance().Write("host-a", Utc(2025, 3, 7, 9, 5, 0), Utc(2025, 3, 7, 9, 6, 0));
  const std::string header = LoadConnectionLogHeader();
  // An empty header would let the comparisons below pass without one in the file.
  ASSERT_FALSE(header.empty());
  const std::string first = ConnectionLog::Record("host-a", Utc(2025, 3, 7, 9, 5, 0), Utc(2025, 3, 7, 9, 6, 0), Me());
  EXPECT_EQ(ReadFile(folder + "/Connections.txt"), header + first);
  // The file ends without a newline because the next record brings its own; a trailing one would
  // leave a blank line between records.
  EXPECT_NE(ReadFile(folder + "/Connections.txt").back(), '\n');

  ConnectionLog::Instance().Write("host-b:5901", Utc(2025, 3, 8, 0, 0, 0), Utc(2025, 3, 8, 1, 2, 3));
  const std::string second = ConnectionLog::Record("host-b:5901", Utc(2025, 3, 8, 0, 0, 0), Utc(2025, 3, 8, 1, 2, 3), Me());
  EXPECT_EQ(ReadFile(folder + "/Connections.txt"), header + first + second);
}

TEST(ConnectionLogFile, WritersOfManyThreadsLeaveWholeRecords) {
  viewertest::UserFolders folders;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 25; ++i)
        ConnectionLog::Instance().Write("w" + std::to_string(t), Utc(2025, 1, 1, 0, 0, 0), Utc(2025, 1, 1, 0, 0, 1));
    });
  for (std::thread& w : writers) w.join();
  const std::string text = ReadFile(ConnectionLog::FilePath());
  const std::string header = LoadConnectionLogHeader();
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  ASSERT_EQ(text.rfind(header, 0), 0u);
  const std::size_t recordSize = ConnectionLog::Record("w0", Utc(2025, 1, 1, 0, 0, 0), Utc(2025, 1, 1, 0, 0, 1), Me()).size();
  // 4 threads of 25 writes make 100 records, all of equal size because "w0" to "w3" are padded to
  // the same width. A lost record or a second header would change the total.
  EXPECT_EQ(text.size(), header.size() + 100 * recordSize);
}

// A viewer session that ends writes its record when the server's setting is on, with its log host
// text (host, and the port unless it is 5900); a session of a program without a server writes none.
TEST(ConnectionLogFile, EndingSessionsWriteTheirRecord) {
  viewertest::UserFolders folders;
  vncServer server;
  struct Case {
    const char* host;
    int port;
    bool logging;
    vncServer* server;
    const char* partner;  // null: no record
  } cases[] = {
      {"partner.example", 5900, true, &server, "partner.example"},
      {"10.1.2.3", 5901, true, &server, "10.1.2.3:5901"},
      {"quiet.example", 5900, false, &server, nullptr},
      {"headless.example", 5900, true, nullptr, nullptr},
  };
  // Holds the whole file content as of the last record, so each case is checked only against what
  // it added.
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Set for every case, but the last one passes no server to its session, so the setting being
    // on must have no effect there.
    server.SetConnectionLog(c.logging);
    testsupport::HeadlessUi ui;
    std::tm start{};
    {
      // The connection is never run; leaving the block destroys it, and that alone must write the
      // record. The start time is copied out while the object still exists.
      ClientConnection conn(VNCOptions{}, 0, c.host, c.port, ui, c.server);
      start = conn.StartTime();
    }
    if (c.partner != nullptr) {
      if (expected.empty()) expected = LoadConnectionLogHeader();
      const std::string text = ReadFile(ConnectionLog::FilePath());
      // The end time is taken by the session; compare up to it.
      const std::string head = "\n" + PadRight(c.partner, 30) + "  " + PadRight(FormatLogTime(start), 30) + "  ";
      // Stops the test before substr, which throws when its start lies beyond the end of the text.
      ASSERT_GE(text.size(), expected.size() + head.size());
      EXPECT_EQ(text.substr(expected.size(), head.size()), head);
      // Takes over the real text, including the end time that could not be predicted, as the base
      // for the next case.
      expected = text;
    } else {
      EXPECT_EQ(ReadFile(ConnectionLog::FilePath()), expected);
    }
  }
}

}  // namespace
