// The one table of drawing objects: handles map to shared objects, checked for kind and age.
// Every GDI operation looks its objects up here; new object kinds derive from GdiObject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "win/gdi/GdiTypes.h"

namespace win {

enum class GdiKind { DeviceContext, Bitmap, Palette, Region, Cursor, Pen, Brush, Font };

class GdiObject {
 public:
  explicit GdiObject(GdiKind kind) : kind_(kind) {}
  virtual ~GdiObject() = default;
  GdiObject(const GdiObject&) = delete;
  GdiObject& operator=(const GdiObject&) = delete;

  GdiKind Kind() const { return kind_; }
  HGDIOBJ Handle() const { return handle_; }
  // Stock objects live for the whole process; deleting one does nothing.
  bool IsStock() const { return stock_; }
  void MarkStock() { stock_ = true; }

 private:
  friend class GdiTable;
  GdiKind kind_;
  HGDIOBJ handle_ = nullptr;
  bool stock_ = false;
};

class GdiTable {
 public:
  // Proof that the caller holds the table's lock. Lookups and changes of the links between objects
  // (which bitmap a DC has selected) happen under it; pixel work may go on after it is released,
  // since an object stays alive while a looked-up pointer to it does.
  using Guard = std::unique_lock<std::mutex>;

  // The platform's default per-process quota.
  static constexpr std::size_t kMaxObjects = 10000;

  static GdiTable& Instance();

  Guard Lock() { return Guard(mutex_); }

  // The new object's handle; null when the table is full (stock objects do not count).
  HGDIOBJ Insert(const Guard& guard, std::shared_ptr<GdiObject> object);
  // Null for a null, stale or foreign handle.
  std::shared_ptr<GdiObject> Find(const Guard& guard, HGDIOBJ handle) const;
  template <class T>
  std::shared_ptr<T> Find(const Guard& guard, HGDIOBJ handle) const {
    std::shared_ptr<GdiObject> object = Find(guard, handle);
    if (!object || object->Kind() != T::kKind) return nullptr;
    return std::static_pointer_cast<T>(object);
  }
  // Frees the handle; false when it names nothing. Stock objects stay (and give true).
  bool Erase(const Guard& guard, HGDIOBJ handle);
  std::size_t Count(const Guard& guard) const;

 private:
  struct Slot {
    std::shared_ptr<GdiObject> object;
    std::uint16_t generation = 0;
  };
  void Check(const Guard& guard) const;
  const Slot* SlotOf(HGDIOBJ handle) const;

  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> free_;
  std::size_t count_ = 0;
};

}  // namespace win
