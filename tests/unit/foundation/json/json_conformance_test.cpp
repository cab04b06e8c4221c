// The public conformance corpus: y_ texts must be accepted, n_ texts refused,
// and what this reader does with the i_ texts is pinned here.

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/json/json.hpp"

namespace foundation::json {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(QM_TESTDATA_DIR) / "json-conformance" / "test_parsing";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Implementation-defined texts this reader refuses: text in UTF-16 and a
// leading byte order mark. Every other i_ text is accepted: numbers keep
// their literal text whatever their size, and invalid UTF-8 or lone surrogate
// escapes become U+FFFD.
const std::set<std::string> kRefusedImplementationDefined = {
    "i_string_UTF-16LE_with_BOM.json",
    "i_string_utf16BE_no_BOM.json",
    "i_string_utf16LE_no_BOM.json",
    "i_structure_UTF-8_BOM_empty_object.json",
};

TEST(JsonConformance, AcceptsRefusesAndPinsTheCorpus) {
  if (!fs::is_directory(kCorpus)) GTEST_SKIP() << "conformance corpus not found at " << kCorpus;
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 2 || name[1] != '_') continue;
    ++files;
    const std::string text = readFile(entry.path());
    auto value = parseComplete(text);
    bool expectAccepted = false;
    switch (name[0]) {
      case 'y':
        expectAccepted = true;
        break;
      case 'n':
        expectAccepted = false;
        break;
      case 'i':
        expectAccepted = !kRefusedImplementationDefined.contains(name);
        break;
      default:
        ADD_FAILURE() << "unexpected file " << name;
        continue;
    }
    EXPECT_EQ(value.has_value(), expectAccepted) << name << (value ? "" : ": " + value.error().text());
    if (value) {
      // What is accepted writes back to text that reads as the same value.
      const std::string written = encode(*value);
      auto again = parseComplete(written);
      ASSERT_TRUE(again) << name << ": " << again.error().text();
      EXPECT_EQ(encode(*again), written) << name;
    }
  }
  EXPECT_GT(files, 300u);
}

}  // namespace
}  // namespace foundation::json
