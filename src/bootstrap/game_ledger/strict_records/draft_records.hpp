#pragma once
// The draft records of a write to an account's game library and the pure
// checks that bind them: the writer's intent, one generation receipt per
// managed game generation, the prepared and the finalization record, and the
// library images before and after the write. Nothing here reads a file or
// changes anything: the journal hands in bytes and expected values and gets a
// digest, an error with a fixed message, or a recovery state. Every record
// binds to the others by SHA-256, so that a journal mixed from two writes,
// edited or half written is refused.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/game_ledger/strict_records/strict_json.hpp"

namespace bootstrap::game_ledger::strictjson {

// ---------------------------------------------------------------- vocabulary

inline constexpr std::array<std::string_view, 4> kTargets{"linux-x64", "win32-x64", "darwin-x64", "darwin-arm64"};
inline constexpr std::array<std::string_view, 3> kRoles{"content", "runtime", "launcher"};
// A generation the ledger installed and holds a receipt for.
inline constexpr std::string_view kManagedPlacement = "managed-v2";
// A generation from before the ledger, without a receipt.
inline constexpr std::string_view kLegacyPlacement = "legacy-v1";
inline constexpr std::string_view kAppId = "kesra";
inline constexpr std::string_view kProject = "game-orchard";
inline constexpr std::string_view kImageContract = "kesra-systems-game-metadata-v2";
// Revisions run from 1 and sequences from 0 up to this, the largest whole
// number every JSON reader holds exactly.
inline constexpr int64_t kMaxWholeNumber = (int64_t{1} << 53) - 1;
// Most placements an image, and most receipts an intent, may name.
inline constexpr size_t kMaxPlacements = 4096;

bool isTarget(std::string_view text);
bool isRole(std::string_view text);

// ---------------------------------------------------------------- records
// Members are described in name order, the order the ledger writes them in.

// The writer's intent (exactly these 15 members).
struct WriterIntent {
  int64_t afterRevision = 0;
  std::string afterSHA256;
  std::string appId;
  std::string beforeFormat;                 // "v1" (legacy state before) or "v2"
  std::optional<int64_t> beforeRevision;    // null for "v1"
  std::string beforeSHA256;
  // Placement key to generation receipt digest; null reads as absent.
  std::optional<std::map<std::string, std::string>> managedReceipts;
  std::string namespaceId;
  std::string operationId;
  std::string principalInstallationId;
  std::string project;
  std::string reservationId;
  int64_t schema = 0;
  std::string target;
  std::string type;

  template <class V>
  void describe(V& v) {
    v("afterRevision", afterRevision);
    v("afterSHA256", afterSHA256);
    v("appId", appId);
    v("beforeFormat", beforeFormat);
    v("beforeRevision", beforeRevision);
    v("beforeSHA256", beforeSHA256);
    v("managedReceipts", managedReceipts);
    v("namespaceId", namespaceId);
    v("operationId", operationId);
    v("principalInstallationId", principalInstallationId);
    v("project", project);
    v("reservationId", reservationId);
    v("schema", schema);
    v("target", target);
    v("type", type);
  }
};
inline constexpr std::string_view kIntentType = "kesra-writer-intent";
inline constexpr std::array<std::string_view, 15> kIntentMembers{
    "schema",       "type",          "operationId",    "appId",       "project",
    "target",       "namespaceId",   "principalInstallationId",       "reservationId",
    "beforeFormat", "beforeSHA256",  "beforeRevision", "afterSHA256", "afterRevision",
    "managedReceipts"};

// The receipt of one managed game generation (exactly these 14 members).
struct GenerationReceipt {
  std::string appId;
  bool closureVerified = false;
  std::string generationRelative;  // role + "-" + manifestPayloadSHA256
  std::string manifestPayloadSHA256;
  std::string namespaceId;
  std::string operationId;
  std::string principalInstallationId;
  std::string project;
  std::string role;
  int64_t schema = 0;
  std::optional<int64_t> sequence;
  std::string target;
  std::string type;
  std::string version;

  template <class V>
  void describe(V& v) {
    v("appId", appId);
    v("closureVerified", closureVerified);
    v("generationRelative", generationRelative);
    v("manifestPayloadSHA256", manifestPayloadSHA256);
    v("namespaceId", namespaceId);
    v("operationId", operationId);
    v("principalInstallationId", principalInstallationId);
    v("project", project);
    v("role", role);
    v("schema", schema);
    v("sequence", sequence);
    v("target", target);
    v("type", type);
    v("version", version);
  }
};
inline constexpr std::string_view kReceiptType = "kesra-generation-receipt";
inline constexpr std::array<std::string_view, 14> kReceiptMembers{
    "schema",      "type", "operationId",           "appId",              "project",
    "target",      "namespaceId", "principalInstallationId", "role", "manifestPayloadSHA256",
    "generationRelative", "version", "sequence", "closureVerified"};

// The prepared record (exactly 3 members).
struct ActivationPrepared {
  std::string intentSHA256;
  int64_t schema = 0;
  std::string type;

  template <class V>
  void describe(V& v) {
    v("intentSHA256", intentSHA256);
    v("schema", schema);
    v("type", type);
  }
};
inline constexpr std::string_view kPreparedType = "kesra-activation-prepared";
inline constexpr std::array<std::string_view, 3> kPreparedMembers{"schema", "type", "intentSHA256"};

// The finalization record (exactly 5 members).
struct ActivationFinalized {
  int64_t afterRevision = 0;
  std::string afterSHA256;
  std::string intentSHA256;
  int64_t schema = 0;
  std::string type;

  template <class V>
  void describe(V& v) {
    v("afterRevision", afterRevision);
    v("afterSHA256", afterSHA256);
    v("intentSHA256", intentSHA256);
    v("schema", schema);
    v("type", type);
  }
};
inline constexpr std::string_view kFinalizedType = "kesra-activation-finalized";
inline constexpr std::array<std::string_view, 5> kFinalizedMembers{"schema", "type", "intentSHA256", "afterSHA256",
                                                                  "afterRevision"};

// ---------------------------------------------------------------- check inputs

// One entry of an image's placement table. A managed placement names the
// namespace and the digest of its generation receipt; a legacy one neither.
struct Placement {
  std::string kind;
  std::string namespaceId;
  std::string generationReceiptSHA256;
  friend bool operator==(const Placement&, const Placement&) = default;
};
// Keyed by placement key: role, colon, manifest payload digest.
using PlacementTable = std::map<std::string, Placement>;

// What the journal expects a generation receipt to say.
struct GenerationExpected {
  std::string target;
  std::string namespaceId;
  std::string principalInstallationId;
  std::string role;
  std::string manifestPayloadSHA256;
  std::string generationRelative;
  std::string version;
  int64_t sequence = 0;
};

struct DraftReceiptInput {
  std::string bytes;  // the receipt record as stored
  GenerationExpected expected;
};
// Keyed by placement key.
using DraftReceiptSet = std::map<std::string, DraftReceiptInput>;

// Where an interrupted write stands.
enum class DraftRecoveryState {
  completed,
  incomplete,
  prepared,
  finalizationPending,
  superseded,
  reconciliationRequired,
};
// "COMPLETED", "INCOMPLETE", "PREPARED", "FINALIZATION_PENDING",
// "SUPERSEDED", "RECONCILIATION_REQUIRED".
std::string_view recoveryStateName(DraftRecoveryState state);

// What the journal found about an interrupted write (ten flags, in this
// order), beside the current personal state's digest and revision.
struct DraftRecoveryFacts {
  std::array<bool, 5> requiredEvidence{};  // flags 1 to 5: evidence that must hold
  bool completionEvidence = false;         // flag 6
  bool forbiddenEvidence = false;          // flag 7: evidence that must not hold
  bool laterActivationConfirmed = false;   // flag 8
  bool finalizationEvidence = false;       // flag 9
  bool ownActivationConfirmed = false;     // flag 10: the current activation is this write's
};

// ---------------------------------------------------------------- checks
// A placement table passed by pointer may be missing (nullptr), which the
// intent check refuses.

// The intent against the after image's placement table; answers its digest.
Result<Sha256Digest> ParseIntent(std::string_view intent, const PlacementTable* placements);
// A stored receipt against what the journal expects; answers its digest.
Result<Sha256Digest> ParseGeneration(std::string_view receipt, const GenerationExpected& expected);
Status ParsePrepared(std::string_view prepared, const Sha256Digest& intentDigest);
// Answers the finalization record's digest.
Result<Sha256Digest> ParseFinalization(std::string_view finalization, std::string_view expectedAfterSHA256,
                                       int64_t expectedAfterRevision, const Sha256Digest& intentDigest);

// The placement table of a v2 image.
Result<PlacementTable> draftImagePlacements(std::string_view image);
// Every placement of the image is a record of its library state and the
// other way round, and one generation has one manifest.
Status draftRecordCoverage(std::string_view image, const PlacementTable& placements);
// The admitted-sequence floor does not move backwards from one v2 image to
// the next, and unknown library state members carry over unchanged.
Status draftSequenceAdvance(std::string_view before, std::string_view after);
// The first v2 image keeps the whole legacy image as its library state.
Status CompareInitialLibrary(std::string_view before, std::string_view after);
// The intent against both images; answers the intent's digest.
Result<Sha256Digest> CompareIntentImages(std::string_view intent, std::string_view before, std::string_view after,
                                         const PlacementTable* placements);
// Every managed placement has its receipt, and no receipt is left over.
Status CheckDraftReceiptSet(std::string_view intent, const PlacementTable* placements,
                            const DraftReceiptSet& receipts);
// The full check of a write before it is activated.
Status CheckDraftReceiptImages(std::string_view intent, std::string_view before, std::string_view after,
                               const PlacementTable* placements, const DraftReceiptSet& receipts);
// Where an interrupted write stands. Never fails: doubt answers
// reconciliationRequired.
DraftRecoveryState DecideDraftRecovery(std::string_view intent, const PlacementTable* placements,
                                       const DraftRecoveryFacts& facts, std::string_view currentSHA256,
                                       std::optional<int64_t> currentRevision);

}  // namespace bootstrap::game_ledger::strictjson
