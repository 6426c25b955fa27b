// Registration of the dialog class and every control class, once per process.
#include <mutex>

#include "win/ui/Controls.h"

namespace win {

namespace detail {
void RegisterDialogClass();
void RegisterButtonClass();
void RegisterStaticClass();
void RegisterEditClass();
void RegisterListBoxClass();
void RegisterComboBoxClass();
void RegisterListViewClass();
void RegisterTabClass();
void RegisterBarClasses();
void RegisterToolbarClasses();
void RegisterRichEditClass();
void InstallMessageBoxWindow();
}  // namespace detail

void RegisterControlClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    detail::RegisterDialogClass();
    detail::RegisterButtonClass();
    detail::RegisterStaticClass();
    detail::RegisterEditClass();
    detail::RegisterListBoxClass();
    detail::RegisterComboBoxClass();
    detail::RegisterListViewClass();
    detail::RegisterTabClass();
    detail::RegisterBarClasses();
    detail::RegisterToolbarClasses();
    detail::RegisterRichEditClass();
    detail::InstallMessageBoxWindow();  // boxes show on the display once the controls exist
  });
}

}  // namespace win
