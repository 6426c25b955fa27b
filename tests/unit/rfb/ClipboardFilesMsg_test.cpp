/*
 * Checks the messages and lists that carry clipboard files between two sides: the header bytes,
 * the rules for names and paths, and the text forms of both lists. ClipboardListWriter builds a
 * list as text, and ParseClipboardList turns such text back into items, top-level names and a
 * total, under the same limits. Incoming text is treated as hostile: a bad line is dropped alone,
 * while a file list over a limit is given up whole. Each test builds its own input, so they can
 * run in any order.
 */
#include "rfb/ClipboardFilesMsg.h"

#include <gtest/gtest.h>

#include <string>

#include "rfb/fileTransferConstants.h"

namespace cf = rfb::clipfiles;

// A message is a 12-byte header followed by the text; byte 11 holds the text's length, 3 for
// "a\nb".
TEST(ClipboardFilesMsg, PasteListParameterIsOneByteOthersSixteenBit) {
  const auto paste = cf::Message(rfb::FtPasteList, 1, 0, "a\nb");
  ASSERT_EQ(paste.size(), 12u + 3);
  EXPECT_EQ(paste[0], 7);
  EXPECT_EQ(paste[1], rfb::FtPasteList);
  EXPECT_EQ(paste[2], 1);
  EXPECT_EQ(paste[3], 0);
  EXPECT_EQ(paste[11], 3);
  // FtCommand uses the one-byte layout as well: the 1 lands in byte 2 and byte 3 stays 0.
  const auto folder = cf::Message(rfb::FtCommand, 1, 0, "C:\\x");
  EXPECT_EQ(folder[2], 1);
  EXPECT_EQ(folder[3], 0);
  // Here the parameter is a big-endian 16-bit value, so the 1 lands in byte 3 instead.
  const auto list = cf::Message(rfb::FtClipboardFilesList, cf::kReasonTooMuch, rfb::FtRefused);
  EXPECT_EQ(list[2], 0);
  EXPECT_EQ(list[3], 1);
  EXPECT_EQ(list[4], 0xFF);
  EXPECT_EQ(list[7], 0xFF);
}

// Only a whole name of ".." is refused, so "x..y" passes. The name with a zero byte is built with
// its length, as it would otherwise end at "a" and count as good. The longest accepted name has
// 259 bytes.
TEST(ClipboardFilesMsg, NamesFromTheOtherSideAreSinglePathElements) {
  struct Case { std::string name; bool safe; };
  const Case cases[] = {
      {"report.txt", true}, {"a b", true}, {".hidden", true}, {"x..y", true},
      {"", false}, {".", false}, {"..", false}, {"a\\b", false}, {"a/b", false}, {"C:", false},
      {std::string("a\0b", 3), false}, {"tab\there", false}, {"line\nend", false},
      {std::string(259, 'n'), true}, {std::string(260, 'n'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(cf::IsSafeName(c.name), c.safe) << c.name;
}

// The backslash is the only separator, and empty elements are refused at either end or in the
// middle. Paths are stricter than names: "a..b" fails here although "x..y" is a good name.
TEST(ClipboardFilesMsg, RelativePathsStayBelowTheTarget) {
  struct Case { std::string path; bool safe; };
  const Case cases[] = {
      {"top", true}, {"top\\sub\\file.txt", true},
      {"\\top", false}, {"top\\", false}, {"top\\\\x", false}, {"..", false}, {"top\\..\\..\\etc", false},
      {"a..b", false}, {"top/sub", false}, {"C:\\x", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cf::IsSafeRelativePath(c.path), c.safe) << c.path;
}

TEST(ClipboardFilesMsg, WrittenListReadsBack) {
  cf::ClipboardListWriter w;
  ASSERT_TRUE(w.AddFolder("docs"));
  ASSERT_TRUE(w.AddFile("docs\\a.txt", "/home/u/docs/a.txt", 5));
  // Chosen so that 5 + 2147483643 is 2147483648, exactly the largest total allowed.
  ASSERT_TRUE(w.AddFile("b.bin", "/home/u/b.bin", 2147483643ull));
  EXPECT_EQ(w.Text(), "D\tdocs\nF\t5\tdocs\\a.txt\t/home/u/docs/a.txt\nF\t2147483643\tb.bin\t/home/u/b.bin\n");
  const cf::ClipboardList list = cf::ParseClipboardList(w.Text());
  ASSERT_FALSE(list.tooMuch);
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_TRUE(list.items[0].folder);
  EXPECT_EQ(list.items[1].full, "/home/u/docs/a.txt");
  EXPECT_EQ(list.items[2].size, 2147483643ull);
  // Holds only entries without a separator, so docs\a.txt is covered by its folder "docs".
  EXPECT_EQ(list.topLevel, (std::vector<std::string>{"docs", "b.bin"}));
  EXPECT_EQ(list.total, 2147483648ull);
}

TEST(ClipboardFilesMsg, WriterStopsPastTheLimits) {
  cf::ClipboardListWriter items;
  for (std::size_t i = 0; i < cf::kMaxItems; ++i) ASSERT_TRUE(items.AddFolder("d" + std::to_string(i)));
  // Reaching the limit does not make the writer full; the first refused entry does.
  EXPECT_FALSE(items.Full());
  EXPECT_FALSE(items.AddFolder("one-more"));
  EXPECT_TRUE(items.Full());

  cf::ClipboardListWriter bytes;
  ASSERT_TRUE(bytes.AddFile("a", "/a", cf::kMaxTotalBytes - 1));
  ASSERT_TRUE(bytes.AddFile("b", "/b", 1));  // exactly 2 GiB is allowed
  EXPECT_FALSE(bytes.AddFile("c", "/c", 1));
  cf::ClipboardListWriter huge;
  EXPECT_FALSE(huge.AddFile("x", "/x", ~0ull));  // no wrap-around of the total
}

// Only the last line survives, and a total of 7 shows that the sizes on skipped lines are not
// counted.
TEST(ClipboardFilesMsg, HostileListLinesAreSkipped) {
  const std::string text =
      "F\t3\t..\\..\\etc\\passwd\t/etc/passwd\n"  // climbs out
      "F\t3\t\\abs\t/x\n"                         // rooted
      "F\t3\tC:\\win\t/x\n"                       // a drive
      "F\t3\ta/b\t/x\n"                           // the other separator
      "F\t-3\tneg\t/x\n"                          // not a size
      "F\t99999999999999999999999\tbig\t/x\n"     // over 64 bits
      "F\t3\tnofull\t\n"                          // no remote path
      "F\t3\tlong\t" + std::string(400, 'p') + "\n"  // a path no request may carry
      "D\tok\textra\n"                            // wrong field count
      "X\tunknown\n"
      "\n"
      "D\t" + std::string(300, 'd') + "\n"        // an element too long
      "F\t7\tfine.txt\t/srv/fine.txt";            // the last line needs no '\n'
  const cf::ClipboardList list = cf::ParseClipboardList(text);
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].relative, "fine.txt");
  EXPECT_EQ(list.total, 7u);
  EXPECT_TRUE(cf::ParseClipboardList("F\t1\t..\t/x\nD\ta\\..\n").items.empty());
}

TEST(ClipboardFilesMsg, ReadListOverTheLimitsKeepsNothing) {
  std::string many;
  // The <= makes one entry more than the limit.
  for (std::size_t i = 0; i <= cf::kMaxItems; ++i) many += "D\td" + std::to_string(i) + "\n";
  const cf::ClipboardList a = cf::ParseClipboardList(many);
  EXPECT_TRUE(a.tooMuch);
  EXPECT_TRUE(a.items.empty());
  // The first file alone fills the 2 GiB exactly; the extra byte of the second makes the list too
  // much, and the first is dropped with it.
  const cf::ClipboardList b = cf::ParseClipboardList("F\t2147483648\ta\t/a\nF\t1\tb\t/b\n");
  EXPECT_TRUE(b.tooMuch);
  EXPECT_TRUE(b.items.empty());
}

TEST(ClipboardFilesMsg, PasteListKeepsOnlySafeNames) {
  EXPECT_EQ(cf::JoinPasteList({"a", "b c"}), "a\nb c");
  EXPECT_EQ(cf::ParsePasteList("a\n\n..\n.\nsub\\x\nb/c\nC:\nok"), (std::vector<std::string>{"a", "ok"}));
  std::string many;
  // Five names too many: a paste list is cut at the limit and keeps the names before it, unlike a
  // file list.
  for (std::size_t i = 0; i < cf::kMaxItems + 5; ++i) many += "n" + std::to_string(i) + "\n";
  EXPECT_EQ(cf::ParsePasteList(many).size(), cf::kMaxItems);
}
