#pragma once
// The strict reader every record of the game ledger passes through before it
// is decoded: one JSON object, valid UTF-8, within the caller's byte, depth
// and token budget, no member name twice in one object, no lone or unpaired
// UTF-16 surrogate escape, nothing but whitespace behind the object. The
// reader validates and does not build values: it streams the tokens of the
// foundation tokenizer and keeps one seen-names set per open object. On
// success it answers the SHA-256 of the exact bytes, the record's identity
// wherever ledger records bind to each other.

#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <utility>

#include "bootstrap/game_ledger/strict_records/seen_names_internal.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/errors/error.hpp"
#include "foundation/json/json.hpp"

namespace bootstrap::game_ledger::strictjson {

using foundation::Error;
using foundation::Result;
using foundation::Status;
using foundation::crypto::Sha256Digest;

// ---------------------------------------------------------------- budgets

// What a caller lets one record cost: its largest length in bytes, its
// deepest nesting (the top-level object is level 1, every array or object
// value one level below its container) and the most tokens read (delimiters,
// member names and scalar values).
struct Budget {
  int64_t bytes;
  int64_t depth;
  int64_t tokens;
};

// The budgets the ledger reads its records with.
// Intent, generation receipt, prepared and finalization records.
inline constexpr Budget kDraftRecordBudget{32'768, 16, 8'192};
// The ledger's journal records.
inline constexpr Budget kJournalRecordBudget{1'048'576, 32, 200'000};
// The game trust file inside the installed application runtime.
inline constexpr Budget kGameTrustBudget{65'536, 24, 8'192};
// Signed game generation manifest payloads and generation inventories.
inline constexpr Budget kGenerationManifestBudget{4'194'304, 64, 500'000};
// The account's process lease file.
inline constexpr Budget kLeaseFileBudget{8'388'608, 48, 500'000};
// A runtime component admission read for its reader capability.
inline constexpr Budget kRuntimeAdmissionBudget{33'554'432, 48, 1'000'000};
// Library images, personal state, write plans, game records, activation inputs.
inline constexpr Budget kLibraryImageBudget{33'554'432, 64, 500'000};

// ---------------------------------------------------------------- patterns

// A fixed text shape, matched whole. `text` is the shape as a regular
// expression, for messages and documentation; `matches` is its hand-written
// matcher.
struct Pattern {
  std::string_view text;
  bool (*matches)(std::string_view);
  bool operator()(std::string_view candidate) const { return matches(candidate); }
};

namespace detail {
bool isDigestText(std::string_view text);
bool isIdentifierText(std::string_view text);
bool isPlacementKeyText(std::string_view text);
}  // namespace detail

// Lowercase hexadecimal SHA-256.
inline constexpr Pattern kDigestPattern{"^[a-f0-9]{64}$", detail::isDigestText};
// A lowercase version-4 UUID with the RFC 4122 variant.
inline constexpr Pattern kIdentifierPattern{
    "^[a-f0-9]{8}-[a-f0-9]{4}-4[a-f0-9]{3}-[89ab][a-f0-9]{3}-[a-f0-9]{12}$", detail::isIdentifierText};
// A game generation's place in a library image: role, colon, manifest payload digest.
inline constexpr Pattern kPlacementKeyPattern{"^(content|runtime|launcher):[a-f0-9]{64}$",
                                              detail::isPlacementKeyText};

// ---------------------------------------------------------------- messages

inline constexpr std::string_view kBoundsMessage = "invalid JSON byte bounds or UTF-8";
inline constexpr std::string_view kTopLevelMessage = "top-level JSON object required";
inline constexpr std::string_view kTrailingOrInvalidMessage = "trailing or invalid JSON";
inline constexpr std::string_view kTokenLimitMessage = "JSON token limit exceeded";
inline constexpr std::string_view kDepthLimitMessage = "JSON depth limit exceeded";
inline constexpr std::string_view kMemberMessage = "invalid or duplicate JSON member";
inline constexpr std::string_view kObjectNotClosedMessage = "JSON object not closed";
inline constexpr std::string_view kArrayNotClosedMessage = "JSON array not closed";
inline constexpr std::string_view kDelimiterMessage = "unexpected JSON delimiter";
inline constexpr std::string_view kFieldsDifferMessage = "draft fields differ";
inline constexpr std::string_view kFieldMissingMessage = "draft field missing";
inline constexpr std::string_view kTrailingMessage = "trailing JSON";

// ---------------------------------------------------------------- the reader

// Validates `data` within the limits and answers the SHA-256 of its exact
// bytes. Every refusal is one of the fixed messages above, or the
// tokenizer's own syntax error from a value position; no digest comes with
// an error.
Result<Sha256Digest> Parse(std::string_view data, int64_t byteLimit, int64_t depthLimit, int64_t tokenLimit);
inline Result<Sha256Digest> Parse(std::string_view data, const Budget& budget) {
  return Parse(data, budget.bytes, budget.depth, budget.tokens);
}

// The state of one strict read: the tokenizer, the depth and token limits,
// the token counter and the seen-names sets of the open objects (one per
// nesting level, reused by the next object at that level).
struct StrictWalk {
  StrictWalk(std::string_view data, int64_t depthLimit, int64_t tokenLimit)
      : tokens(data), depthLimit(depthLimit), tokenLimit(tokenLimit) {}

  foundation::json::Tokenizer tokens;
  int64_t depthLimit;
  int64_t tokenLimit;
  int64_t counter = 0;
  std::deque<SeenNames> seen;
};

// Takes one token and counts it; refused with "JSON token limit exceeded"
// when the counter already equals the limit, so exactly as many tokens as
// the limit are allowed.
Result<foundation::json::Token> next(StrictWalk& walk);
// Reads the members of an object at `depth` whose opening brace was already
// taken, up to and including its closing brace.
Status members(StrictWalk& walk, int64_t depth);
// Given a value token just taken inside a container at `depth`, reads the
// whole value when it opens an array or object.
Status nested(StrictWalk& walk, const foundation::json::Token& value, int64_t depth);

// True when every "\u" escape inside a string has four hex digits and every
// surrogate escape is a high surrogate followed at once by a low one. A byte
// scan that runs before tokenizing, since decoding would otherwise quietly
// replace bad surrogates.
bool validSurrogateEscapes(std::string_view data);

// The value of the four hex digits (either case) at `index`, and whether
// there were four such digits inside the data.
std::pair<uint16_t, bool> hexQuad(std::string_view data, size_t index);

// ---------------------------------------------------------------- fixed-shape records

namespace detail {
// Parse with the draft record budget, then the top-level members must be
// exactly `names` (compared byte for byte).
Result<Sha256Digest> exactMembers(std::string_view data, std::span<const std::string_view> names);
// Nothing but whitespace follows the first value.
Status onlyOneValue(std::string_view data);
}  // namespace detail

// Reads a fixed-shape draft record: `Parse` with the draft record budget,
// exactly the listed top-level members ("draft fields differ" when the count
// differs, "draft field missing" when a name is absent), then a typed decode
// that refuses unknown members (decoder errors unchanged). Answers the
// record's digest.
template <class T>
Result<Sha256Digest> decodeExact(std::string_view data, std::span<const std::string_view> names, T& out) {
  auto digest = detail::exactMembers(data, names);
  if (!digest) return digest;
  foundation::json::DecodeOptions options;
  options.refuseUnknownMembers = true;
  if (auto decoded = foundation::json::decode(data, out, options); !decoded) {
    return std::unexpected(decoded.error());
  }
  if (auto single = detail::onlyOneValue(data); !single) return std::unexpected(single.error());
  return digest;
}

}  // namespace bootstrap::game_ledger::strictjson
