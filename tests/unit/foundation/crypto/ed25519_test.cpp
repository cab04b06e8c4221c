/*
 * Checks Ed25519 signature verification and the PKIX public-key reader and writer. Verification is
 * tested with one fixed vector, with signatures from the test signer that have been tampered in S
 * or in length, and with every case of a Wycheproof JSON file when that file is present. Parsing
 * is tested by round-tripping the signer's DER key, by reading keys of other algorithms that carry
 * no Ed25519 key, and by refusing hand-spliced variants of one canonical encoding. keyOf turns hex
 * into the fixed-size key type that the verifier takes.
 */
#include "foundation/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "foundation/json/json.hpp"
#include "support/signing_keys.hpp"

namespace foundation::crypto {
namespace {

using test_support::fromHex;

// Callers pass exactly one key's worth of hex, because std::copy writes as many bytes as the hex
// decodes to; shorter hex would leave the tail of the key zero.
Ed25519PublicKey keyOf(std::string_view hex) {
  Ed25519PublicKey key{};
  const auto bytes = fromHex(hex);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

TEST(Ed25519, VerifiesTheFirstTestVectorOfRfc8032) {
  // RFC 8032, section 7.1, TEST 1: the empty message.
  const auto key = keyOf("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto signature = fromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
      "24655141438e7a100b");
  EXPECT_TRUE(verifyEd25519(key, {}, signature));
  // Flipping one bit in the first half of the signature must make the same key and the same empty
  // message fail.
  signature[10] ^= 1;
  EXPECT_FALSE(verifyEd25519(key, {}, signature));
}

TEST(Ed25519, RefusesSignaturesWithSPlusTheGroupOrder) {
  test_support::Ed25519Signer signer;
  const std::string message = "manifest";
  const auto raw = signer.rawPublicKey();
  Ed25519PublicKey key{};
  std::copy(raw.begin(), raw.end(), key.begin());
  auto signature = signer.sign(message);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(message.data()), message.size());
  ASSERT_TRUE(verifyEd25519(key, bytes, signature));

  // S is little-endian in the second half; adding the group order L gives the
  // same point arithmetic, so only the canonical-S check refuses it.
  const auto order = fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adds L to the 32-byte S one byte at a time, starting from the lowest byte and carrying upward,
  // because S is little-endian.
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  // A carry out of the top byte would mean S + L does not fit in 32 bytes, and the case would no
  // longer test a non-canonical S alone.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(verifyEd25519(key, bytes, signature));
}

TEST(Ed25519, RefusesSignaturesOfTheWrongLength) {
  test_support::Ed25519Signer signer;
  const auto raw = signer.rawPublicKey();
  Ed25519PublicKey key{};
  std::copy(raw.begin(), raw.end(), key.begin());
  auto signature = signer.sign(std::string_view("x"));
  const uint8_t message[] = {'x'};
  // Appending one byte keeps the valid 64 bytes as a prefix, so only the length can cause the
  // refusal; resize then cuts the signature to 63 bytes.
  signature.push_back(0);
  EXPECT_FALSE(verifyEd25519(key, message, signature));
  signature.resize(63);
  EXPECT_FALSE(verifyEd25519(key, message, signature));
}

TEST(Ed25519, AgreesWithTheWycheproofVectors) {
  const std::string path = QM_TESTDATA_DIR "/ed25519/wycheproof_ed25519_test.json";
  std::ifstream file(path);
  // A missing data file skips the test rather than failing it, so the suite still runs without the
  // test data.
  if (!file) GTEST_SKIP() << "Wycheproof vectors not found at " << path;
  std::stringstream content;
  content << file.rdbuf();
  auto document = json::parse(content.str());
  ASSERT_TRUE(document) << document.error().text();
  size_t checked = 0;
  // Each group gives one key both as raw hex and as DER, and every test in the group is verified
  // against that raw key.
  for (const json::Value& group : document->find("testGroups")->items()) {
    const std::string& pk = group.find("publicKey")->find("pk")->text();
    const auto key = keyOf(pk);
    // The group's PKIX form names the same key.
    auto parsed = parsePkixPublicKey(fromHex(group.find("publicKeyDer")->text()));
    ASSERT_TRUE(parsed) << pk;
    ASSERT_TRUE(parsed->ed25519) << pk;
    EXPECT_EQ(*parsed->ed25519, key);
    for (const json::Value& test : group.find("tests")->items()) {
      const auto message = fromHex(test.find("msg")->text());
      const auto signature = fromHex(test.find("sig")->text());
      // Only the result "valid" expects acceptance; every other result string expects refusal.
      const bool valid = test.find("result")->text() == "valid";
      EXPECT_EQ(verifyEd25519(key, message, signature), valid)
          << "tcId " << test.find("tcId")->numberText() << ": " << test.find("comment")->text();
      ++checked;
    }
  }
  // Guards against a file that parses but holds few or no tests, which would let the loops pass
  // without checking anything.
  EXPECT_GT(checked, 100u);
}

TEST(Pkix, ReadsKeysOfEveryAlgorithmAndTheRawEd25519Key) {
  test_support::Ed25519Signer signer;
  auto ed25519 = parsePkixPublicKey(signer.publicKeyDer());
  ASSERT_TRUE(ed25519) << ed25519.error().text();
  EXPECT_EQ(ed25519->algorithm, "ED25519");
  ASSERT_TRUE(ed25519->ed25519);
  const auto raw = signer.rawPublicKey();
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), ed25519->ed25519->begin()));
  // Writing the parsed key back must reproduce the signer's DER byte for byte, so parsing and
  // pkixEd25519 form a round trip.
  EXPECT_EQ(pkixEd25519(*ed25519->ed25519), signer.publicKeyDer());

  // Keys of these algorithms must parse without error and still leave the ed25519 field empty.
  for (std::string_view algorithm : {"RSA", "EC", "ED448", "X25519"}) {
    auto other = parsePkixPublicKey(test_support::otherPublicKeyDer(algorithm));
    ASSERT_TRUE(other) << algorithm << ": " << other.error().text();
    EXPECT_FALSE(other->ed25519) << algorithm;
  }
}

TEST(Pkix, RefusesAnythingButOneCanonicalEncoding) {
  const Ed25519PublicKey key = keyOf("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::vector<uint8_t> der = pkixEd25519(key);
  ASSERT_TRUE(parsePkixPublicKey(der));
  // Builds a variant from new head bytes, then der from offset skip onward, then tail bytes; for
  // example, {0x30, 0x81, 0x2a} with skip 2 replaces the first two bytes of der with a three-byte
  // header.
  auto spliced = [&](std::vector<uint8_t> head, size_t skip, std::vector<uint8_t> tail = {}) {
    head.insert(head.end(), der.begin() + static_cast<long>(skip), der.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> der;
  };
  // unusedBits and shortKey each edit single bytes of the canonical DER, and the case names say
  // what each edit produces.
  std::vector<uint8_t> unusedBits = der;
  unusedBits[11] = 1;
  std::vector<uint8_t> shortKey(der.begin(), der.end() - 1);
  shortKey[1] = 0x29;
  shortKey[10] = 0x20;
  const Case cases[] = {
      {"trailing byte", spliced({}, 0, {0x00})},
      {"long-form length", spliced({0x30, 0x81, 0x2a}, 2)},
      {"indefinite length", spliced({0x30, 0x80}, 2, {0x00, 0x00})},
      {"parameters present", spliced({0x30, 0x2c, 0x30, 0x07, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x05, 0x00}, 9)},
      {"unused bits in the key", unusedBits},
      {"31-byte key", shortKey},
      {"empty", {}},
      {"truncated", std::vector<uint8_t>(der.begin(), der.end() - 5)},
  };
  // Each variant must be refused even though it carries the same key as der.
  for (const Case& c : cases) EXPECT_FALSE(parsePkixPublicKey(c.der)) << c.name;
}

}  // namespace
}  // namespace foundation::crypto
