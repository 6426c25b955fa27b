// Msg to JSON text by hand (fixed member order) and back through the JSON parser (strict types).
#include "gateway/internal/wire/msg.h"

#include "gateway/internal/wire/json_read.h"
#include "gateway/internal/wire/json_text.h"

namespace wire {
namespace {

// Json::parse's own DOM builder, but a syntax error is kept instead of thrown: most lines a hostile
// peer sends are no JSON, and the throw costs more than the parse. The error text is the same.
class JsonDomKeepingError : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  // The false turns exceptions off in the base builder.
  explicit JsonDomKeepingError(Json& document) : json_sax_dom_parser(document, false) {}
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& e) {
    // sax_parse takes the handler's type as a template parameter, so this member hides the base
    // one without being virtual. The text is copied because e does not outlive the call.
    error = e.what();
    // Returning false stops the parser and makes sax_parse return false.
    return false;
  }
  std::string error;
};

}  // namespace

std::string EncodeMsg(const Msg& m) {
  std::string out;
  out.reserve(128);
  {
    // The writer sits in its own block because its destructor appends the closing brace. With the
    // return inside the same scope, out could be moved into the result before that brace was
    // written.
    JsonObjectWriter w(out);
    // Written even when empty, unlike the members after it.
    w.Text("t", m.T);
    w.IntIfSet("proto", m.Proto);
    w.TextIfSet("key", m.Key);
    w.TextIfSet("ver", m.Ver);
    w.TextIfSet("id", m.ID);
    w.BoolIfSet("on", m.On);
    w.TextIfSet("to", m.To);
    w.TextIfSet("sid", m.SID);
    w.TextIfSet("error", m.Error);
    w.TextIfSet("note", m.Note);
    w.TextIfSet("tag", m.Tag);
    w.TextIfSet("acct", m.Acct);
    w.IntIfSet("e2e", m.E2E);
    w.TextIfSet("from", m.From);
    w.IntIfSet("p2p", m.P2P);
    w.TextListIfSet("cands", m.Cands);
    w.IntIfSet("port", m.Port);
    w.IntIfSet("dur", m.Dur);
    w.TextIfSet("inst", m.Inst);
    w.TextIfSet("upd", m.Upd);
    w.IntIfSet("size", m.Size);
    w.TextIfSet("sha", m.Sha);
    w.TextIfSet("sig", m.Sig);
    // Tests presence, not content: an Inventory that is set but holds only defaults still produces
    // the member. Member writes the name and colon, then the inventory text goes into the same
    // string.
    if (m.Inv) AppendInventoryJson(w.Member("inv"), *m.Inv);
    w.IntIfSet("wol", m.Wol);
    w.TextListIfSet("macs", m.MACs);
  }
  return out;
}

// Works in two steps: the text becomes a document, then ReadObject hands each known member to its
// reader. A missing or null "t" is no error here and leaves T empty, so the caller has to check
// the kind.
Result<Msg> DecodeMsg(std::string_view text) {
  Json doc;
  JsonDomKeepingError dom(doc);
  // The whole text must be one JSON value; anything but white space after it is a syntax error.
  if (!Json::sax_parse(text.begin(), text.end(), &dom)) return Error::New(dom.error);
  // Built once, on the first call, and only read afterwards, so concurrent calls can share it. A
  // member added to EncodeMsg also needs an entry here, or decoding silently ignores it.
  static const FieldReaders<Msg> fields = {
      {"t", [](const Json& j, Msg& m) { return ReadText(j, "t", m.T); }},
      {"proto", [](const Json& j, Msg& m) { return ReadInt32(j, "proto", m.Proto); }},
      {"key", [](const Json& j, Msg& m) { return ReadText(j, "key", m.Key); }},
      {"ver", [](const Json& j, Msg& m) { return ReadText(j, "ver", m.Ver); }},
      {"id", [](const Json& j, Msg& m) { return ReadText(j, "id", m.ID); }},
      {"on", [](const Json& j, Msg& m) { return ReadBool(j, "on", m.On); }},
      {"to", [](const Json& j, Msg& m) { return ReadText(j, "to", m.To); }},
      {"sid", [](const Json& j, Msg& m) { return ReadText(j, "sid", m.SID); }},
      {"error", [](const Json& j, Msg& m) { return ReadText(j, "error", m.Error); }},
      {"note", [](const Json& j, Msg& m) { return ReadText(j, "note", m.Note); }},
      {"tag", [](const Json& j, Msg& m) { return ReadText(j, "tag", m.Tag); }},
      {"acct", [](const Json& j, Msg& m) { return ReadText(j, "acct", m.Acct); }},
      {"e2e", [](const Json& j, Msg& m) { return ReadInt32(j, "e2e", m.E2E); }},
      {"from", [](const Json& j, Msg& m) { return ReadText(j, "from", m.From); }},
      {"p2p", [](const Json& j, Msg& m) { return ReadInt32(j, "p2p", m.P2P); }},
      {"cands", [](const Json& j, Msg& m) { return ReadTextList(j, "cands", m.Cands); }},
      {"port", [](const Json& j, Msg& m) { return ReadInt32(j, "port", m.Port); }},
      {"dur", [](const Json& j, Msg& m) { return ReadInt64(j, "dur", m.Dur); }},
      {"inst", [](const Json& j, Msg& m) { return ReadText(j, "inst", m.Inst); }},
      {"upd", [](const Json& j, Msg& m) { return ReadText(j, "upd", m.Upd); }},
      {"size", [](const Json& j, Msg& m) { return ReadInt64(j, "size", m.Size); }},
      {"sha", [](const Json& j, Msg& m) { return ReadText(j, "sha", m.Sha); }},
      {"sig", [](const Json& j, Msg& m) { return ReadText(j, "sig", m.Sig); }},
      {"inv",
       [](const Json& j, Msg& m) -> Error {
         if (j.is_null()) return {};
         // Starts from what is already there, so when an object holds both "inv" and "INV", the
         // second is read on top of the first instead of on an empty Inventory.
         Inventory inv = m.Inv.value_or(Inventory{});
         if (Error e = ReadInventory(j, inv)) return e;
         m.Inv = std::move(inv);
         return {};
       }},
      {"wol", [](const Json& j, Msg& m) { return ReadInt32(j, "wol", m.Wol); }},
      {"macs", [](const Json& j, Msg& m) { return ReadTextList(j, "macs", m.MACs); }},
  };
  Msg m;
  // Valid JSON that is no object is refused here: [1] gives "json: cannot decode array into Msg".
  // On any error the partly filled m is dropped.
  if (Error e = ReadObject(doc, "Msg", fields, m)) return e;
  return m;
}

}  // namespace wire
