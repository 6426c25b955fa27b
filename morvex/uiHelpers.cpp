// Interface helpers: string loading from the program's string tables.
#include "morvex/uiHelpers.h"

#include "res/Resources.h"
#include "res/resource.h"
#include "win/res/Strings.h"

namespace {

template <std::size_t N>
std::string LoadInto(win::UINT id) {
  char buffer[N] = {};
  int length = win::LoadString(res::Module(), id, buffer, static_cast<int>(N));
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

std::string LoadUiString(win::UINT id) { return LoadInto<256>(id); }

std::string LoadConnectionLogHeader() { return LoadInto<2048>(IDS_CONNECTION_LOG_HEADER); }
