#include "bootstrap/game_ledger/strict_records/strict_json.hpp"

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bootstrap/game_ledger/strict_records/raw_members_internal.hpp"
#include "foundation/patterns/patterns.hpp"
#include "foundation/unicode/utf8.hpp"

namespace bootstrap::game_ledger::strictjson {

namespace json = foundation::json;
using foundation::fail;

// ---------------------------------------------------------------- patterns

namespace detail {

bool isDigestText(std::string_view text) { return foundation::patterns::isDigest(text); }

bool isIdentifierText(std::string_view text) { return foundation::patterns::isUuidV4(text); }

bool isPlacementKeyText(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view role = text.substr(0, colon);
  return (role == "content" || role == "runtime" || role == "launcher") &&
         foundation::patterns::isDigest(text.substr(colon + 1));
}

}  // namespace detail

// ---------------------------------------------------------------- byte scans

namespace {

// Bits of the '"' and '\\' bytes among the 64 bytes at p (bit k for the
// byte at offset k).
void quoteAndBackslashBits(const unsigned char* p, uint64_t& quotes, uint64_t& backslashes) {
  quotes = 0;
  backslashes = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (unsigned k = 0; k < 4; ++k) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    quotes |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, quote)))) << (16 * k);
    backslashes |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, backslash))))
                   << (16 * k);
  }
#else
  for (unsigned k = 0; k < 64; ++k) {
    quotes |= static_cast<uint64_t>(p[k] == '"') << k;
    backslashes |= static_cast<uint64_t>(p[k] == '\\') << k;
  }
#endif
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHighSurrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::pair<uint16_t, bool> hexQuad(std::string_view data, size_t index) {
  if (index > data.size() || data.size() - index < 4) return {0, false};
  unsigned value = 0;
  for (size_t k = index; k < index + 4; ++k) {
    const int digit = hexDigit(data[k]);
    if (digit < 0) return {0, false};
    value = value << 4 | static_cast<unsigned>(digit);
  }
  return {static_cast<uint16_t>(value), true};
}

namespace {

// The length of the escape that starts with the backslash at `at` inside a
// string (2, 6, or 12 for a surrogate pair), or 0 when it is cut short or a
// unicode escape is not well formed or not correctly paired.
size_t escapeLength(std::string_view data, size_t at) {
  const size_t n = data.size();
  if (at + 1 >= n) return 0;
  if (data[at + 1] != 'u') return 2;
  const auto [unit, four] = hexQuad(data, at + 2);
  if (!four || isLowSurrogate(unit)) return 0;
  if (!isHighSurrogate(unit)) return 6;
  if (n - at < 12 || data[at + 6] != '\\' || data[at + 7] != 'u') return 0;
  const auto [low, lowFour] = hexQuad(data, at + 8);
  return lowFour && isLowSurrogate(low) ? 12 : 0;
}

}  // namespace

bool validSurrogateEscapes(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  // Every '"' not consumed by an escape flips the flag; a backslash outside
  // a string is an ordinary byte.
  bool inString = false;
  size_t i = 0;
  // Whole blocks of 64 bytes: their quotes and backslashes as bit masks, so
  // that a block without backslashes costs one parity count.
  while (n - i >= 64) {
    uint64_t quotes = 0;
    uint64_t backslashes = 0;
    quoteAndBackslashBits(p + i, quotes, backslashes);
    const size_t blockEnd = i + 64;
    if (backslashes == 0) {
      inString ^= (std::popcount(quotes) & 1) != 0;
      i = blockEnd;
      continue;
    }
    uint64_t events = quotes | backslashes;
    size_t resume = blockEnd;
    while (events != 0) {
      const unsigned k = static_cast<unsigned>(std::countr_zero(events));
      events &= events - 1;
      if ((quotes >> k & 1) != 0) {
        inString = !inString;
        continue;
      }
      if (!inString) continue;
      const size_t at = i + k;
      const size_t length = escapeLength(data, at);
      if (length == 0) return false;
      if (at + length >= blockEnd) {
        resume = at + length;
        break;
      }
      events &= ~uint64_t{0} << (at + length - i);
    }
    i = resume;
  }
  for (; i < n; ++i) {
    if (p[i] == '"') {
      inString = !inString;
    } else if (p[i] == '\\' && inString) {
      const size_t length = escapeLength(data, i);
      if (length == 0) return false;
      i += length - 1;
    }
  }
  return true;
}

// ---------------------------------------------------------------- the reader

Result<json::Token> next(StrictWalk& walk) {
  if (walk.counter >= walk.tokenLimit) return fail(std::string(kTokenLimitMessage));
  auto token = walk.tokens.next();
  if (!token) return std::unexpected(token.error());
  // Only the top-level object's end stops the stream, and nothing is taken
  // after it.
  if (!*token) return fail("json: unexpected end of value");
  ++walk.counter;
  return **token;
}

Status members(StrictWalk& walk, int64_t depth) {
  if (depth > walk.depthLimit) return fail(std::string(kDepthLimitMessage));
  // One set per nesting level, reused by the next object at that level; the
  // deque keeps references stable while deeper levels are added.
  while (walk.seen.size() < static_cast<size_t>(depth)) walk.seen.emplace_back();
  SeenNames& seen = walk.seen[static_cast<size_t>(depth) - 1];
  seen.clear();
  while (walk.tokens.more()) {
    auto name = next(walk);
    if (!name || name->kind != json::TokenKind::string || !seen.insert(name->raw)) {
      return fail(std::string(kMemberMessage));
    }
    auto value = next(walk);
    if (!value) return std::unexpected(value.error());
    if (auto inner = nested(walk, *value, depth); !inner) return inner;
  }
  auto closing = next(walk);
  if (!closing || closing->kind != json::TokenKind::endObject) return fail(std::string(kObjectNotClosedMessage));
  // A closed object's names are not kept; the set's memory serves the next
  // object at this level.
  seen.clear();
  return {};
}

Status nested(StrictWalk& walk, const json::Token& value, int64_t depth) {
  switch (value.kind) {
    case json::TokenKind::beginObject:
    case json::TokenKind::beginArray:
    case json::TokenKind::endObject:
    case json::TokenKind::endArray:
      break;
    default:
      return {};
  }
  const int64_t inner = depth + 1;
  if (inner > walk.depthLimit) return fail(std::string(kDepthLimitMessage));
  if (value.kind == json::TokenKind::beginArray) {
    while (walk.tokens.more()) {
      auto element = next(walk);
      if (!element) return std::unexpected(element.error());
      if (auto deeper = nested(walk, *element, inner); !deeper) return deeper;
    }
    auto closing = next(walk);
    if (!closing || closing->kind != json::TokenKind::endArray) return fail(std::string(kArrayNotClosedMessage));
    return {};
  }
  if (value.kind == json::TokenKind::beginObject) return members(walk, inner);
  return fail(std::string(kDelimiterMessage));
}

Result<Sha256Digest> Parse(std::string_view data, int64_t byteLimit, int64_t depthLimit, int64_t tokenLimit) {
  if (byteLimit <= 0 || depthLimit <= 0 || tokenLimit <= 0 || data.empty() ||
      data.size() > static_cast<uint64_t>(byteLimit) || !foundation::unicode::isValidUtf8(data)) {
    return fail(std::string(kBoundsMessage));
  }
  if (!validSurrogateEscapes(data)) return fail(std::string(kBoundsMessage));
  StrictWalk walk(data, depthLimit, tokenLimit);
  auto first = next(walk);
  if (!first || first->kind != json::TokenKind::beginObject) return fail(std::string(kTopLevelMessage));
  if (auto read = members(walk, 1); !read) return std::unexpected(read.error());
  // The end-of-input check is not a token of the record and is not counted.
  if (!walk.tokens.onlyWhitespaceRemains()) return fail(std::string(kTrailingOrInvalidMessage));
  return foundation::crypto::sha256(data);
}

// ---------------------------------------------------------------- fixed-shape records

namespace detail {

Result<Sha256Digest> exactMembers(std::string_view data, std::span<const std::string_view> names) {
  auto digest = Parse(data, kDraftRecordBudget);
  if (!digest) return digest;
  auto table = objectMembers(data);
  if (!table || !*table || distinctNames(**table) != names.size()) return fail(std::string(kFieldsDifferMessage));
  for (std::string_view name : names) {
    if (!lastMember(**table, name)) return fail(std::string(kFieldMissingMessage));
  }
  return digest;
}

Status onlyOneValue(std::string_view data) {
  json::Tokenizer tokens(data);
  auto first = tokens.next();
  if (first && *first && json::skipValue(tokens, **first) && tokens.onlyWhitespaceRemains()) return {};
  return fail(std::string(kTrailingMessage));
}

}  // namespace detail

}  // namespace bootstrap::game_ledger::strictjson
