// Placeholder body; the application main's owner fills it.
#include "win/core/LastError.h"
#include "win/display/SystemParameters.h"

namespace win::detail {
BOOL ScreenSaverParameter(UINT, UINT, void*, UINT) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}
}  // namespace win::detail
