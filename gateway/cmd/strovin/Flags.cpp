// The flag table and its parser.
#include "gateway/cmd/strovin/Flags.h"

#include <string_view>

namespace strovin {
namespace {

// Parses the command line against one table, kFlags, which also feeds the usage text, so a new
// flag needs a field in Flags and a row there. ParseFlags walks the words from left to right,
// finds each name in the table and stores its value through the row's member pointer. The first
// error goes through Fail, which ends the parse with exit code 2; help ends it with 0, and
// otherwise the code stays at -1 so that the program goes on.
enum class Kind { Text, YesNo };

// The member pointer that fits kind is set and the other is null; ParseFlags picks by kind and
// does not test the pointer.
struct FlagDef {
  const char* name;
  Kind kind;
  const char* usage;
  std::string Flags::*text;
  bool Flags::*yesNo;
};

// In name order, as the usage text lists them.
const FlagDef kFlags[] = {
    {"fingerprint", Kind::Text, "huella SHA-256 del servidor (sobrescribe strovin.json)", &Flags::fingerprint, nullptr},
    {"install", Kind::YesNo, "registrar Strovin para que Orvane lo encuentre y salir", nullptr, &Flags::install},
    {"kz2", Kind::YesNo, "modo Lumaro (lo pasa Orvane)", nullptr, &Flags::kz2},
    {"kzc2", Kind::YesNo, "modo Lumaro personalizado (lo pasa Orvane)", nullptr, &Flags::kzc2},
    {"nosave", Kind::YesNo, "modo portable: no usa el registro; datos junto al exe", nullptr, &Flags::nosave},
    {"quiet", Kind::YesNo, "con -install: no mostrar mensajes informativos (lo usa el instalador)", nullptr,
     &Flags::quiet},
    {"server", Kind::Text, "servidor central host:puerto (sobrescribe strovin.json)", &Flags::server, nullptr},
    {"uninstall", Kind::YesNo, "quitar el registro y salir", nullptr, &Flags::uninstall},
};

const FlagDef* Find(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Leaves out untouched when the word is not one of the accepted spellings.
bool ParseYesNo(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

FlagParse Fail(FlagParse p, const std::string& message) {
  p.output = message + "\n" + FlagUsage();
  p.exitCode = 2;
  return p;
}

}  // namespace

std::string FlagUsage() {
  std::string out = "Uso de Strovin:\n";
  for (const FlagDef& f : kFlags) {
    out += "  -";
    out += f.name;
    if (f.kind == Kind::Text) out += " texto";
    out += "\n    \t";
    out += f.usage;
    out += "\n";
  }
  return out;
}

FlagParse ParseFlags(const std::vector<std::string>& args) {
  FlagParse p;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (word.size() < 2 || word[0] != '-') break;  // the first word that is not a flag ends them
    std::size_t dashes = word[1] == '-' ? 2 : 1;
    if (dashes == 2 && word.size() == 2) break;  // "--" ends the flags
    std::string_view body = word.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return Fail(p, "sintaxis de opción incorrecta: " + args[i]);
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    // Split at the first '=' only, so "-server=a=b" gives the value "a=b".
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    const FlagDef* def = Find(name);
    if (def == nullptr) {
      // Help has no row in the table, so it is looked for only after Find fails.
      if (name == "h" || name == "help") {
        p.output = FlagUsage();
        p.exitCode = 0;
        return p;
      }
      return Fail(p, "opción no definida: -" + std::string(name));
    }
    if (def->kind == Kind::YesNo) {
      // A yes/no flag never takes the next word: in "-quiet false" quiet becomes true, and "false"
      // ends the flags.
      bool on = true;
      if (hasValue && !ParseYesNo(value, on)) {
        return Fail(p, "valor sí/no no válido \"" + std::string(value) + "\" para -" + def->name);
      }
      p.flags.*(def->yesNo) = on;
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) return Fail(p, "la opción necesita un valor: -" + std::string(def->name));
        // The next word is taken whatever it looks like: "-server -quiet" sets server to "-quiet".
        // The increment keeps the loop from reading it again as a flag.
        value = args[++i];
      }
      p.flags.*(def->text) = std::string(value);
    }
    // Reached only once the value was accepted; "-install=false" is recorded too, and a repeated
    // flag keeps its last value.
    p.flags.written.insert(def->name);
  }
  return p;
}

}  // namespace strovin
