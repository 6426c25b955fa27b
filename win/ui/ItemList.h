// Internal to list and combo boxes: the items with their data, sorted insertion and lookups.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "win/ui/Messages.h"

namespace win::detail {

// Items a list or combo box holds; another one beyond fails with LB_ERRSPACE's meaning.
constexpr std::size_t kMaxListItems = 32768;

struct ListItem {
  std::string text;
  LPARAM data = 0;
  bool selected = false;  // multiple-selection list boxes
};

class ItemList {
 public:
  // The index where it went, or -1 when the list is full or index is beyond its end.
  LRESULT Insert(LRESULT index, const char* text, bool sorted);
  bool Erase(std::size_t index);
  // First index from after `start` (-1: from the beginning), wrapping; exact or prefix, without
  // regard to ASCII case. -1 when none.
  LRESULT Find(LRESULT start, const char* text, bool exact) const;
  bool Valid(LRESULT index) const { return index >= 0 && static_cast<std::size_t>(index) < items.size(); }

  std::vector<ListItem> items;
  LRESULT current = -1;
};

}  // namespace win::detail
