// The strict reader against the foundation's general reader, on the public
// conformance corpus and on generated texts. With budgets wide enough never
// to bind, the relation tested is, for every input x:
//
//   Parse(x) succeeds  <=>  x is valid UTF-8 (by a reference decoder)
//                       and parseComplete(x) succeeds with an object
//                       and no object in that value has two members with
//                           the same decoded name
//                       and every \u escape of every string token is a
//                           BMP character or a high surrogate followed at
//                           once by a low one (checked token by token)
//
// (the right-hand side is general_reader_oracle) and when it succeeds the
// digest is the SHA-256 of x.

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "bootstrap/game_ledger/strict_records/strict_json.hpp"
#include "foundation/crypto/sha256.hpp"
#include "general_reader_oracle.hpp"

namespace bootstrap::game_ledger::strictjson {
namespace {

namespace fs = std::filesystem;
namespace json = foundation::json;

constexpr Budget kUnbounded{int64_t{1} << 40, int64_t{1} << 40, int64_t{1} << 40};

std::string shown(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 200)) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    }
  }
  return out;
}

// Checks the relation on one input; answers whether Parse accepted it.
bool checkRelation(std::string_view text, const std::string& label) {
  auto digest = Parse(text, kUnbounded);
  const bool expected = strict_oracle::generalReaderAdmits(text);
  EXPECT_EQ(digest.has_value(), expected)
      << label << ": " << shown(text) << (digest ? "" : " -> " + digest.error().text());
  if (digest) {
    EXPECT_EQ(*digest, foundation::crypto::sha256(text)) << label;
  }
  return digest.has_value();
}

TEST(Differential, ConformanceCorpus) {
  const fs::path corpus = fs::path(QM_TESTDATA_DIR) / "json-conformance" / "test_parsing";
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "conformance corpus not found at " << corpus;
  size_t files = 0;
  size_t accepted = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    ++files;
    accepted += checkRelation(bytes.str(), entry.path().filename().string());
  }
  EXPECT_GT(files, 300u);
  // The corpus holds objects the strict reader takes and many it refuses.
  EXPECT_GE(accepted, 10u);
  EXPECT_LT(accepted, files / 2);
}

// ---------------------------------------------------------------- generated texts

class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  std::string document() {
    std::string text;
    if (chance(90)) {
      object(text, 0);
    } else {
      value(text, 0);
    }
    return mutate(std::move(text));
  }

 private:
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(random_) < percent; }
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  void space(std::string& text) {
    static const char* kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    text += kSpaces[below(7)];
  }

  // Names from a small pool, so that repeats are common; some spelt with
  // escapes that decode to a pool name.
  void name(std::string& text) {
    static const char* kNames[] = {"a", "b", "id", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80"};
    static const char* kEscaped[] = {"\\u0061", "\\u0062", "i\\u0064", "\\u00e9t\\u00E9", "\\ud83d\\ude00"};
    const size_t pick = below(5);
    text += '"';
    text += chance(25) ? kEscaped[pick] : kNames[pick];
    text += '"';
  }

  void string(std::string& text) {
    static const char* kPieces[] = {
        "plain",      "\\n",           "\\\"",         "\\\\",         "\\/",          "\\u00e9",
        "\\uD83D\\uDE00", "\\ud800",   "\\udc00",      "\\ud83dx",     "\\uDBFF\\uDFFF", "\\ud800\\u0041",
        "\xE6\x97\xA5", "\xED\xA0\x80", "\xC0\xAF",    "\xFF",         "\\uZZZZ",      "\\u12",
        "\\ud800\\ud800", "\t",
    };
    text += '"';
    const size_t pieces = below(4);
    for (size_t i = 0; i < pieces; ++i) text += kPieces[below(20)];
    text += '"';
  }

  void value(std::string& text, int depth) {
    const size_t kind = depth > 6 ? 2 + below(5) : below(7);
    switch (kind) {
      case 0:
        object(text, depth + 1);
        break;
      case 1: {
        text += '[';
        const size_t items = below(4);
        for (size_t i = 0; i < items; ++i) {
          if (i) text += ',';
          space(text);
          value(text, depth + 1);
        }
        text += ']';
        break;
      }
      case 2:
      case 3:
        string(text);
        break;
      case 4: {
        static const char* kNumbers[] = {"0", "-1", "12.5e-3", "1E400", "-0.0", "123456789012345678901234567890"};
        text += kNumbers[below(6)];
        break;
      }
      case 5:
        text += chance(50) ? "true" : "false";
        break;
      default:
        text += "null";
    }
  }

  void object(std::string& text, int depth) {
    text += '{';
    const size_t members = below(5);
    for (size_t i = 0; i < members; ++i) {
      if (i) text += ',';
      space(text);
      name(text);
      space(text);
      text += ':';
      value(text, depth + 1);
    }
    space(text);
    text += '}';
  }

  // Most texts stay as generated; some lose or gain a byte or get content
  // behind the object.
  std::string mutate(std::string text) {
    if (text.empty() || chance(60)) return text;
    static const char kBytes[] = {'{', '}', '[', ']', ',', ':', '"', '\\', 'u', ' ', '1', '\x80'};
    switch (below(4)) {
      case 0:
        text.erase(below(text.size()), 1);
        break;
      case 1:
        text.insert(below(text.size() + 1), 1, kBytes[below(sizeof kBytes)]);
        break;
      case 2:
        text += chance(50) ? " \n" : (chance(50) ? "{}" : " x");
        break;
      default:
        text[below(text.size())] = kBytes[below(sizeof kBytes)];
    }
    return text;
  }

  std::mt19937 random_;
};

TEST(Differential, GeneratedTexts) {
  Generator generate(20240611);
  size_t accepted = 0;
  constexpr size_t kTexts = 20000;
  for (size_t i = 0; i < kTexts; ++i) {
    accepted += checkRelation(generate.document(), "generated #" + std::to_string(i));
    if (HasFailure()) break;
  }
  // Both sides of the relation are well represented.
  EXPECT_GT(accepted, kTexts / 10);
  EXPECT_LT(accepted, kTexts * 9 / 10);
}

}  // namespace
}  // namespace bootstrap::game_ledger::strictjson
