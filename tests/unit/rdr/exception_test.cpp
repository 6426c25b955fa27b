// Texts of the stream exceptions, their length limit, and copies.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "rdr/Exception.h"

namespace {

// Checks the texts that the stream exceptions give through what(), first from a table and then
// through copies and rethrows. Each table row holds a function that builds its exception when the
// loop calls it, and the text is compared whole, so prefix, message, system wording and error
// number must all match. The second test follows one SystemException through a copy and a throw
// and catches by base class. The system texts use Linux error numbers and C library wording.
struct TextCase {
  const char* label;
  std::function<rdr::Exception()> make;
  std::string expected;
};

// The limit counts the prefix. "rdr::Exception: " takes 16 characters, which leaves 239 of the 300
// x's; "rdr::SystemException: " takes 22, which leaves 233 of the 250 n's. In the "code cut" row
// 22 + 203 + 2 + 24 makes 251, so just " (10" of the error code still fits.
TEST(ExceptionTest, TextsAreBuiltAndCutTo255Characters) {
  const std::string reset = "Connection reset by peer";
  const TextCase cases[] = {
      {"plain", [] { return rdr::Exception(); }, "rdr::Exception"},
      {"message", [] { return rdr::Exception("FdInStream overrun: max itemSize exceeded"); },
       "rdr::Exception: FdInStream overrun: max itemSize exceeded"},
      {"empty message", [] { return rdr::Exception(""); }, "rdr::Exception: "},
      {"long message", [] { return rdr::Exception(std::string(300, 'x').c_str()); },
       "rdr::Exception: " + std::string(239, 'x')},
      {"system", [] { return rdr::SystemException("read", ECONNRESET); },
       "rdr::SystemException: read: " + reset + " (104)"},
      {"unknown code", [] { return rdr::SystemException("select", 10054); },
       "rdr::SystemException: select: Unknown error 10054 (10054)"},
      {"long call name", [] { return rdr::SystemException(std::string(250, 'n').c_str(), EBADF); },
       "rdr::SystemException: " + std::string(233, 'n')},
      {"code cut", [] { return rdr::SystemException(std::string(203, 'n').c_str(), ECONNRESET); },
       "rdr::SystemException: " + std::string(203, 'n') + ": " + reset + " (10"},
      {"timed out", [] { return rdr::TimedOut(); }, "rdr::TimedOut"},
      {"end of stream", [] { return rdr::EndOfStream(); }, "rdr::EndOfStream"},
  };
  for (const TextCase& c : cases) {
    // The factory returns the base class by value, so a derived exception is sliced here. Its full
    // text must therefore live in the base part.
    rdr::Exception e = c.make();
    EXPECT_EQ(e.what(), c.expected) << c.label;
    EXPECT_LE(std::string(e.what()).size(), 255u) << c.label;
  }
}

TEST(ExceptionTest, CopiesKeepTextAndCodeAndCatchAsBases) {
  rdr::SystemException original("read", ENOTSOCK);
  rdr::SystemException copy = original;
  EXPECT_STREQ(copy.what(), original.what());
  EXPECT_EQ(copy.Code(), ENOTSOCK);

  try {
    throw copy;
  } catch (const rdr::Exception& e) {
    EXPECT_STREQ(e.what(), "rdr::SystemException: read: Socket operation on non-socket (88)");
  }
  try {
    // Catching as std::exception goes through the virtual what(), so code that knows nothing of
    // rdr still gets the text.
    throw rdr::EndOfStream();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "rdr::EndOfStream");
  }
}

}  // namespace
