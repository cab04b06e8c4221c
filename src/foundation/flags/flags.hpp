#pragma once
// Command-line flags: one or two leading hyphens, text values after "=" or as the
// next argument, switches by their name alone or "=true"/"=false", parsing stops
// at the first argument that is not a flag ("--" is consumed and also stops it).

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.hpp"

namespace foundation::flags {

// "-h" or "-help" was given and no flag of that name is registered.
extern const ErrorIdentity kHelpRequested;

class FlagSet {
 public:
  // Accepts or refuses one value of a repeatable text flag, given the values
  // already kept; the refusal's text becomes part of the syntax error.
  using ListCheck = std::function<Status(std::string_view value, const std::vector<std::string>& kept)>;

  void text(std::string name, std::string help);
  void toggle(std::string name, std::string help);
  void list(std::string name, std::string help, ListCheck check = {});

  // Syntax errors carry the parser's message; kHelpRequested for -h/-help.
  Status parse(std::span<const std::string> arguments);

  const std::string& value(std::string_view name) const;
  bool on(std::string_view name) const;
  const std::vector<std::string>& values(std::string_view name) const;
  // Whether the flag appeared on the command line at all, whatever its value.
  bool appeared(std::string_view name) const;
  const std::vector<std::string>& positional() const { return positional_; }

  // One entry per flag in registration order: "  --name <kind>" and its help text.
  std::string usage() const;

 private:
  enum class Kind { text, toggle, list };
  struct Flag {
    Kind kind;
    std::string help;
    std::string text;
    bool on = false;
    std::vector<std::string> values;
    bool appeared = false;
    ListCheck check;
  };
  Flag& add(std::string name, Kind kind, std::string help);
  const Flag& find(std::string_view name) const;
  Status set(const std::string& name, Flag& flag, std::string_view value, bool hasValue);

  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> order_;
  std::vector<std::string> positional_;
};

}  // namespace foundation::flags
