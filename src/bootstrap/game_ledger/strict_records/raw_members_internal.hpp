#pragma once
// Object members as raw text, and generic value equality: what the draft
// checks use where a record is read as a table of members rather than as a
// typed record. Internal to the strict records library.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.hpp"
#include "foundation/json/json.hpp"

namespace bootstrap::game_ledger::strictjson::detail {

struct RawMember {
  std::string name;      // decoded
  std::string_view raw;  // the member's value exactly as written
};
using MemberList = std::vector<RawMember>;

// The members of `text`, which must be one JSON value followed only by
// whitespace, in input order (repeated names kept). std::nullopt when the
// value is null; an error when it is neither an object nor null.
foundation::Result<std::optional<MemberList>> objectMembers(std::string_view text);

// The value of the last member named exactly `name` (a table lookup: the
// last of repeated members wins).
std::optional<std::string_view> lastMember(const MemberList& members, std::string_view name);

// The number of different names (the size of the table the members make).
size_t distinctNames(const MemberList& members);

// Generic equality: objects as tables (member order ignored, the last of
// repeated members counts), arrays in order, numbers by their literal text,
// strings by their decoded text.
bool genericEqual(const foundation::json::Value& a, const foundation::json::Value& b);

}  // namespace bootstrap::game_ledger::strictjson::detail
