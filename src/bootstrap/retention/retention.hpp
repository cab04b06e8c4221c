#pragma once
// Retention of an account installation's generations: once the running
// application has reported ready, every generation the installation record no
// longer refers to is removed, but only after it has been proven, file by
// file, to be exactly the generation its name claims. Anything unexpected is
// kept and reported in "retention-last.json"; player data and shared programs
// are never touched.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/installation_record/installation_record.hpp"
#include "foundation/errors/error.hpp"

namespace bootstrap::retention {

using foundation::Result;
using foundation::Status;

inline constexpr std::string_view kRetentionRecord = "retention-last.json";
inline constexpr std::string_view kRetentionScope = "account-generations-only";

// "retention-last.json".
struct RetentionRecord {
  int64_t schema = 0;
  std::vector<std::string> removed;           // in name order
  std::map<std::string, std::string> kept;    // name -> reason
  bool dataPreserved = false;
  std::string scope;
  bool sharedProgramsChanged = false;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("removed", removed);
    v("kept", kept);
    v("dataPreserved", dataPreserved);
    v("scope", scope);
    v("sharedProgramsChanged", sharedProgramsChanged);
  }
};

// Answers success when no process uses the files below a shared owner
// generation directory. Only installations whose programs are the shared
// launcher programs need one.
using OwnerProcessObserver = std::function<Status(const std::string& directory)>;

// The whole cleanup of the installation at `root`, whose record the running
// launcher holds as `record`. `runningExecutable` is this program's path (empty:
// looked up); the generation that holds it is never removed. Generations that
// cannot be removed are reported, not failed; the cleanup fails only when the
// installation's state does not allow it to run.
Status collectAccountInstalledGenerations(const std::string& root, const OwnerProcessObserver& observer,
                                          const installation::Installation& record,
                                          const std::string& runningExecutable = {});

// Verifies the generation in `folder` exactly against its descriptor, then
// removes it; anything unexpected keeps the whole generation.
Status retireInstalledGeneration(const std::string& folder, const std::string& name,
                                 const installation::Installation& record);

// Whether `executable` lies inside `generation` (both cleaned, absolute).
bool executableInside(const std::string& generation, const std::string& executable);

}  // namespace bootstrap::retention
