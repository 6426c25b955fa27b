/*
 * Holds the interface texts in one table keyed by entry id, which a mutex guards. LoadUiStrings
 * remembers the module, loads the ids listed with a capacity and puts the new table in place of
 * the old. UiString answers from that table and adds an entry on a miss, using the remembered
 * module; before a module is set it returns an empty text and stores nothing.
 */
#include "shell/UiStrings.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "win/res/Strings.h"

namespace {

struct CapacityList {
  std::size_t capacity;
  const char* ids;  // single ids and ranges, separated by ", "
};

// The preloaded entries and the capacities of their buffers.
constexpr CapacityList kCapacities[] = {
    {4, "215"},
    {64,
     "102, 104-105, 108-114, 116-121, 123-125, 128-134, 148, 153-156, 158, 163-169, 200-207, 209-211, 218, 230, "
     "236-241, 254-256, 2045-2046, 40023, 40028-40031, 40063-40065, 40068, 40074, 40079-40080, 40082-40115, "
     "40117-40120, 40122-40123, 40125-40135, 40140, 40142, 40144, 40146, 40148-40153, 40155-40162, 40193, 40195, "
     "40197-40207, 40209, 40214, 40217-40222, 40224-40253, 40255, 40500-40501, 40503-40507, 40510, 41000-41004, "
     "41006-41007, 41009, 41012-41013, 41015-41019, 41032, 41038-41041, 41044, 41048-41053"},
    {126, "41014"},
    {128,
     "115, 127, 196-197, 219-220, 222, 40072, 40081, 40116, 40121, 40124, 40139, 40254, 40502, 40509, 41005, 41008, "
     "41010-41011, 41025-41026, 41031, 41033, 41045, 41054"},
    {140, "41023"},
    {160, "41022"},
    {200, "41021, 41024, 41027-41028, 41042-41043"},
    {255, "2099"},
    {256, "106, 149, 152, 157, 159-162, 170-193, 208, 212-214, 295, 2098, 40143"},
    {1024, "126, 221, 40508"},
    {2048, "122"},
};

// Built once, on first use, by parsing the id lists: "40028-40031" under capacity 64 becomes four
// entries of 64.
const std::map<win::UINT, std::size_t>& Capacities() {
  static const std::map<win::UINT, std::size_t> table = [] {
    std::map<win::UINT, std::size_t> out;
    for (const CapacityList& list : kCapacities) {
      const char* at = list.ids;
      while (*at != '\0') {
        char* end = nullptr;
        const unsigned long first = std::strtoul(at, &end, 10);
        unsigned long last = first;
        // strtoul stops at the hyphen, so the range's second number starts one character later;
        // for a single id, last stays equal to first.
        if (*end == '-') last = std::strtoul(end + 1, &end, 10);
        for (unsigned long id = first; id <= last; ++id) out[static_cast<win::UINT>(id)] = list.capacity;
        while (*end == ',' || *end == ' ') ++end;
        at = end;
      }
    }
    return out;
  }();
  return table;
}

std::atomic<win::HINSTANCE> instance{nullptr};
std::mutex textsLock;
std::map<win::UINT, std::string> texts;  // guarded by textsLock

// An entry with a capacity is cut to fit: capacity 4 leaves room for three bytes and the
// terminating zero. One without is loaded whole.
std::string Load(win::HINSTANCE module, win::UINT id) {
  if (module == nullptr) return {};
  const std::size_t capacity = UiStringCapacity(id);
  if (capacity == 0) return win::LoadString(*module, id);
  std::vector<char> buffer(capacity);
  const int length = win::LoadString(*module, id, buffer.data(), static_cast<int>(capacity));
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace

void LoadUiStrings(win::HINSTANCE module) {
  instance = module;
  std::map<win::UINT, std::string> loaded;
  // Loaded before the lock is taken, so callers of UiString are not held up meanwhile.
  for (const auto& [id, capacity] : Capacities()) loaded[id] = Load(module, id);
  std::lock_guard<std::mutex> guard(textsLock);
  // Replaces the whole table, entries loaded on demand included, so texts of an earlier module or
  // language do not linger.
  texts = std::move(loaded);
}

win::HINSTANCE ProgramInstance() { return instance; }

std::size_t UiStringCapacity(win::UINT id) {
  const auto& table = Capacities();
  const auto found = table.find(id);
  return found == table.end() ? 0 : found->second;
}

std::string UiString(win::UINT id) {
  {
    std::lock_guard<std::mutex> guard(textsLock);
    const auto found = texts.find(id);
    if (found != texts.end()) return found->second;
  }
  const win::HINSTANCE module = instance;
  if (module == nullptr) return {};
  std::string text = Load(module, id);
  std::lock_guard<std::mutex> guard(textsLock);
  // The lock was free during the load, so another thread may have stored the same id first;
  // emplace then keeps that text and both callers return it.
  return texts.emplace(id, std::move(text)).first->second;
}
