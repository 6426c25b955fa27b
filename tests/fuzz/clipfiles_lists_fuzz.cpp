// Fuzz target for the lists of files through the clipboard: byte 0 chooses the clipboard list (as
// the viewer reads it from the served side) or the paste list (as the served side reads it). Every
// kept name stays one path element or a relative path below the target, the limits hold, and a
// clipboard list written back reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rfb/ClipboardFilesMsg.h"
#include "tests/fuzz/FuzzCheck.h"

namespace cf = rfb::clipfiles;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    const auto names = cf::ParsePasteList(text);
    FUZZ_CHECK(names.size() <= cf::kMaxItems);
    for (const std::string& n : names) FUZZ_CHECK(cf::IsSafeName(n));
    return 0;
  }
  const cf::ClipboardList list = cf::ParseClipboardList(text);
  FUZZ_CHECK(list.items.size() <= cf::kMaxItems && list.total <= cf::kMaxTotalBytes);
  FUZZ_CHECK(!list.tooMuch || list.items.empty());
  cf::ClipboardListWriter again;
  for (const cf::ClipboardItem& i : list.items) {
    FUZZ_CHECK(cf::IsSafeRelativePath(i.relative));
    FUZZ_CHECK(i.folder || (!i.full.empty() && i.full.size() <= cf::kMaxFullPathBytes));
    FUZZ_CHECK(i.folder ? again.AddFolder(i.relative) : again.AddFile(i.relative, i.full, i.size));
  }
  const cf::ClipboardList back = cf::ParseClipboardList(again.Text());
  FUZZ_CHECK(back.items.size() == list.items.size() && back.total == list.total && back.topLevel == list.topLevel);
  return 0;
}
