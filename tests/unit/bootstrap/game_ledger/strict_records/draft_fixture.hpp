#pragma once
// A consistent write to a game library, from which the draft records and
// images are rendered as bytes; tests change one piece and expect the one
// refusal that piece causes. Shared by the unit tests and the fuzz targets.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap/game_ledger/strict_records/draft_records.hpp"

namespace strict_fixture {

namespace sj = bootstrap::game_ledger::strictjson;

std::string digestOf(std::string_view bytes);

// One game record of a library state group.
struct RecordSpec {
  std::string role;
  std::string hash;
  std::string version = "1.0.0";
  int64_t sequence = 1;
  // Extra members inside the record's manifest, as raw text after a comma.
  std::string manifestExtra;
  // Replaces the whole record text when set.
  std::optional<std::string> raw;
  std::string render() const;
  std::string key() const { return role + ":" + hash; }
};

// A library image. Pieces held as raw text can be made malformed on purpose.
struct ImageSpec {
  int64_t schema = 2;
  std::string contract = std::string(sj::kImageContract);
  int64_t revision = 1;
  std::string stateSchema = "1";  // the library state's schema, as written
  // Group name ("active", "prepared", "previous") to its records in order.
  std::map<std::string, std::vector<RecordSpec>> groups;
  std::string highest = "{}";          // raw; empty leaves the member out
  std::string latest;                  // raw; empty leaves the member out
  std::string extensions;              // raw members after a comma, e.g. "\"theme\":\"dark\""
  std::map<std::string, std::string> placements;  // placement key to raw entry
  std::optional<std::string> rawState;  // replaces the library state text when set
  // A legacy (v1) image: the library state text alone, which has schema 1.
  bool legacy = false;
  std::string renderState() const;
  std::string render() const;
};

inline const std::string kNamespace = "5b0c3a1e-8d2f-4c6a-9e1b-0f2d3c4b5a69";
inline const std::string kPrincipal = "2f9e8d7c-6b5a-4938-8271-605f4e3d2c1b";
inline const std::string kOperation = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
inline const std::string kReservation = "9f8e7d6c-5b4a-4392-a1b0-c9d8e7f6a5b4";
inline const std::string kTarget = "darwin-x64";

// The default write: a v2 library whose active content generation A (sequence
// 7, managed) and legacy runtime generation R move on to content generation B
// (sequence 8, managed), A kept under previous; an application extension
// member is carried over.
struct WriteFixture {
  WriteFixture();

  std::string hashA, hashB, hashR;
  ImageSpec before;
  ImageSpec after;
  std::string beforeFormat = "v2";
  // Placement key to receipt record, for every managed generation.
  std::map<std::string, sj::GenerationReceipt> receipts;

  std::string beforeBytes() const { return before.render(); }
  std::string afterBytes() const { return after.render(); }
  std::string receiptBytes(const std::string& key) const;
  sj::GenerationExpected expectation(const std::string& key) const;
  sj::DraftReceiptSet receiptSet() const;
  // The placement table the after image holds, built from the fixture's own
  // data (not read back from the image).
  sj::PlacementTable placements() const;
  // The intent that binds the current images and receipts.
  sj::WriterIntent intent() const;
  static std::string render(const sj::WriterIntent& intent);
  std::string intentBytes() const { return render(intent()); }

  // Makes the write the first one over a legacy library: the before image
  // becomes a v1 object and the after image's library state equals it.
  void makeInitial();
  // Renders a placement entry for a managed generation's receipt.
  std::string managedPlacement(const std::string& key) const;
};

sj::GenerationReceipt receiptFor(const std::string& role, const std::string& hash, const std::string& version,
                                 int64_t sequence);

}  // namespace strict_fixture
