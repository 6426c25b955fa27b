// Typed member readers for decoded JSON.
#include "gateway/internal/wire/json_read.h"

#include <limits>

namespace wire {
namespace {

// Copies parsed JSON values into typed fields, with one reader per target type and the member's
// key passed along for the error text. The readers share one contract: a null is accepted without
// error, a value of another type is refused, and the target is written only on success. ReadInt
// holds the range checks for both integer widths, and TypeError words the mismatch for the
// readers.
Error TypeError(const Json& v, std::string_view key, std::string_view want) {
  return Error::New("json: cannot decode " + std::string(v.type_name()) + " into \"" + std::string(key) +
                    "\" of type " + std::string(want));
}

// Integers must be written as integers: 1.0 or 1e0 is a float to the parser and refused.
template <class Int>
Error ReadInt(const Json& v, std::string_view key, std::string_view want, Int& out) {
  if (v.is_null()) return {};
  // Unsigned values go first because is_number_integer accepts them too, and reading one above the
  // int64 maximum as int64 would turn it negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // For int32 the bound is 2147483647, so 3000000000 is refused instead of wrapping.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return Error::New("json: " + std::to_string(u) + " out of range for \"" + std::string(key) + "\" of type " + std::string(want));
    }
    out = static_cast<Int>(u);
    return {};
  }
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if (s < std::numeric_limits<Int>::min() || s > std::numeric_limits<Int>::max()) {
      return Error::New("json: " + std::to_string(s) + " out of range for \"" + std::string(key) + "\" of type " + std::string(want));
    }
    out = static_cast<Int>(s);
    return {};
  }
  return TypeError(v, key, want);
}

}  // namespace

Error ReadText(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, key, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

Error ReadInt32(const Json& v, std::string_view key, std::int32_t& out) {
  return ReadInt(v, key, "int32", out);
}

Error ReadInt64(const Json& v, std::string_view key, std::int64_t& out) {
  return ReadInt(v, key, "int64", out);
}

Error ReadBool(const Json& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(v, key, "bool");
  out = v.get<bool>();
  return {};
}

Error ReadTextList(const Json& v, std::string_view key, std::vector<std::string>& out) {
  // Null empties a list, whereas in ReadText it leaves the old value standing.
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return TypeError(v, key, "[]string");
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const Json& item : v) {
    // A new string for each element, so a null element is stored as "" and not as its neighbour's
    // text.
    std::string text;
    if (Error e = ReadText(item, key, text)) return e;
    items.push_back(std::move(text));
  }
  out = std::move(items);
  return {};
}

}  // namespace wire
