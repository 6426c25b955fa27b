// The item list of list and combo boxes.
#include "win/ui/ItemList.h"

#include "win/core/AsciiCase.h"

namespace win::detail {

// Edits and searches the items while keeping the current index on the same item. Inserting at or
// before it moves it up and erasing before it moves it down, while erasing the item itself leaves
// -1. A sorted insert ignores the index given and goes after equal texts, which relies on the
// items already being in folded order.
LRESULT ItemList::Insert(LRESULT index, const char* text, bool sorted) {
  if (items.size() >= kMaxListItems) return -1;
  ListItem item{text != nullptr ? text : "", 0, false};
  std::size_t at = items.size();
  if (sorted) {
    const std::string key = FoldCaseAscii(item.text);
    at = 0;
    while (at < items.size() && FoldCaseAscii(items[at].text) <= key) ++at;
  } else if (index >= 0) {
    if (static_cast<std::size_t>(index) > items.size()) return -1;
    at = static_cast<std::size_t>(index);
  }
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
  if (current >= static_cast<LRESULT>(at)) ++current;
  return static_cast<LRESULT>(at);
}

bool ItemList::Erase(std::size_t index) {
  if (index >= items.size()) return false;
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
  if (current == static_cast<LRESULT>(index)) {
    current = -1;
  } else if (current > static_cast<LRESULT>(index)) {
    --current;
  }
  return true;
}

LRESULT ItemList::Find(LRESULT start, const char* text, bool exact) const {
  if (text == nullptr || items.empty()) return -1;
  const std::string key = FoldCaseAscii(text);
  const std::size_t n = items.size();
  // The search begins after start and tests start itself last: with 4 items and start 1 the order
  // is 2, 3, 0, 1.
  const std::size_t first = start < 0 || static_cast<std::size_t>(start) >= n ? 0 : static_cast<std::size_t>(start) + 1;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (first + k) % n;
    const std::string item = FoldCaseAscii(items[i].text);
    if (exact ? item == key : item.compare(0, key.size(), key) == 0) return static_cast<LRESULT>(i);
  }
  return -1;
}

}  // namespace win::detail
