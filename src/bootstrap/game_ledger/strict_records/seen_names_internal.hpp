#pragma once
// The member names already read in one open object, compared on their
// decoded text so that a plain name and the same name written with escapes
// are one name. Internal to the strict records library.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bootstrap::game_ledger::strictjson {

class SeenNames {
 public:
  // Forgets every name and keeps the memory for the next object.
  void clear();
  // Records the name of a member name token (with its quotes; the tokenizer
  // already checked its escapes, the reader its UTF-8). False when the
  // object already had that name.
  bool insert(std::string_view rawToken);
  size_t size() const { return names_.size(); }

 private:
  // Small objects are searched in order; larger ones get an open-addressing
  // index so that an object with many members stays linear in its size.
  static constexpr size_t kIndexFrom = 12;

  bool insertIndexed(std::string_view name, uint64_t hash);
  void rebuildIndex(size_t capacity);

  std::vector<std::string_view> names_;
  std::vector<uint64_t> hashes_;
  std::vector<uint32_t> slots_;  // position + 1 in names_, 0 for an empty slot
  // Decoded texts of names written with escapes; the pointers keep the views
  // in names_ valid while the list grows.
  std::vector<std::unique_ptr<std::string>> decoded_;
};

}  // namespace bootstrap::game_ledger::strictjson
