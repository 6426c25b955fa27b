// Strict reading of decoded JSON into records: member names matched without regard to ASCII
// case, unknown members ignored, null leaves a field as it was, any other wrong type refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/internal/wire/inventory.h"
#include "gateway/internal/wire/errors.h"
#include "win/core/AsciiCase.h"

namespace wire {

using Json = nlohmann::ordered_json;

Error ReadText(const Json& v, std::string_view key, std::string& out);
Error ReadInt32(const Json& v, std::string_view key, std::int32_t& out);
Error ReadInt64(const Json& v, std::string_view key, std::int64_t& out);
Error ReadBool(const Json& v, std::string_view key, bool& out);
Error ReadTextList(const Json& v, std::string_view key, std::vector<std::string>& out);
// An "inv" object (null is refused here; the caller treats it as absent).
Error ReadInventory(const Json& v, Inventory& out);

// Member name and the reader that stores it into T.
template <class T>
using FieldReaders = std::vector<std::pair<std::string_view, std::function<Error(const Json&, T&)>>>;

// Reads an object's members in document order, so a later duplicate wins.
template <class T>
Error ReadObject(const Json& v, std::string_view what, const FieldReaders<T>& fields, T& out) {
  if (!v.is_object()) return Error::New("json: cannot decode " + std::string(v.type_name()) + " into " + std::string(what));
  for (const auto& [name, value] : v.items()) {
    for (const auto& [key, read] : fields) {
      if (!win::EqualsIgnoreCaseAscii(name, key)) continue;
      if (Error e = read(value, out)) return e;
      break;
    }
  }
  return {};
}

}  // namespace wire
