// Handle table of the drawing layer. A handle packs a slot index and that slot's generation, so a
// handle kept after its object was deleted never reaches the slot's next object.
#include "win/gdi/GdiTable.h"

#include <cassert>

namespace win {
namespace {

constexpr std::uintptr_t Encode(std::size_t index, std::uint16_t generation) {
  return std::uintptr_t{generation} << 16 | (index + 1);
}

}  // namespace

static_assert(GdiTable::kMaxObjects < 0xFFFF, "slot index must fit the low half of a handle");

GdiTable& GdiTable::Instance() {
  static auto* table = new GdiTable;  // threads may draw or delete objects while the process exits
  return *table;
}

void GdiTable::Check([[maybe_unused]] const Guard& guard) const {
  assert(guard.owns_lock() && guard.mutex() == &mutex_);
}

HGDIOBJ GdiTable::Insert(const Guard& guard, std::shared_ptr<GdiObject> object) {
  Check(guard);
  if (!object) return nullptr;
  const bool stock = object->IsStock();  // stock objects are outside the quota
  if (!stock && count_ >= kMaxObjects) return nullptr;
  std::size_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = slots_.size();
    slots_.emplace_back();
  }
  Slot& slot = slots_[index];
  slot.generation = static_cast<std::uint16_t>(slot.generation + 1);
  if (slot.generation == 0) slot.generation = 1;
  object->handle_ = reinterpret_cast<HGDIOBJ>(Encode(index, slot.generation));
  slot.object = std::move(object);
  if (!stock) ++count_;
  return slot.object->handle_;
}

const GdiTable::Slot* GdiTable::SlotOf(HGDIOBJ handle) const {
  auto value = reinterpret_cast<std::uintptr_t>(handle);
  std::size_t low = value & 0xFFFF;
  if (low == 0 || low > slots_.size()) return nullptr;
  const Slot& slot = slots_[low - 1];
  if (!slot.object || value != Encode(low - 1, slot.generation)) return nullptr;
  return &slot;
}

std::shared_ptr<GdiObject> GdiTable::Find(const Guard& guard, HGDIOBJ handle) const {
  Check(guard);
  const Slot* slot = SlotOf(handle);
  return slot ? slot->object : nullptr;
}

bool GdiTable::Erase(const Guard& guard, HGDIOBJ handle) {
  Check(guard);
  const Slot* slot = SlotOf(handle);
  if (!slot) return false;
  if (slot->object->IsStock()) return true;
  std::size_t index = static_cast<std::size_t>(slot - slots_.data());
  slots_[index].object.reset();
  free_.push_back(index);
  --count_;
  return true;
}

std::size_t GdiTable::Count(const Guard& guard) const {
  Check(guard);
  return count_;
}

}  // namespace win
