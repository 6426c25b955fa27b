// Inventory limits and its JSON form.
#include "gateway/internal/wire/inventory.h"

#include "gateway/internal/wire/json_read.h"
#include "gateway/internal/wire/json_text.h"

namespace wire {
namespace {

// Keeps at most max bytes, backing off to the start of a UTF-8 character so the cut never
// leaves half a character behind.
void CutText(std::string& text, std::size_t max) {
  // Past this test text[max] exists, so the loop below may look at the first byte to be dropped.
  // With max 4, the bytes 61 62 63 C3 A9 are cut to 3: A9 continues a character, so the cut moves
  // back before C3.
  if (text.size() <= max) return;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

// Keeps the first max entries, so the order the list arrives in decides what is lost.
template <class T>
void CutList(std::vector<T>& list, std::size_t max) {
  if (list.size() > max) list.resize(max);
}

void AppendDisk(std::string& out, const Disk& d) {
  JsonObjectWriter w(out);
  w.Text("drive", d.Drive);
  w.Int("total_mb", d.TotalMB);
  w.Int("free_mb", d.FreeMB);
}

// An adapter without addresses is still written, through a call that treats the address list as
// optional, unlike the name and MAC.
void AppendNIC(std::string& out, const NIC& n) {
  JsonObjectWriter w(out);
  w.Text("name", n.Name);
  w.Text("mac", n.MAC);
  w.TextListIfSet("ips", n.IPs);
}

// Writes the separators itself and leaves each item's text to append, so disks and adapters share
// one routine. An empty list would give "[]", but AppendInventoryJson does not call it for one.
template <class T, class Append>
void AppendList(std::string& out, const std::vector<T>& items, Append append) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    append(out, items[i]);
  }
  out += ']';
}

// Reads an array through readItem, one call per non-null element. A null in place of the array
// empties the list, while a null element becomes a default-made entry, so later entries keep their
// positions.
template <class T>
Error ReadList(const Json& v, std::string_view key, std::vector<T>& out, Error (*readItem)(const Json&, T&)) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return Error::New("json: cannot decode " + std::string(v.type_name()) + " into \"" + std::string(key) + "\"");
  std::vector<T> items;
  for (const Json& item : v) {
    T t;
    if (!item.is_null()) {
      if (Error e = readItem(item, t)) return e;
    }
    items.push_back(std::move(t));
  }
  // The list is replaced only once every element has been read; an error in the third disk leaves
  // the caller's earlier list as it was.
  out = std::move(items);
  return {};
}

Error ReadDisk(const Json& v, Disk& d) {
  static const FieldReaders<Disk> fields = {
      {"drive", [](const Json& j, Disk& x) { return ReadText(j, "drive", x.Drive); }},
      {"total_mb", [](const Json& j, Disk& x) { return ReadInt64(j, "total_mb", x.TotalMB); }},
      {"free_mb", [](const Json& j, Disk& x) { return ReadInt64(j, "free_mb", x.FreeMB); }},
  };
  return ReadObject(v, "Disk", fields, d);
}

Error ReadNIC(const Json& v, NIC& n) {
  static const FieldReaders<NIC> fields = {
      {"name", [](const Json& j, NIC& x) { return ReadText(j, "name", x.Name); }},
      {"mac", [](const Json& j, NIC& x) { return ReadText(j, "mac", x.MAC); }},
      {"ips", [](const Json& j, NIC& x) { return ReadTextList(j, "ips", x.IPs); }},
  };
  return ReadObject(v, "NIC", fields, n);
}

}  // namespace

// Works in two passes: fixed limits on each field first, then a limit on the whole record. Lists
// are shortened before their entries, so no work goes into entries that are dropped anyway.
void Sanitize(Inventory& inv) {
  CutText(inv.OS, kInvMaxOS);
  CutText(inv.Build, kInvMaxBuild);
  CutText(inv.Arch, kInvMaxArch);
  CutText(inv.Hostname, kInvMaxHost);
  CutText(inv.User, kInvMaxUser);
  CutText(inv.Manufacturer, kInvMaxManufacturer);
  CutText(inv.Model, kInvMaxModel);
  CutText(inv.CPU, kInvMaxCPU);
  CutList(inv.Disks, kInvMaxDisks);
  for (Disk& d : inv.Disks) CutText(d.Drive, kInvMaxDrive);
  CutList(inv.NICs, kInvMaxNICs);
  for (NIC& n : inv.NICs) {
    CutText(n.Name, kInvMaxNICName);
    CutText(n.MAC, kInvMaxMAC);
    CutList(n.IPs, kInvMaxIPs);
    for (std::string& ip : n.IPs) CutText(ip, kInvMaxIP);
  }
  // The record and its message must fit one control line: the adapters with the fewest addresses
  // go first (the list is ordered most first), then the last disks, then the texts.
  const auto size = [&inv] {
    // The real JSON text is measured because its length is not the sum of the fields: names and
    // punctuation add to it, and a quote inside a text takes two bytes once escaped.
    std::string text;
    AppendInventoryJson(text, inv);
    return text.size();
  };
  // Each turn removes one thing and measures again, so nothing more is given up than the limit
  // demands. Disks are touched only when no adapter is left, and texts only when no disk is left.
  while (size() > kInvMaxJson) {
    if (!inv.NICs.empty()) {
      inv.NICs.pop_back();
    } else if (!inv.Disks.empty()) {
      inv.Disks.pop_back();
    } else {
      // The first text still filled is cleared, then the size is measured again. Architecture and
      // host name are not in this list and survive, so the record still names its machine.
      for (std::string* t : {&inv.CPU, &inv.Model, &inv.Manufacturer, &inv.User, &inv.Build, &inv.OS}) {
        if (!t->empty()) {
          t->clear();
          break;
        }
      }
      // With these six texts and both lists empty nothing is left to remove, so the loop must end
      // here whatever the size.
      if (inv.CPU.empty() && inv.Model.empty() && inv.Manufacturer.empty() && inv.User.empty() &&
          inv.Build.empty() && inv.OS.empty())
        break;
    }
  }
}

// The member names are the wire format and must match the table in ReadInventory: a name changed
// on one side alone would no longer reach its field. Sanitize also measures with this function, so
// a member added here counts towards the limit.
void AppendInventoryJson(std::string& out, const Inventory& inv) {
  JsonObjectWriter w(out);
  w.TextIfSet("os", inv.OS);
  w.TextIfSet("build", inv.Build);
  w.TextIfSet("arch", inv.Arch);
  w.TextIfSet("host", inv.Hostname);
  w.TextIfSet("user", inv.User);
  w.TextIfSet("mfr", inv.Manufacturer);
  w.TextIfSet("model", inv.Model);
  w.TextIfSet("cpu", inv.CPU);
  w.IntIfSet("cores", inv.Cores);
  w.IntIfSet("ram_mb", inv.RAMMB);
  w.IntIfSet("uptime_min", inv.UptimeMin);
  if (!inv.Disks.empty()) AppendList(w.Member("disks"), inv.Disks, AppendDisk);
  if (!inv.NICs.empty()) AppendList(w.Member("nics"), inv.NICs, AppendNIC);
}

Error ReadInventory(const Json& v, Inventory& out) {
  using I = Inventory;
  // The table is built once, on the first call, and its captureless readers get the target record
  // as an argument, so it holds nothing from one call to the next.
  static const FieldReaders<I> fields = {
      {"os", [](const Json& j, I& x) { return ReadText(j, "os", x.OS); }},
      {"build", [](const Json& j, I& x) { return ReadText(j, "build", x.Build); }},
      {"arch", [](const Json& j, I& x) { return ReadText(j, "arch", x.Arch); }},
      {"host", [](const Json& j, I& x) { return ReadText(j, "host", x.Hostname); }},
      {"user", [](const Json& j, I& x) { return ReadText(j, "user", x.User); }},
      {"mfr", [](const Json& j, I& x) { return ReadText(j, "mfr", x.Manufacturer); }},
      {"model", [](const Json& j, I& x) { return ReadText(j, "model", x.Model); }},
      {"cpu", [](const Json& j, I& x) { return ReadText(j, "cpu", x.CPU); }},
      {"cores", [](const Json& j, I& x) { return ReadInt32(j, "cores", x.Cores); }},
      {"ram_mb", [](const Json& j, I& x) { return ReadInt64(j, "ram_mb", x.RAMMB); }},
      {"uptime_min", [](const Json& j, I& x) { return ReadInt64(j, "uptime_min", x.UptimeMin); }},
      {"disks", [](const Json& j, I& x) { return ReadList<Disk>(j, "disks", x.Disks, ReadDisk); }},
      {"nics", [](const Json& j, I& x) { return ReadList<NIC>(j, "nics", x.NICs, ReadNIC); }},
  };
  return ReadObject(v, "Inventory", fields, out);
}

}  // namespace wire
