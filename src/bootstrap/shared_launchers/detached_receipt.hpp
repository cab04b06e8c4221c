#pragma once
// The receipt an explicit uninstall leaves in an installation directory,
// "owner-account-detached.json": a copy of the last installation record with
// the digests of the record files the uninstall removes, so that the shared
// launchers' census can tell an account removed on purpose from one whose
// record went missing otherwise.

#include <map>
#include <string>
#include <string_view>

#include "bootstrap/installation/installation_record.hpp"
#include "foundation/errors/error.hpp"
#include "foundation/json/json.hpp"

namespace bootstrap::shared_launchers {

using foundation::Result;
using foundation::Status;

inline constexpr std::string_view kDetachedReceipt = "owner-account-detached.json";
inline constexpr std::string_view kDetachedKind = "managed-owner-detached-v1";

struct DetachedOwnerReceipt {
  int64_t schema = 0;
  std::string kind;
  std::string stateRoot;
  std::string stateSHA256;
  foundation::json::Raw installation;  // the record's bytes as they stood on disk
  std::map<std::string, std::string> metadata;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("kind", kind);
    v("stateRoot", stateRoot);
    v("stateSHA256", stateSHA256);
    v("installation", installation);
    v("metadata", metadata);
  }
};

struct DetachedOwnerEvidence {
  std::string bytes;  // the receipt file
  DetachedOwnerReceipt receipt;
  installation::Installation installation;  // the embedded record
};

// The receipt for an uninstall of the installation in `directory`, whose
// record the uninstall read as `record`. Nothing is written.
Result<DetachedOwnerReceipt> prepareDetachedOwnerReceipt(const std::string& directory,
                                                         const installation::Installation& record);
// True when the two records encode to the same bytes.
bool sameInstallationForDetach(const installation::Installation& a, const installation::Installation& b);
Result<DetachedOwnerEvidence> readDetachedOwnerReceipt(const std::string& directory);
// Removes the record files the receipt lists, once each still holds the bytes it recorded.
Status finishDetachedOwnerMetadata(const std::string& directory, const DetachedOwnerReceipt& receipt);
// Removes the receipt when it belongs to the same account as the new record.
Status clearDetachedOwnerReceipt(const std::string& directory, const installation::Installation& record);

}  // namespace bootstrap::shared_launchers
