// The strict reader on any bytes, under budgets taken from the input: it
// must never accept more bytes, nesting or tokens than allowed, must agree
// with the general reader when the budgets do not bind, and digests exactly
// the bytes it accepts.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bootstrap/game_ledger/strict_records/strict_json.hpp"
#include "foundation/crypto/sha256.hpp"
#include "general_reader_oracle.hpp"

namespace sj = bootstrap::game_ledger::strictjson;
namespace json = foundation::json;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct Cost {
  int64_t tokens = 0;
  int64_t depth = 0;
};

// Tokens and deepest nesting of the first value, counted independently of
// the strict reader.
Cost costOf(std::string_view text) {
  Cost cost;
  json::Tokenizer tokens(text);
  for (;;) {
    auto token = tokens.next();
    if (!token || !*token) return cost;
    ++cost.tokens;
    cost.depth = std::max(cost.depth, static_cast<int64_t>(tokens.depth()));
  }
}

// The surrogate scan byte by byte, as plainly as it can be said, to hold the
// reader's block scan to.
bool plainSurrogateScan(std::string_view data) {
  bool inString = false;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '"') {
      inString = !inString;
      continue;
    }
    if (data[i] != '\\' || !inString) continue;
    if (i + 1 >= data.size()) return false;
    if (data[i + 1] != 'u') {
      ++i;
      continue;
    }
    const auto [unit, four] = sj::hexQuad(data, i + 2);
    if (!four || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    if (unit < 0xD800 || unit > 0xDBFF) {
      i += 5;
      continue;
    }
    if (i + 12 > data.size() || data[i + 6] != '\\' || data[i + 7] != 'u') return false;
    const auto [low, lowFour] = sj::hexQuad(data, i + 8);
    if (!lowFour || low < 0xDC00 || low > 0xDFFF) return false;
    i += 11;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Small budgets so that every limit is reached often.
  const sj::Budget budget{static_cast<int64_t>(data[0]) * 16 + 1, data[1] % 24 + 1, data[2] * 4 + 1};
  const std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);

  const Cost cost = costOf(text);
  auto digest = sj::Parse(text, budget);
  if (digest) {
    check(static_cast<int64_t>(text.size()) <= budget.bytes);
    check(cost.tokens <= budget.tokens);
    check(cost.depth <= budget.depth);
    check(*digest == foundation::crypto::sha256(text));
    check(sj::validSurrogateEscapes(text));
  }

  // Without binding budgets the strict reader accepts exactly what the
  // general reader, with the strict rules added, accepts. (Deeper texts are
  // left out to keep the recursion of the reference checks shallow.)
  constexpr int64_t kWideDepth = 512;
  if (cost.depth <= kWideDepth) {
    const sj::Budget wide{int64_t{1} << 40, kWideDepth, int64_t{1} << 40};
    auto unbounded = sj::Parse(text, wide);
    check(unbounded.has_value() == strict_oracle::generalReaderAdmits(text));
    if (digest) check(unbounded.has_value());
  }

  check(sj::validSurrogateEscapes(text) == plainSurrogateScan(text));

  // The hex reader at every place of a short prefix.
  for (size_t at = 0; at < std::min<size_t>(text.size() + 1, 8); ++at) {
    const auto [value, four] = sj::hexQuad(text, at);
    const bool expected = at + 4 <= text.size() && std::all_of(text.begin() + at, text.begin() + at + 4, [](char c) {
                            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                          });
    check(four == expected);
    if (four) check(value == std::stoul(std::string(text.substr(at, 4)), nullptr, 16));
  }
  return 0;
}
