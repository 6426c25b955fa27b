// The tray on the session bus through GLib's GDBus: the first icon as an org.kde.StatusNotifierItem
// registered with the StatusNotifierWatcher whenever one runs, and balloons as notifications of
// org.freedesktop.Notifications. The icon's popup is served as com.canonical.dbusmenu for hosts
// that show the menu themselves. One thread runs the connection's main loop; every D-Bus call and
// callback happens there, the other threads only hand it work.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "win/sys/SessionBus.h"
#include "win/ui/Menu.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Messages.h"
#include "win/ui/Tray.h"
#include "win/ui/TrayHost.h"

#include <gio/gio.h>
// GLib's TRUE and FALSE would hide the platform layer's constants of the same names.
#undef TRUE
#undef FALSE

namespace win::detail {
namespace {

// Puts the tray icon and its balloons on the D-Bus session bus. MakeBusTray opens the connection
// and builds a SessionBusTray, whose Show, Remove and Notify hand their work through Invoke to one
// thread with its own GLib main context. There item_ holds the icon, Register serves it and
// announces it to the watcher, and the desktop's calls arrive in OnMethod, OnProperty and
// OnMenuMethod, which turn them into messages to the icon's window. SendNotification shows
// balloons, and notices_ ties the ids the service returns to their icons for the signals that
// follow.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 5000;
constexpr guint32 kClosedExpired = 1;
// Ten failed calls with nine waits of kRetryMs between them make 1.8 seconds besides the calls'
// own time; then the retries end. The count starts again when the watcher's name appears anew.
constexpr int kRegisterAttempts = 10;
constexpr guint kRetryMs = 200;
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
// While this wait lasts the bus thread serves nothing else, so it is shorter than the limit for
// D-Bus calls.
constexpr UINT kInitMenuTimeoutMs = 2000;
constexpr gint32 kNoCommandIds = 0x10000;  // ids of separators and submenus: above every command
// Bounds the recursion of NodeLayout also when a host asks for all levels.
constexpr int kMaxLayoutDepth = 16;

// GDBus checks calls against this description: one with another signature is refused before
// OnMethod runs, and OnProperty is asked only for properties listed here. A new method or property
// needs both an entry here and a branch in its handler.
constexpr const char* kItemXml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/>"
    "<arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewToolTip'/><signal name='NewStatus'>"
    "<arg name='status' type='s'/></signal>"
    "</interface></node>";

// The out types here must match the values OnMenuMethod builds, such as (u(ia{sv}av)) for
// GetLayout.
constexpr const char* kMenuXml =
    "<node><interface name='com.canonical.dbusmenu'>"
    "<property name='Version' type='u' access='read'/>"
    "<property name='TextDirection' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconThemePath' type='as' access='read'/>"
    "<method name='GetLayout'><arg name='parentId' type='i' direction='in'/>"
    "<arg name='recursionDepth' type='i' direction='in'/><arg name='propertyNames' type='as' direction='in'/>"
    "<arg name='revision' type='u' direction='out'/><arg name='layout' type='(ia{sv}av)' direction='out'/></method>"
    "<method name='GetGroupProperties'><arg name='ids' type='ai' direction='in'/>"
    "<arg name='propertyNames' type='as' direction='in'/><arg name='properties' type='a(ia{sv})' direction='out'/>"
    "</method>"
    "<method name='GetProperty'><arg name='id' type='i' direction='in'/><arg name='name' type='s' direction='in'/>"
    "<arg name='value' type='v' direction='out'/></method>"
    "<method name='Event'><arg name='id' type='i' direction='in'/><arg name='eventId' type='s' direction='in'/>"
    "<arg name='data' type='v' direction='in'/><arg name='timestamp' type='u' direction='in'/></method>"
    "<method name='EventGroup'><arg name='events' type='a(isvu)' direction='in'/>"
    "<arg name='idErrors' type='ai' direction='out'/></method>"
    "<method name='AboutToShow'><arg name='id' type='i' direction='in'/>"
    "<arg name='needUpdate' type='b' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg name='ids' type='ai' direction='in'/>"
    "<arg name='updatesNeeded' type='ai' direction='out'/><arg name='idErrors' type='ai' direction='out'/></method>"
    "<signal name='ItemsPropertiesUpdated'><arg name='updatedProps' type='a(ia{sv})'/>"
    "<arg name='removedProps' type='a(ias)'/></signal>"
    "<signal name='LayoutUpdated'><arg name='revision' type='u'/><arg name='parent' type='i'/></signal>"
    "<signal name='ItemActivationRequested'><arg name='id' type='i'/><arg name='timestamp' type='u'/></signal>"
    "</interface></node>";

// A menu text as a dbusmenu label: the mnemonic '&' as '_', "&&" as '&', a '_' doubled; the
// accelerator after a tab is left out.
std::string MenuLabel(const std::string& text) {
  // For example "&Save_as\tCtrl+S" becomes "_Save__as", and "A && B" becomes "A & B".
  std::string out;
  for (std::size_t i = 0; i < text.size() && text[i] != '\t'; ++i) {
    const char c = text[i];
    if (c == '&') {
      // Looks one character ahead, so an '&' at the very end of the text counts as a mnemonic
      // mark.
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        // Skips the second '&' of the pair, which would otherwise be read as a mnemonic.
        ++i;
      } else {
        out += '_';
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

// The popup's items as the menu's tree: id 0 the root, children by index.
struct MenuNode {
  // The id the host sees: the command's own for an ordinary item, one from kNoCommandIds up for
  // the others.
  gint32 id = 0;
  MenuItemInfo item{};
  // Indexes into the vector of nodes and not pointers, because the vector moves its nodes as it
  // grows.
  std::vector<std::size_t> children;
};

// Builds the tree from the flat list by depth. For File (submenu, depth 0), Open (depth 1) and
// Quit (depth 0), File becomes node 1 under the root and is pushed as the parent for depth 1, Open
// goes under node 1, and Quit cuts the parents back to the root and goes under it.
std::vector<MenuNode> MenuTree(const std::vector<MenuItemInfo>& items) {
  // Node 0 is the root and is there even for an empty menu.
  std::vector<MenuNode> nodes(1);
  std::vector<std::size_t> parents{0};  // by depth
  for (std::size_t i = 0; i < items.size(); ++i) {
    const MenuItemInfo& item = items[i];
    const std::size_t depth = static_cast<std::size_t>(std::max(item.depth, 0));
    if (depth + 1 > parents.size()) continue;  // below an item that is no submenu: never given
    // Forgets the submenus deeper than this item: they have ended.
    parents.resize(depth + 1);
    MenuNode node;
    node.item = item;
    // Only ids from 1 to 0xFFFF are used as they are: 0 belongs to the root, and larger ones would
    // run into the range of the made-up ids.
    const bool command = (item.flags & (MF_POPUP | MF_SEPARATOR)) == 0 && item.id != 0 && item.id < 0x10000;
    // A made-up id comes from the place in the list, so a separator at index 3 gets 0x10003. It
    // changes when items are put in before it.
    node.id = command ? static_cast<gint32>(item.id) : kNoCommandIds + static_cast<gint32>(i);
    nodes.push_back(node);
    // The parent is looked up after the push_back, which may have moved all nodes.
    nodes[parents[depth]].children.push_back(nodes.size() - 1);
    // A submenu becomes the parent of the items one level deeper that follow it.
    if ((item.flags & MF_POPUP) != 0) parents.push_back(nodes.size() - 1);
  }
  return nodes;
}

// In the dbusmenu protocol an empty list of names asks for all properties.
bool Wanted(const std::vector<std::string>& names, const char* name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// Builds the properties of one item, limited to the names asked for. The result is a floating
// reference: the container it is put into takes it over, or else the caller must sink it.
GVariant* NodeProperties(const MenuNode& node, const std::vector<std::string>& names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  const UINT flags = node.item.flags;
  // The root stands for no item, so all it has to tell is that it has children.
  if (node.id == 0) {
    if (Wanted(names, "children-display")) g_variant_builder_add(&props, "{sv}", "children-display",
                                                                 g_variant_new_string("submenu"));
    return g_variant_builder_end(&props);
  }
  // A separator has a type and no label; other items leave the type out.
  if ((flags & MF_SEPARATOR) != 0) {
    if (Wanted(names, "type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
  } else if (Wanted(names, "label")) {
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(MenuLabel(node.item.text).c_str()));
  }
  if (Wanted(names, "enabled"))
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean((flags & (MF_GRAYED | MF_DISABLED)) == 0));
  if (Wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(1));
  // An unchecked item gets no toggle properties at all, so it looks like a plain one to the host.
  if ((flags & MF_CHECKED) != 0) {
    if (Wanted(names, "toggle-type"))
      g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    if (Wanted(names, "toggle-state")) g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(1));
  }
  if ((flags & MF_POPUP) != 0 && Wanted(names, "children-display"))
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&props);
}

// Builds one node with its children, recursively. The depth counts the levels still wanted: 0
// gives the node alone, 1 adds its children without theirs, and a negative one means all. The
// level counts from the starting node and applies the fixed limit in each case.
GVariant* NodeLayout(const std::vector<MenuNode>& nodes, std::size_t at, int depth,
                     const std::vector<std::string>& names, int level = 0) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0 && level < kMaxLayoutDepth) {
    for (std::size_t child : nodes[at].children)
      g_variant_builder_add(&children, "v", NodeLayout(nodes, child, depth < 0 ? -1 : depth - 1, names, level + 1));
  }
  // The '@' takes finished values as they are; their floating references pass to the new tuple.
  return g_variant_new("(i@a{sv}@av)", nodes[at].id, NodeProperties(nodes[at], names),
                       g_variant_builder_end(&children));
}

// Copies the strings, as the iterator only lends them and the callers release the array soon
// after.
std::vector<std::string> Strings(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* name = nullptr;
  while (g_variant_iter_next(&iter, "&s", &name)) out.emplace_back(name);
  return out;
}

// Compares the fields that the served tree is built from, so a changed check mark or greying
// counts as a new menu.
bool SameItems(const std::vector<MenuItemInfo>& a, const std::vector<MenuItemInfo>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].flags != b[i].flags || a[i].text != b[i].text || a[i].depth != b[i].depth)
      return false;
  }
  return true;
}

std::string ProgramName() {
  // The C library's name of the program without its folder; it serves as the item's Id and as the
  // sender's name of notifications.
  const char* name = program_invocation_short_name;
  return name != nullptr && name[0] != '\0' ? name : "halvek";
}

// The icon as the item's pixmaps: ARGB32 in network byte order.
GVariant* Pixmaps(const CursorImage& image) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  const std::size_t n = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  // An image without size gives an empty list and no entry of 0 by 0; the tooltip uses this for
  // its missing picture.
  if (image.width > 0 && image.height > 0) {
    std::string bytes(n * 4, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      DWORD p = 0;
      if (image.monochrome) {
        // In the AND mask 0 means opaque, and the XOR mask then picks white or black. A pixel with
        // the AND bit set becomes transparent, whatever its XOR bit says, and so does one past the
        // end of the mask.
        const bool opaque = i < image.andMask.size() && image.andMask[i] == 0;
        const bool white = i < image.xorMask.size() && image.xorMask[i] != 0;
        p = opaque ? (white ? 0xFFFFFFFFu : 0xFF000000u) : 0;
      } else if (i < image.argb.size()) {
        p = image.argb[i];
      }
      // Written from the highest byte down, so the result does not depend on the machine:
      // 0xFF102030 becomes the bytes FF, 10, 20, 30.
      for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((p >> (24 - 8 * b)) & 0xFF);
    }
    // Copies the bytes, so the local string may go at the end of the block.
    GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(image.width), static_cast<gint32>(image.height), data);
  }
  return g_variant_builder_end(&list);
}

// The public methods may be called from other threads: each copies its arguments into a function
// that Invoke runs on the bus thread, so the state there needs no lock. The object takes over the
// caller's reference to the connection. It must not be destroyed on its own bus thread, since the
// destructor joins that thread.
class SessionBusTray final : public BusTray {
 public:
  SessionBusTray(GDBusConnection* bus, ItemShownHandler shown) : bus_(bus), shownHandler_(std::move(shown)) {
    // A context of its own, so the tray works in a program that runs no GLib main loop.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, 0);
    // Runs on the maker's thread, as the bus thread does not exist yet. The call blocks, for up to
    // kCallTimeoutMs on each of its two questions.
    notifier_ = NameKnown();  // before the first balloon can be asked for
    // Work handed over before the thread holds the context would run on the caller's thread.
    std::promise<void> holding;
    std::future<void> held = holding.get_future();
    thread_ = std::thread([this, &holding] { Run(holding); });
    // Returns once Run holds the context and has set up its watches, so each later Invoke is
    // queued for the bus thread.
    held.wait();
  }

  ~SessionBusTray() override {
    // The quit is queued rather than called from here: Run may not have entered its loop yet, and
    // g_main_loop_run would then forget an earlier quit.
    Invoke([this] { g_main_loop_quit(loop_); });
    if (thread_.joinable()) thread_.join();
    // Released only after the join, since Run works with the loop and the context to its end.
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_object_unref(bus_);
  }

  void Show(const TrayIconView& icon) override {
    Invoke([this, icon] {
      if (item_ && (item_->hwnd != icon.hwnd || item_->id != icon.id)) return;  // the first icon only
      // The comparisons with the old icon must all be made before item_ is overwritten below.
      const bool fresh = !item_;
      const bool newIcon = fresh || item_->image.serial != icon.image.serial || item_->image.argb != icon.image.argb;
      const bool newTip = fresh || item_->tip != icon.tip;
      const bool newMenu = !fresh && item_->menu != icon.menu;
      item_ = icon;
      // A new item needs no change signals: the host reads its properties when it learns of the
      // item.
      if (fresh) {
        Register();
        return;
      }
      // Comes after the assignment, because RefreshMenu reads the menu from item_.
      if (newMenu) RefreshMenu();
      if (newIcon) Signal("NewIcon");
      if (newTip) {
        // Title and tooltip are both answered from the tip, so a new tip changes both.
        Signal("NewTitle");
        Signal("NewToolTip");
      }
    });
  }

  void Remove(HWND hwnd, UINT id) override {
    Invoke([this, hwnd, id] {
      // The removal of an icon that was passed over by Show must not take the shown one away.
      if (!item_ || item_->hwnd != hwnd || item_->id != id) return;
      // With item_ empty, the next Show of any icon takes the place; an icon passed over earlier
      // comes in only when it is shown again.
      item_.reset();
      Unregister();
    });
  }

  bool Notify(HWND hwnd, UINT id, const TrayBalloonView& balloon) override {
    // False means that no notification service is known. True means only that the balloon was
    // handed over; a later failure of the call is not reported.
    if (!notifier_) return false;
    Invoke([this, hwnd, id, balloon] { SendNotification(hwnd, id, balloon); });
    return true;
  }

 private:
  // Runs work on the bus's thread.
  void Invoke(std::function<void()> work) {
    // On the heap, because the work may run after this call has returned; the destroy callback
    // below deletes it once it has run.
    auto* task = new std::function<void()>(std::move(work));
    // From another thread this queues the work and returns at once; on the bus thread itself GLib
    // runs it directly.
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          // Once only: any other result would leave the source in place and run the work again.
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void Run(std::promise<void>& holding) {
    // As the thread's default context it also receives the callbacks of the watches, subscriptions
    // and calls made on this thread, which is why the members need no lock.
    g_main_context_push_thread_default(context_);  // acquires it
    Start();
    holding.set_value();
    g_main_loop_run(loop_);
    // May call the shown handler with false, so the handler must still be usable while the tray is
    // being destroyed.
    Unregister();
    if (watcherWatch_ != 0) g_bus_unwatch_name(watcherWatch_);
    if (notifierWatch_ != 0) g_bus_unwatch_name(notifierWatch_);
    for (guint s : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, s);
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
    if (menuInfo_ != nullptr) g_dbus_node_info_unref(menuInfo_);
    // Pushes out what is still queued, such as giving up the name, before the connection is
    // released.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    // Sources of the calls still out end here, before the context goes.
    while (g_main_context_iteration(context_, 0)) {
    }
    g_main_context_pop_thread_default(context_);
  }

  void Start() {
    // Null when the text does not parse; Register then does nothing.
    info_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    menuInfo_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
    // GLib also reports the present state after the watch begins, so a watcher that already runs
    // is found the same way as one that starts later.
    watcherWatch_ = g_bus_watch_name_on_connection(
        bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          auto* tray = static_cast<SessionBusTray*>(self);
          tray->watcherUp_ = true;
          // Each newly started watcher gets the full number of attempts.
          tray->attempts_ = 0;
          // A watcher that has just started does not know the item yet, so it is announced again.
          if (tray->registered_) tray->RegisterWithWatcher();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* tray = static_cast<SessionBusTray*>(self);
          tray->watcherUp_ = false;
          // Without a watcher no host shows the item; the object and its name stay for the next
          // watcher.
          tray->SetShown(false);
        },
        this, nullptr);
    // A notification service that runs, or that the bus starts on the first call.
    notifierWatch_ = g_bus_watch_name_on_connection(
        bus_, kNotifications, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          static_cast<SessionBusTray*>(self)->notifier_ = true;
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          // A service that has left its name may still be one the bus can start, so the question
          // is asked anew.
          static_cast<SessionBusTray*>(self)->notifier_ = static_cast<SessionBusTray*>(self)->NameKnown();
        },
        this, nullptr);
    // Both signals go to one handler, which tells them apart by name.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, nullptr, kNotifications, "ActionInvoked",
                                                                kNotificationsPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                &SessionBusTray::OnNotificationSignal, this, nullptr));
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, nullptr, kNotifications, "NotificationClosed",
                                                                kNotificationsPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                &SessionBusTray::OnNotificationSignal, this, nullptr));
  }

  // On the bus's thread: the notification service owns its name or can be started.
  bool NameKnown() {
    // First whether the service runs, then whether the bus could start it; the second question is
    // only asked when the first finds nothing.
    for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
      const bool owner = std::string(method) == "NameHasOwner";
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
          owner ? g_variant_new("(s)", kNotifications) : nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
          nullptr, nullptr);
      // A failed call counts as a no to this question only.
      if (reply == nullptr) continue;
      bool found = false;
      // The type is checked first, as g_variant_get must not be used with a format that does not
      // fit the value.
      if (owner && g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) {
        gboolean has = 0;
        g_variant_get(reply, "(b)", &has);
        found = has != 0;
      } else if (!owner && g_variant_is_of_type(reply, G_VARIANT_TYPE("(as)"))) {
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const gchar* name = nullptr;
        while (!found && g_variant_iter_next(names, "&s", &name)) found = std::string(name) == kNotifications;
        g_variant_iter_free(names);
      }
      g_variant_unref(reply);
      if (found) return true;
    }
    return false;
  }

  void SetShown(bool shown) {
    // The handler hears of changes only. It is called on the bus thread and holds that thread up
    // while it runs.
    if (shown == shown_) return;
    shown_ = shown;
    if (shownHandler_) shownHandler_(shown);
  }

  // The item's object and name; the watcher is told when it runs.
  void Register() {
    // Does nothing when the item is already served.
    if (registered_ || info_ == nullptr) return;
    // No setter is given, as all the properties are read-only.
    static const GDBusInterfaceVTable vtable = {&SessionBusTray::OnMethod, &SessionBusTray::OnProperty, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, kItemPath, info_->interfaces[0], &vtable, this, nullptr, nullptr);
    // Nothing is announced when there is no object to serve.
    if (object_ == 0) return;
    static const GDBusInterfaceVTable menuVtable = {&SessionBusTray::OnMenuMethod, &SessionBusTray::OnMenuProperty,
                                                    nullptr, {}};
    // The menu is optional: when its object cannot be made, menuObject_ stays 0, the Menu property
    // answers "/" and the item works without it.
    if (menuInfo_ != nullptr)
      menuObject_ = g_dbus_connection_register_object(bus_, kMenuPath, menuInfo_->interfaces[0], &menuVtable, this,
                                                      nullptr, nullptr);
    // Process 4321 gets org.kde.StatusNotifierItem-4321-1. The last number can be fixed because
    // one tray serves a single item.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    nameOwner_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                              nullptr, nullptr);
    registered_ = true;
    // With no watcher running yet, the watch set up in Start announces the item later.
    if (watcherUp_) RegisterWithWatcher();
  }

  void Unregister() {
    // Makes a second call harmless: Remove may have done the work before Run ends.
    if (!registered_) return;
    // The watcher is not called; the item ends for it with this name.
    g_bus_unown_name(nameOwner_);
    g_dbus_connection_unregister_object(bus_, object_);
    if (menuObject_ != 0) g_dbus_connection_unregister_object(bus_, menuObject_);
    menuObject_ = 0;
    // Forgotten so that the next icon's menu is served as new, even if it has the same items.
    menuItems_.reset();
    registered_ = false;
    SetShown(false);
  }

  void RegisterWithWatcher() {
    // Does not block; the result arrives on the bus thread. The call must not start a watcher, as
    // the item simply waits for one to run.
    g_dbus_connection_call(
        bus_, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem", g_variant_new("(s)", name_.c_str()),
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          auto* tray = static_cast<SessionBusTray*>(self);
          // From here on reply is only compared with null, never read.
          if (reply != nullptr) g_variant_unref(reply);
          g_clear_error(&error);
          // The icon may have been removed or the watcher gone while the call was out.
          if (!tray->registered_ || !tray->watcherUp_) return;
          // Being accepted is not enough: the item counts as shown only when a host is there to
          // draw it.
          tray->SetShown(reply != nullptr && tray->HostRegistered());
          // A watcher that has taken its name may not serve its methods yet: asked again, a few times.
          if (reply == nullptr && ++tray->attempts_ < kRegisterAttempts) tray->RetryLater();
        },
        this);
  }

  void RetryLater() {
    // A source made by hand can be attached to the tray's own context; g_timeout_add would use the
    // default one, which this thread does not run.
    GSource* retry = g_timeout_source_new(kRetryMs);
    g_source_set_callback(
        retry,
        [](gpointer self) -> gboolean {
          auto* tray = static_cast<SessionBusTray*>(self);
          // Asked again because both may have changed during the wait.
          if (tray->registered_ && tray->watcherUp_) tray->RegisterWithWatcher();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(retry, context_);
    // The context keeps its own reference, so this one can go.
    g_source_unref(retry);
  }

  // Whether the watcher has a host that shows items (without one the item is seen by nobody).
  bool HostRegistered() {
    // Blocks the bus thread for up to kCallTimeoutMs, and does not start a watcher either.
    GVariant* reply = g_dbus_connection_call_sync(bus_, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties",
                                                  "Get", g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kCallTimeoutMs, nullptr, nullptr);
    if (reply == nullptr) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The property comes wrapped in a variant that could hold any type, so that is checked before
    // it is read.
    const bool yes = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return yes;
  }

  void Signal(const char* name) {
    // Without a served item there is nobody to tell. The signals sent here carry no values: hosts
    // read the property again.
    if (!registered_) return;
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemIface, name, nullptr, nullptr);
  }

  // A click on the item, as the platform's tray reports it to the icon's window.
  void Click(std::initializer_list<UINT> messages) {
    if (!item_) return;
    // Sent one after the other in the given order, as a window may act on just one of them, such
    // as the button going up.
    for (UINT m : messages) ClickTrayIcon(item_->hwnd, item_->id, m);
  }

  static void OnMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                       GDBusMethodInvocation* invocation, gpointer self) {
    auto* tray = static_cast<SessionBusTray*>(self);
    const std::string m = method;
    if (m == "Activate") {  // a double click: the main action
      tray->Click({WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP});
    } else if (m == "SecondaryActivate") {  // a single click
      tray->Click({WM_LBUTTONDOWN, WM_LBUTTONUP});
    } else if (m == "ContextMenu") {
      tray->Click({WM_RBUTTONDOWN, WM_RBUTTONUP});
    }
    // Each declared method gets this empty reply, Scroll included, which otherwise does nothing; a
    // caller left without one would wait for its time-out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* OnProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                              GError** error, gpointer self) {
    auto* tray = static_cast<SessionBusTray*>(self);
    const std::string p = property;
    // Empty when the icon has been removed while a host was still asking.
    const std::string tip = tray->item_ ? tray->item_->tip : std::string();
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(ProgramName().c_str());
    if (p == "Title") return g_variant_new_string(tip.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string("");
    // Tells the host that a plain click activates the item and does not just open its menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(0);
    // The path "/" stands for no menu.
    if (p == "Menu") return g_variant_new_object_path(tray->menuObject_ != 0 ? kMenuPath : "/");
    if (p == "IconPixmap") return Pixmaps(tray->item_ ? tray->item_->image : CursorImage{});
    if (p == "ToolTip") {
      GVariant* empty = Pixmaps(CursorImage{});
      // The tip goes in as the tooltip's title, with no icon and no further text.
      return g_variant_new("(s@a(iiay)ss)", "", empty, tip.c_str(), "");
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // The icon's popup as its owner has it now; true when it differs from what was served, which then
  // has a new revision (told with LayoutUpdated).
  bool RefreshMenu() {
    if (menuObject_ == 0) return false;
    // Stays empty for an icon without a menu, which gives a tree of the root alone.
    std::vector<MenuItemInfo> items;
    if (item_ && item_->menu != nullptr) items = DescribeMenu(item_->menu);
    // A menuItems_ without a value is not the same as an empty list: the first refresh always goes
    // on and serves a tree.
    if (menuItems_ && SameItems(*menuItems_, items)) return false;
    menuItems_ = std::move(items);
    // Replaces all nodes, so a pointer from Node must not be kept across a refresh.
    menuTree_ = MenuTree(*menuItems_);
    ++revision_;
    // Parent 0 is the root, so the host fetches the whole tree anew.
    g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuIface, "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, 0), nullptr);
    return true;
  }

  // As before the right click's popup: the owner sets the items' states (WM_INITMENUPOPUP).
  bool PrepareMenu() {
    if (item_ && item_->menu != nullptr) {
      DWORD_PTR result = 0;
      // Sent and waited for, because the owner's changes must be in place before the menu is read.
      // If the owner does not answer in time, the menu is served as it stands.
      SendMessageTimeout(item_->hwnd, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(item_->menu), 0, SMTO_NORMAL,
                         kInitMenuTimeoutMs, &result);
    }
    return RefreshMenu();
  }

  const MenuNode* Node(gint32 id) {
    // Builds the tree when nothing has been served yet, so a host may ask for an item before it
    // asks for the layout.
    if (!menuItems_) RefreshMenu();
    for (const MenuNode& node : menuTree_)
      if (node.id == id) return &node;
    return nullptr;
  }

  // A click on an item: its command to the icon's window, as the popup's choice sends it.
  bool MenuEvent(gint32 id, const std::string& event) {
    // The result tells only whether the id is known. An item that cannot be chosen and an event
    // other than "clicked" also give true and do nothing.
    const MenuNode* node = Node(id);
    if (node == nullptr) return false;
    if (event != "clicked" || node->id == 0 || !item_) return true;
    const UINT flags = node->item.flags;
    // The made-up ids stand for no command, so they must never reach the window.
    if ((flags & (MF_POPUP | MF_SEPARATOR | MF_GRAYED | MF_DISABLED)) != 0 || node->id >= kNoCommandIds) return true;
    // The state as the owner has it now: a greyed item is never chosen.
    const UINT state = item_->menu != nullptr ? GetMenuState(item_->menu, node->item.id, MF_BYCOMMAND) : kMenuNotFound;
    if (state == kMenuNotFound || (state & (MF_GRAYED | MF_DISABLED)) != 0) return true;
    // Posted, not sent: the command may open a dialog, and the bus thread must not wait until that
    // closes.
    PostMessage(item_->hwnd, WM_COMMAND, node->item.id, 0);
    return true;
  }

  static void OnMenuMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* tray = static_cast<SessionBusTray*>(self);
    const std::string m = method;
    if (m == "GetLayout") {
      gint32 parent = 0, depth = -1;
      GVariant* names = nullptr;
      // The '@' hands out a reference to the array, which must be released; the two numbers are
      // plain copies.
      g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
      const std::vector<std::string> wanted = Strings(names);
      g_variant_unref(names);
      tray->RefreshMenu();  // the states as they are now
      // The size serves as the mark for "not found", as it is no valid index.
      std::size_t at = tray->menuTree_.size();
      for (std::size_t i = 0; i < tray->menuTree_.size(); ++i)
        if (tray->menuTree_[i].id == parent) at = i;
      if (at == tray->menuTree_.size()) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d",
                                              parent);
        return;
      }
      // The layout starts at the item asked for, so a host can fetch a single submenu.
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", tray->revision_, NodeLayout(tray->menuTree_, at, depth, wanted)));
    } else if (m == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(parameters, "(@ai@as)", &ids, &names);
      const std::vector<std::string> wanted = Strings(names);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      GVariantIter iter;
      g_variant_iter_init(&iter, ids);
      gint32 id = 0;
      // Unknown ids are left out of the reply and do not make the whole call fail.
      while (g_variant_iter_next(&iter, "i", &id)) {
        if (const MenuNode* node = tray->Node(id))
          g_variant_builder_add(&out, "(i@a{sv})", id, NodeProperties(*node, wanted));
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &name);
      const MenuNode* node = tray->Node(id);
      // Nothing takes over the floating value here, so it is sunk to get a reference that can be
      // released below.
      GVariant* props = node != nullptr ? g_variant_ref_sink(NodeProperties(*node, {name})) : nullptr;
      // The found value has a reference of its own and outlives props. An unknown item and a
      // property it lacks both end as null and share one error.
      GVariant* value = props != nullptr ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      if (props != nullptr) g_variant_unref(props);
      if (value == nullptr) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no property %s of item %d", name, id);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      // The reply has taken its own reference to the value, so the one from the lookup is
      // released.
      g_variant_unref(value);
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      // The nulls skip the event's data and time, which are not used.
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      if (!tray->MenuEvent(id, event)) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d", id);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 timestamp = 0;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &timestamp)) {
        // An unknown id is only noted for the reply; the other events of the group are still
        // carried out.
        if (!tray->MenuEvent(id, event)) g_variant_builder_add(&errors, "i", id);
        // Each round hands out a new reference to the data, although only the id and the event
        // name are used.
        g_variant_unref(data);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    } else if (m == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(parameters, "(i)", &id);
      // Comes before the lookup, so the id is checked against the menu as its owner has just
      // prepared it.
      const bool changed = tray->PrepareMenu();
      if (tray->Node(id) == nullptr) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d", id);
        return;
      }
      // True tells the host to fetch the layout again before it shows the menu.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed ? 1 : 0));
    } else if (m == "AboutToShowGroup") {
      GVariantIter* ids = nullptr;
      g_variant_get(parameters, "(ai)", &ids);
      // One preparation serves the whole group, so the owner is asked once however many ids come.
      const bool changed = tray->PrepareMenu();
      GVariantBuilder updates, errors;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      while (g_variant_iter_next(ids, "i", &id)) {
        // A change is known for the menu as a whole and not for each item, so every known id is
        // then reported as needing an update.
        if (tray->Node(id) == nullptr) g_variant_builder_add(&errors, "i", id);
        else if (changed) g_variant_builder_add(&updates, "i", id);
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_builder_end(&updates), g_variant_builder_end(&errors)));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                            method);
    }
  }

  static GVariant* OnMenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                  GError** error, gpointer) {
    const std::string p = property;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  void SendNotification(HWND hwnd, UINT id, const TrayBalloonView& balloon) {
    const char* icon = balloon.flags == NIIF_WARNING ? "dialog-warning"
                       : balloon.flags == NIIF_ERROR ? "dialog-error"
                       : balloon.flags == NIIF_INFO  ? "dialog-information"
                                                     : "";
    // The body may carry markup for the service: the text is escaped.
    gchar* body = g_markup_escape_text(balloon.text.c_str(), -1);
    // Pairs of key and label. Services invoke "default" when the notification itself is clicked,
    // which comes back as ActionInvoked.
    const char* actions[] = {"default", "Open", nullptr};
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Zero asks for a new notification; the id of an earlier one makes the service put this one in
    // its place.
    guint32 replaces = 0;
    for (const auto& [nid, owner] : notices_)
      if (owner.first == hwnd && owner.second == id) replaces = nid;  // the icon's last balloon goes
    // A time of -1 leaves the length to the service.
    const gint32 timeout = balloon.timeoutMs > 0 ? static_cast<gint32>(balloon.timeoutMs) : -1;
    GVariant* args = g_variant_new("(susss^as@a{sv}i)", ProgramName().c_str(), replaces, icon, balloon.title.c_str(),
                                   body, actions, g_variant_builder_end(&hints), timeout);
    // The arguments hold their own copy of the text by now.
    g_free(body);
    // Goes with the call to its callback, where a unique_ptr frees it on each way out.
    auto* owner = new std::pair<SessionBusTray*, std::pair<HWND, UINT>>(this, {hwnd, id});
    // A signal about the replaced notification finds no icon from here on, until the reply files
    // the returned id for the new balloon.
    if (replaces != 0) notices_.erase(replaces);
    g_dbus_connection_call(
        bus_, kNotifications, kNotificationsPath, kNotifications, "Notify", args, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::pair<SessionBusTray*, std::pair<HWND, UINT>>> call(
              static_cast<std::pair<SessionBusTray*, std::pair<HWND, UINT>>*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          g_clear_error(&error);
          if (reply == nullptr) return;
          guint32 nid = 0;
          g_variant_get(reply, "(u)", &nid);
          g_variant_unref(reply);
          // Runs on the bus thread like all other uses of notices_. The id is first known here, so
          // signals can be matched only from now on.
          if (nid != 0) call->first->notices_[nid] = call->second;
        },
        owner);
  }

  static void OnNotificationSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                   GVariant* parameters, gpointer self) {
    auto* tray = static_cast<SessionBusTray*>(self);
    guint32 nid = 0;
    UINT message = 0;
    const std::string s = signal;
    if (s == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      // The action's key is not looked at: only one action is offered.
      g_variant_get(parameters, "(u&s)", &nid, nullptr);
      message = NIN_BALLOONUSERCLICK;
    } else if (s == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &nid, &reason);
      // A notification that ran out reports a time-out; every other reason for closing counts as
      // hidden.
      message = reason == kClosedExpired ? NIN_BALLOONTIMEOUT : NIN_BALLOONHIDE;
    }
    auto it = tray->notices_.find(nid);
    if (message == 0 || it == tray->notices_.end()) return;  // another program's notice
    // A copy, since the entry is erased before its values are used.
    const auto [hwnd, id] = it->second;
    // Erased so that a balloon reports once: the closing signal that follows a click finds
    // nothing.
    tray->notices_.erase(it);
    ClickTrayIcon(hwnd, id, message);
  }

  // A reference held by the tray and released by its destructor.
  GDBusConnection* bus_;
  ItemShownHandler shownHandler_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Atomic because Notify reads it on the caller's thread while the watch callbacks set it on the
  // bus thread.
  std::atomic<bool> notifier_{false};
  // The bus thread's own.
  GDBusNodeInfo* info_ = nullptr;
  GDBusNodeInfo* menuInfo_ = nullptr;
  // Zero means that there is no such watch, object or name; GLib never hands out 0 for one that
  // was made.
  guint watcherWatch_ = 0, notifierWatch_ = 0, object_ = 0, nameOwner_ = 0, menuObject_ = 0;
  std::optional<std::vector<MenuItemInfo>> menuItems_;  // as last served
  // The 1 is a count: the tree starts with the root alone.
  std::vector<MenuNode> menuTree_{1};
  // Goes up with each menu that differs, so a host can tell an old layout from a new one.
  guint32 revision_ = 0;
  std::vector<guint> subscriptions_;
  // The one icon on the bus; empty while there is none.
  std::optional<TrayIconView> item_;
  std::string name_;
  // In turn: the item's object is served, a watcher owns its name, and the state last told to
  // shownHandler_. Retries and announcements need the first two together.
  bool registered_ = false, watcherUp_ = false, shown_ = false;
  int attempts_ = 0;  // of registering with the watcher now running
  std::map<guint32, std::pair<HWND, UINT>> notices_;  // notification ids of the icons' balloons
  std::thread thread_;
};

}  // namespace

std::unique_ptr<BusTray> MakeBusTray(ItemShownHandler shown) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without a session bus address no connection is tried, and the caller gets null.
  if (address == nullptr || address[0] == '\0') return nullptr;
  GDBusConnection* bus = sessionbus::Open();  // as the bus's own account where root reaches a user's
  if (bus == nullptr) return nullptr;
  // The tray takes over the reference to the connection.
  return std::make_unique<SessionBusTray>(bus, std::move(shown));
}

}  // namespace win::detail
