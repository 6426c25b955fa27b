// Menus in a process-wide table: items, states, submenus, menu bars and system menus of windows,
// and popups tracked in a modal loop until an item is chosen or the menu is dismissed: drawn on the
// display when one is there (MenuWindow.cpp), else waiting for automation.
#include "win/ui/Menu.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "win/gdi/Gdi.h"
#include "win/ui/Automation.h"
#include "win/ui/Controls.h"
#include "win/ui/Errors.h"
#include "win/display/X11Presenter.h"
#include "win/ui/MenuWindow.h"
#include "win/ui/MessageQueue.h"

namespace win {
namespace {

// Keeps menus as entries of one locked table and hands out their keys as handles, so a function
// first resolves the handle under the lock and then reads or changes the items in place. Submenus
// are referred to by handle alone, and lookups, listings and destruction walk down through those
// handles. A tracked popup is a shared record in the same table: the tracking thread waits on its
// done flag, while a pick or a dismissal sets the choice and the flag. SendMessage calls to the
// owner are made with the lock released, because its handlers may use menus themselves.
constexpr std::size_t kMaxMenus = 65536;
constexpr std::size_t kMaxItems = 4096;
// Bounds the walk through submenus. Insert refuses only a menu placed directly in itself, so two
// menus that hold each other would otherwise recurse without end.
constexpr int kMaxDepth = 16;

// For a popup item submenu holds the handle and id stays 0 as inserted; for other items id is the
// command and submenu is null. A submenu destroyed on its own leaves its handle here, and Find
// then fails on it.
struct Item {
  UINT flags;
  UINT id;
  std::string text;
  HMENU submenu;
  UINT_PTR data;
};

struct MenuData {
  std::vector<Item> items;
  UINT defaultId = kMenuNotFound;
};

// Shared by the table and the TrackPopupMenu call that waits on it. chosen is written under the
// table's lock and before done; done is atomic because the waiting loop tests it without the lock.
struct OpenPopup {
  HMENU menu;
  HWND owner;
  DWORD threadId;
  std::atomic<bool> done{false};
  UINT chosen = 0;
};

// The lock is recursive because functions here call one another while holding it: GetSystemMenu
// appends items, GetOpenMenus describes menus, DestroyMenu calls itself. In a std::map a MenuData
// keeps its address while other menus come and go, so a pointer from Find outlasts changes to
// other entries.
struct MenuTable {
  std::recursive_mutex lock;
  std::map<std::uintptr_t, MenuData> menus;
  std::uintptr_t next = 0x20010;
  std::map<HWND, HMENU> bars;
  std::map<HWND, HMENU> systemMenus;
  std::vector<std::shared_ptr<OpenPopup>> open;
};

MenuTable& Table() {
  // Allocated once and not deleted, so no destructor runs at exit and a thread or static object
  // still using menus then finds the table intact.
  static MenuTable* table = new MenuTable;
  return *table;
}

std::uintptr_t Key(HMENU menu) { return reinterpret_cast<std::uintptr_t>(menu); }

// The pointer is good only while the caller holds the lock and the menu exists. A failed lookup
// sets the last error, also when it happens inside a walk through submenus.
MenuData* Find(MenuTable& t, HMENU menu) {
  auto it = t.menus.find(Key(menu));
  if (it == t.menus.end()) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return nullptr;
  }
  return &it->second;
}

HMENU Make() {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  // The limit counts live menus: destroying one makes room again.
  if (t.menus.size() >= kMaxMenus) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return nullptr;
  }
  // Keys only grow, 0x20010, then 0x20012, then 0x20014, and a destroyed menu's key is not handed
  // out again. A stale handle therefore fails in Find and does not reach a newer menu.
  const std::uintptr_t key = t.next;
  t.next += 2;
  t.menus.emplace(key, MenuData{});
  return reinterpret_cast<HMENU>(key);
}

// The item by command (searching submenus) or position; its menu in *owner.
Item* Locate(MenuTable& t, HMENU menu, UINT item, UINT flags, int depth = 0) {
  MenuData* data = Find(t, menu);
  if (data == nullptr || depth > kMaxDepth) return nullptr;
  // A position counts only this menu's own items, from 0; submenus are not entered. By command,
  // popup items and separators are passed over, so those can be reached by position only.
  if ((flags & MF_BYPOSITION) != 0) return item < data->items.size() ? &data->items[item] : nullptr;
  // The menu's own items are tried before any submenu, so with a duplicate command the one at the
  // nearer level wins over one inside an earlier submenu. The pointer given back goes into the
  // items vector, and an insertion or removal in that menu invalidates it.
  for (Item& i : data->items) {
    if ((i.flags & MF_POPUP) == 0 && (i.flags & MF_SEPARATOR) == 0 && i.id == item) return &i;
  }
  for (Item& i : data->items) {
    if ((i.flags & MF_POPUP) == 0) continue;
    if (Item* found = Locate(t, i.submenu, item, flags, depth + 1)) return found;
  }
  return nullptr;
}

// Sets the bits of mask in an item's flags as flags has them; gives the bits it had.
UINT SwapFlags(HMENU menu, UINT item, UINT flags, UINT mask) {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  Item* found = Locate(t, menu, item, flags);
  if (found == nullptr) return kMenuNotFound;
  const UINT old = found->flags & mask;
  // flags serves twice: it told Locate how to read item, and its bits within mask become the new
  // state. Mask bits missing from flags are cleared, so CheckMenuItem without MF_CHECKED unchecks.
  found->flags = (found->flags & ~mask) | (flags & mask);
  return old;
}

BOOL Insert(HMENU menu, UINT position, UINT flags, UINT_PTR item, const char* text, bool append) {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  MenuData* data = Find(t, menu);
  if (data == nullptr) return FALSE;
  if (data->items.size() >= kMaxItems) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  // MF_BYPOSITION describes the call and not the item, so it is not stored. A separator keeps no
  // text even when given one.
  Item entry{flags & ~(MF_BYPOSITION), 0, (flags & MF_SEPARATOR) == 0 && text != nullptr ? text : "", nullptr, 0};
  if ((flags & MF_POPUP) != 0) {
    entry.submenu = reinterpret_cast<HMENU>(item);
    // The submenu must already exist, and a menu cannot be put directly into itself.
    if (Find(t, entry.submenu) == nullptr || entry.submenu == menu) return FALSE;
  } else {
    entry.id = static_cast<UINT>(item);
  }
  // The end is the fallback: a command not found among this menu's own items appends the entry.
  // Submenus are not searched for the place.
  std::size_t at = data->items.size();
  if (!append) {
    if ((flags & MF_BYPOSITION) != 0) {
      // A position past the end is clamped, so 9 in a menu of 3 items inserts at 3.
      at = position == 0xFFFFFFFF ? data->items.size() : std::min<std::size_t>(position, data->items.size());
    } else {
      for (std::size_t i = 0; i < data->items.size(); ++i) {
        if (data->items[i].id == position && (data->items[i].flags & MF_POPUP) == 0) at = i;
      }
    }
  }
  data->items.insert(data->items.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
  return TRUE;
}

void Describe(MenuTable& t, HMENU menu, int depth, std::vector<MenuItemInfo>& out) {
  MenuData* data = Find(t, menu);
  if (data == nullptr || depth > kMaxDepth) return;
  for (const Item& i : data->items) {
    // The list is flat, parent before children, with depth giving the nesting: a popup at depth 0,
    // its items at depth 1, then the next item at depth 0 again. A popup whose submenu no longer
    // exists adds just its own line.
    out.push_back(MenuItemInfo{i.id, i.flags, i.text, depth});
    if ((i.flags & MF_POPUP) != 0) Describe(t, i.submenu, depth + 1, out);
  }
}

// Measures and draws each owner-drawn item of the popup through its owner, as it opens.
void DrawOwnerItems(HMENU menu, HWND owner) {
  std::vector<MenuItemInfo> items = DescribeMenu(menu);
  std::vector<UINT_PTR> data;
  {
    // The lock covers only this copy. The messages below run the owner's code, which may change or
    // destroy the menu.
    MenuTable& t = Table();
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    if (MenuData* d = Find(t, menu)) {
      for (const Item& i : d->items) data.push_back(i.data);
    }
  }
  for (std::size_t n = 0; n < items.size() && n < data.size(); ++n) {
    const MenuItemInfo& item = items[n];
    if (item.depth != 0 || (item.flags & MF_OWNERDRAW) == 0) continue;
    MEASUREITEMSTRUCT measure{ODT_MENU, 0, item.id, 0, 0, data[n]};
    SendMessage(owner, WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&measure));
    // The owner's sizes are held to 1 to 4096 wide and 1 to 512 high, so an owner that leaves both
    // at 0 still gets a valid 1 by 1 bitmap.
    const LONG width = static_cast<LONG>(std::min<UINT>(std::max<UINT>(measure.itemWidth, 1), 4096));
    const LONG height = static_cast<LONG>(std::min<UINT>(std::max<UINT>(measure.itemHeight, 1), 512));
    BITMAPINFO info;
    info.bmiHeader.biWidth = width;
    // A negative height makes the bitmap top-down, with row 0 at the top.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP surface = CreateDIBSection(nullptr, info, DIB_RGB_COLORS, &bits);
    HDC hdc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(hdc, surface);
    DRAWITEMSTRUCT draw{ODT_MENU, 0, item.id, ODA_DRAWENTIRE,
                        (item.flags & MF_GRAYED) != 0 ? ODS_GRAYED : 0u, reinterpret_cast<HWND>(menu), hdc,
                        RECT{0, 0, width, height}, data[n]};
    SendMessage(owner, WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&draw));
    // The old bitmap goes back first, since GDI does not delete a bitmap still selected into a
    // device context. The drawn pixels are dropped here; the two messages to the owner are what
    // this function is for.
    SelectObject(hdc, old);
    DeleteDC(hdc);
    DeleteObject(surface);
  }
}

void StartAutomationIfAsked() {
  // Only the exact value 1 counts. The variable is read at each TrackPopupMenu, so setting it
  // after the program has started still takes effect.
  const char* asked = std::getenv("HALVEK_AUTOMATION");
  if (asked != nullptr && std::string(asked) == "1") StartAutomation();
}

}  // namespace

HMENU CreateMenu() { return Make(); }
HMENU CreatePopupMenu() { return Make(); }

BOOL DestroyMenu(HMENU menu) {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  MenuData* data = Find(t, menu);
  if (data == nullptr) return FALSE;
  // The submenu handles are copied out because erasing the menu frees its items.
  std::vector<HMENU> subs;
  for (const Item& i : data->items) {
    if ((i.flags & MF_POPUP) != 0) subs.push_back(i.submenu);
  }
  // The menu leaves the table before its submenus are destroyed. If one of them leads back here,
  // its lookup fails and the recursion ends.
  t.menus.erase(Key(menu));
  for (HMENU sub : subs) DestroyMenu(sub);
  return TRUE;
}

BOOL IsMenu(HMENU menu) {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  // Looks in the table directly and not through Find, so testing a handle leaves the last error
  // alone.
  return t.menus.count(Key(menu)) != 0 ? TRUE : FALSE;
}

HMENU LoadMenuIndirect(const MenuTemplate& menu) {
  HMENU root = CreateMenu();
  if (root == nullptr) return nullptr;
  std::vector<HMENU> stack{root};  // the menu of each depth
  for (const MenuItemTemplate& item : menu.items) {
    // An item may be at most one level below the popup before it. After a plain item at depth 0
    // the stack holds just the root, so depth 1 is refused: 1 >= 1.
    if (item.depth < 0 || static_cast<std::size_t>(item.depth) >= stack.size() || item.depth > kMaxDepth) {
      DestroyMenu(root);
      // Set after DestroyMenu, whose own lookups may change the last error.
      SetLastError(ERROR_INVALID_DATA);
      return nullptr;
    }
    // Drops the deeper menus, so the back is the item's parent. For depths 0 (popup), 1, 0 the
    // stack goes from the root to root and submenu, takes the second item into the submenu, then
    // shrinks to the root for the third.
    stack.resize(static_cast<std::size_t>(item.depth) + 1);
    const std::string text(Localized(item.text));
    if ((item.flags & MF_POPUP) != 0) {
      HMENU sub = CreatePopupMenu();
      AppendMenu(stack.back(), item.flags, reinterpret_cast<UINT_PTR>(sub), text.c_str());
      stack.push_back(sub);
    } else {
      AppendMenu(stack.back(), item.flags, item.id, text.c_str());
    }
  }
  return root;
}

HMENU LoadMenu(HINSTANCE module, UINT id) {
  const MenuTemplate* menu = module != nullptr ? module->FindMenu(id) : nullptr;
  if (menu == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return LoadMenuIndirect(*menu);
}

BOOL AppendMenu(HMENU menu, UINT flags, UINT_PTR item, const char* text) {
  return Insert(menu, 0, flags, item, text, true);
}

BOOL InsertMenu(HMENU menu, UINT position, UINT flags, UINT_PTR item, const char* text) {
  return Insert(menu, position, flags, item, text, false);
}

BOOL ModifyMenu(HMENU menu, UINT position, UINT flags, UINT_PTR item, const char* text) {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  Item* found = Locate(t, menu, position, flags);
  if (found == nullptr) return FALSE;
  // The flags are replaced whole: a check mark or grayed state not passed again is lost. A submenu
  // the item had before is not destroyed.
  found->flags = flags & ~MF_BYPOSITION;
  found->text = text != nullptr && (flags & MF_SEPARATOR) == 0 ? text : "";
  if ((flags & MF_POPUP) != 0) {
    found->submenu = reinterpret_cast<HMENU>(item);
  } else {
    found->id = static_cast<UINT>(item);
  }
  return TRUE;
}

BOOL RemoveMenu(HMENU menu, UINT position, UINT flags) {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  Item* found = Locate(t, menu, position, flags);
  if (found == nullptr) return FALSE;
  // Locate may have found the item inside a submenu and does not say which menu holds it, so the
  // owner is found by comparing addresses. This relies on the lock being held since Locate. A
  // removed popup item leaves its submenu alive, for the caller to use or destroy.
  for (auto& [key, data] : t.menus) {
    for (auto it = data.items.begin(); it != data.items.end(); ++it) {
      if (&*it == found) {
        data.items.erase(it);
        return TRUE;
      }
    }
  }
  return FALSE;
}

BOOL DeleteMenu(HMENU menu, UINT position, UINT flags) {
  HMENU sub = nullptr;
  {
    MenuTable& t = Table();
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    Item* found = Locate(t, menu, position, flags);
    if (found == nullptr) return FALSE;
    // Noted before the removal, which takes the item and its handle away. Destroying the submenu
    // is what sets this function apart from RemoveMenu.
    if ((found->flags & MF_POPUP) != 0) sub = found->submenu;
  }
  if (!RemoveMenu(menu, position, flags)) return FALSE;
  if (sub != nullptr) DestroyMenu(sub);
  return TRUE;
}

int GetMenuItemCount(HMENU menu) {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  MenuData* data = Find(t, menu);
  // An empty menu gives 0, an unknown handle -1.
  return data != nullptr ? static_cast<int>(data->items.size()) : -1;
}

UINT GetMenuItemID(HMENU menu, int position) {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  Item* found = position < 0 ? nullptr : Locate(t, menu, static_cast<UINT>(position), MF_BYPOSITION);
  return found != nullptr && (found->flags & MF_POPUP) == 0 ? found->id : kMenuNotFound;
}

HMENU GetSubMenu(HMENU menu, int position) {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  Item* found = position < 0 ? nullptr : Locate(t, menu, static_cast<UINT>(position), MF_BYPOSITION);
  return found != nullptr && (found->flags & MF_POPUP) != 0 ? found->submenu : nullptr;
}

UINT CheckMenuItem(HMENU menu, UINT item, UINT flags) { return SwapFlags(menu, item, flags, MF_CHECKED); }

UINT EnableMenuItem(HMENU menu, UINT item, UINT flags) {
  return SwapFlags(menu, item, flags, MF_GRAYED | MF_DISABLED);
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  Item* found = Locate(t, menu, item, flags);
  if (found == nullptr) return kMenuNotFound;
  if ((found->flags & MF_POPUP) != 0) {
    MenuData* sub = Find(t, found->submenu);
    // A popup item packs its submenu's item count above the low byte of its flags: 3 items add
    // 0x300. A submenu that no longer exists counts as 0.
    return (found->flags & 0xFF) | (static_cast<UINT>(sub != nullptr ? sub->items.size() : 0) << 8);
  }
  return found->flags & (MF_CHECKED | MF_GRAYED | MF_DISABLED | MF_SEPARATOR | MF_OWNERDRAW | MF_POPUP | MF_DEFAULT);
}

int GetMenuString(HMENU menu, UINT item, char* buffer, int size, UINT flags) {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  Item* found = Locate(t, menu, item, flags);
  if (found == nullptr) return 0;
  // Without a buffer the full length is given, not counting the terminator, so a caller can size
  // one.
  if (buffer == nullptr || size <= 0) return static_cast<int>(found->text.size());
  // One byte is kept for the terminator: "Restore" into a buffer of 5 copies "Rest" and gives 4.
  const std::size_t n = std::min(found->text.size(), static_cast<std::size_t>(size - 1));
  found->text.copy(buffer, n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition) {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  MenuData* data = Find(t, menu);
  if (data == nullptr) return FALSE;
  // The mark is cleared on each item that does not match, so a position past the end leaves the
  // menu without a default.
  for (std::size_t i = 0; i < data->items.size(); ++i) {
    const bool hit = byPosition != 0 ? i == item : data->items[i].id == item;
    data->items[i].flags = hit ? data->items[i].flags | MF_DEFAULT : data->items[i].flags & ~MF_DEFAULT;
  }
  return TRUE;
}

BOOL SetMenu(HWND hwnd, HMENU menu) {
  if (!IsWindow(hwnd) || (menu != nullptr && !IsMenu(menu))) return FALSE;
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  if (menu == nullptr) {
    t.bars.erase(hwnd);
  } else {
    // Only the handle is stored. A menu this replaces is not destroyed and remains its creator's
    // to destroy.
    t.bars[hwnd] = menu;
  }
  return TRUE;
}

HMENU GetMenu(HWND hwnd) {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  auto it = t.bars.find(hwnd);
  // A menu destroyed while attached leaves its entry in bars, so the handle is checked before it
  // is given out.
  return it != t.bars.end() && IsMenu(it->second) ? it->second : nullptr;
}

BOOL DrawMenuBar(HWND hwnd) { return IsWindow(hwnd); }

HMENU GetSystemMenu(HWND hwnd, BOOL revert) {
  if (!IsWindow(hwnd)) return nullptr;
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  auto it = t.systemMenus.find(hwnd);
  if (it != t.systemMenus.end() && IsMenu(it->second)) {
    // The menu is built on first request and kept, so the caller's changes to it persist. With
    // revert it is destroyed and a fresh one stored, handles obtained earlier become invalid, and
    // the result is null.
    if (!revert) return it->second;
    DestroyMenu(it->second);
  }
  HMENU menu = CreatePopupMenu();
  AppendMenu(menu, MF_STRING, SC_RESTORE, "&Restore");
  AppendMenu(menu, MF_STRING, SC_MOVE, "&Move");
  AppendMenu(menu, MF_STRING, SC_SIZE, "&Size");
  AppendMenu(menu, MF_STRING, SC_MINIMIZE, "Mi&nimize");
  AppendMenu(menu, MF_STRING, SC_MAXIMIZE, "Ma&ximize");
  AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenu(menu, MF_STRING, SC_CLOSE, "&Close\tAlt+F4");
  t.systemMenus[hwnd] = menu;
  return revert ? nullptr : menu;
}

namespace detail {
std::vector<MenuEntry> MenuEntries(HMENU menu) {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  // One level only, copied so that the caller can use the entries after the lock is released.
  // Submenus come as handles to be asked for in turn.
  std::vector<MenuEntry> out;
  if (MenuData* data = Find(t, menu))
    for (const Item& i : data->items) out.push_back(MenuEntry{i.flags, i.id, i.text, i.submenu, i.data});
  return out;
}
}  // namespace detail

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
  // The owner must belong to the calling thread, which is the one that waits here.
  if (!IsMenu(menu) || !IsWindow(owner) || GetWindowThreadProcessId(owner, nullptr) != GetCurrentThreadId()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  StartAutomationIfAsked();
  auto popup = std::make_shared<OpenPopup>();
  popup->menu = menu;
  popup->owner = owner;
  popup->threadId = GetCurrentThreadId();
  {
    MenuTable& t = Table();
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    t.open.push_back(popup);  // open from here on: EndMenu in WM_INITMENUPOPUP dismisses it
  }
  const bool notify = (flags & TPM_NONOTIFY) == 0;
  if (notify) {
    SendMessage(owner, WM_ENTERMENULOOP, TRUE, 0);
    // Sent before anything is drawn or measured, so the owner can still fill the menu or gray its
    // items.
    SendMessage(owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);
  }
  if (PresenterRunning()) {
    // Drawn on the display: the person chooses (automation and EndMenu still can).
    detail::TrackDrawnPopup(menu, flags, POINT{x, y}, owner, notify, [&] { return popup->done.load(); },
                            [&](UINT id) {
                              std::lock_guard<std::recursive_mutex> guard(Table().lock);
                              popup->chosen = id;
                              popup->done = true;
                            });
    std::lock_guard<std::recursive_mutex> guard(Table().lock);
    // Set after a choice too, where it changes nothing. From here on PickMenuItem passes over this
    // popup and cannot report a pick that nobody would read.
    popup->done = true;  // dismissed: chosen stays 0
  } else {
    DrawOwnerItems(menu, owner);
    RunModalLoop([&] { return popup->done.load(); });
  }
  UINT chosen = 0;
  {
    MenuTable& t = Table();
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    // Taken off the list before WM_EXITMENULOOP goes out, so the owner's handler no longer finds
    // this popup open.
    std::erase(t.open, popup);
    // If the loop came back without done being set, that counts as no choice.
    chosen = popup->done ? popup->chosen : 0;
  }
  if (notify) SendMessage(owner, WM_EXITMENULOOP, TRUE, 0);
  // The command itself is the result and no WM_COMMAND is posted. 0 means dismissed, so an item
  // with command 0 cannot be told from a dismissal.
  if ((flags & TPM_RETURNCMD) != 0) return static_cast<BOOL>(chosen);
  if (chosen == 0) return FALSE;
  // Posted and not sent: the owner handles the command from its queue, after this call has queued
  // it.
  PostMessage(owner, WM_COMMAND, chosen, 0);
  return TRUE;
}

BOOL EndMenu() {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  for (auto& popup : t.open) {
    // Only popups tracked by the calling thread can be ended. The posted WM_NULL carries nothing;
    // it gives the waiting loop a message so that it tests done again.
    if (popup->threadId == GetCurrentThreadId()) {
      popup->chosen = 0;
      popup->done = true;
      PostThreadMessage(popup->threadId, WM_NULL, 0, 0);
      return TRUE;
    }
  }
  return FALSE;
}

std::vector<MenuItemInfo> DescribeMenu(HMENU menu) {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  std::vector<MenuItemInfo> out;
  Describe(t, menu, 0, out);
  return out;
}

std::vector<OpenMenuInfo> GetOpenMenus() {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  std::vector<OpenMenuInfo> out;
  for (auto& popup : t.open) {
    // A popup already decided is left out, though it stays in the list until its tracking call
    // removes it.
    if (!popup->done) out.push_back(OpenMenuInfo{popup->owner, popup->threadId, DescribeMenu(popup->menu)});
  }
  return out;
}

BOOL PickMenuItem(HWND owner, UINT id) {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  for (auto& popup : t.open) {
    // A null owner accepts any popup. The first undecided match settles the call: if it lacks the
    // item, or the item is grayed or disabled, later popups are not tried.
    if (popup->done || (owner != nullptr && popup->owner != owner)) continue;
    Item* item = Locate(t, popup->menu, id, MF_BYCOMMAND);
    if (item == nullptr || (item->flags & (MF_GRAYED | MF_DISABLED)) != 0) return FALSE;
    popup->chosen = id;
    // Set before the message is posted, so the loop finds it true when it wakes.
    popup->done = true;
    PostThreadMessage(popup->threadId, WM_NULL, 0, 0);  // wakes its loop
    return TRUE;
  }
  return FALSE;
}

BOOL ClickMenuItem(HWND hwnd, UINT id) {
  MenuTable& t = Table();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  // The menu bar is searched first and posts WM_COMMAND; the system menu follows and posts
  // WM_SYSCOMMAND. The system menu takes part only once GetSystemMenu has built it.
  for (int system = 0; system < 2; ++system) {
    auto& table = system == 0 ? t.bars : t.systemMenus;
    auto it = table.find(hwnd);
    if (it == table.end()) continue;
    Item* item = Locate(t, it->second, id, MF_BYCOMMAND);
    if (item == nullptr) continue;
    // A grayed or disabled item in the bar ends the search, even if the system menu has the same
    // command.
    if ((item->flags & (MF_GRAYED | MF_DISABLED)) != 0) return FALSE;
    return PostMessage(hwnd, system == 0 ? WM_COMMAND : WM_SYSCOMMAND, id, 0);
  }
  return FALSE;
}

}  // namespace win
