/*
 * Registers named flags of three kinds (text, toggle, repeatable list) in a name-keyed map and a
 * registration-order list. parse then walks the arguments, fills each flag's state and keeps the
 * rest as positional arguments. Flags must be registered before parse runs, and the accessors read
 * that state afterwards. Asking any accessor about an unregistered name aborts the process.
 */
#include "foundation/flags/flags.hpp"

#include <cstdlib>
#include <optional>

namespace foundation::flags {

const ErrorIdentity kHelpRequested{"help requested"};

namespace {

// Accepts exactly six spellings for each value; anything else, such as "yes" or "on", yields
// nullopt so set can report it.
std::optional<bool> parseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") return false;
  return std::nullopt;
}

}  // namespace

FlagSet::Flag& FlagSet::add(std::string name, Kind kind, std::string help) {
  order_.push_back(name);
  Flag& flag = flags_[std::move(name)];
  flag.kind = kind;
  flag.help = std::move(help);
  return flag;
}

void FlagSet::text(std::string name, std::string help) { add(std::move(name), Kind::text, std::move(help)); }
void FlagSet::toggle(std::string name, std::string help) { add(std::move(name), Kind::toggle, std::move(help)); }
void FlagSet::list(std::string name, std::string help, ListCheck check) {
  add(std::move(name), Kind::list, std::move(help)).check = std::move(check);
}

const FlagSet::Flag& FlagSet::find(std::string_view name) const {
  auto it = flags_.find(name);
  // Asking for an unregistered flag is a programming error.
  if (it == flags_.end()) std::abort();
  return it->second;
}

const std::string& FlagSet::value(std::string_view name) const { return find(name).text; }
bool FlagSet::on(std::string_view name) const { return find(name).on; }
const std::vector<std::string>& FlagSet::values(std::string_view name) const { return find(name).values; }
bool FlagSet::appeared(std::string_view name) const { return find(name).appeared; }

// Applies one occurrence by kind: a text flag keeps only the last value, a list flag appends each
// accepted value, and a toggle given without "=value" turns on.
Status FlagSet::set(const std::string& name, Flag& flag, std::string_view value, bool hasValue) {
  switch (flag.kind) {
    case Kind::toggle: {
      if (!hasValue) {
        flag.on = true;
        return {};
      }
      auto parsed = parseBool(value);
      if (!parsed) return fail("invalid boolean value \"" + std::string(value) + "\" for -" + name);
      flag.on = *parsed;
      return {};
    }
    case Kind::text:
      flag.text = std::string(value);
      return {};
    case Kind::list:
      if (flag.check) {
        // A refused value is not appended, and the check sees only values accepted earlier, so it
        // can compare against them.
        if (auto status = flag.check(value, flag.values); !status) {
          return fail("invalid value \"" + std::string(value) + "\" for flag -" + name + ": " +
                      status.error().text());
        }
      }
      flag.values.emplace_back(value);
      return {};
  }
  return {};
}

Status FlagSet::parse(std::span<const std::string> arguments) {
  size_t i = 0;
  while (i < arguments.size()) {
    std::string_view argument = arguments[i];
    // A lone "-" or any argument not starting with '-' ends flag parsing; it and everything after
    // it become positional.
    if (argument.size() < 2 || argument[0] != '-') break;
    size_t hyphens = 1;
    if (argument[1] == '-') {
      hyphens = 2;
      // A bare "--" is consumed and ends parsing, so in "-- -y" the "-y" is positional.
      if (argument.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = argument.substr(hyphens);
    // After one or two hyphens the name must start with a real character: "---x" and "-=v" are
    // syntax errors.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(argument));
    ++i;
    std::string_view value;
    bool hasValue = false;
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is reported only when no flag named h or help is registered; a registered one is
      // parsed like any other.
      if (name == "h" || name == "help") return fail(Error("help requested", kHelpRequested));
      return fail("flag provided but not defined: -" + std::string(name));
    }
    Flag& flag = it->second;
    // Text and list flags take the next argument even if it starts with '-'; toggles never do, so
    // "-v false" leaves "false" as the first positional.
    if (flag.kind != Kind::toggle && !hasValue) {
      if (i >= arguments.size()) return fail("flag needs an argument: -" + std::string(name));
      value = arguments[i++];
      hasValue = true;
    }
    if (auto status = set(it->first, flag, value, hasValue); !status) return status;
    flag.appeared = true;
  }
  positional_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  return {};
}

std::string FlagSet::usage() const {
  std::string out;
  for (const std::string& name : order_) {
    const Flag& flag = find(name);
    out += "  --" + name;
    if (flag.kind == Kind::text) out += " <text>";
    if (flag.kind == Kind::list) out += " <text> (repeatable)";
    out += "\n        " + flag.help + "\n";
  }
  return out;
}

}  // namespace foundation::flags
