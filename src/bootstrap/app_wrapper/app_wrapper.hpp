#pragma once
// The account's Mac application wrapper: a minimal "<name>.app" inside the
// installation directory whose executable is a copy of the installation's
// bootstrap, and a link of the same name in the account's "Applications".
// Every change goes through a recovery journal, so an interruption ends in
// the complete old or the complete new wrapper, and nothing the bootstrap did
// not write is overwritten or removed. Callers hold the installation lock.
//
// The account's home is passed as a value; production callers take it from
// accountHome(), never from the environment.

#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/bundles/bundle.hpp"
#include "foundation/errors/error.hpp"

namespace bootstrap::app_wrapper {

using foundation::Result;
using foundation::Status;

inline constexpr std::string_view kShortcutRecord = "shortcut.json";
inline constexpr std::string_view kWrapperJournal = "wrapper-refresh.json";

// The home directory of the real user id, from the user database.
Result<std::string> accountHome();

// Creates or refreshes the wrapper for the generation and links it from the
// account's "Applications".
Status createShortcut(const std::string& installation, const std::string& generation,
                      const bundles::Bundle& descriptor, const std::string& home);
// Removes the wrapper and the link that "shortcut.json" describes, keeping
// whatever changed since it was written.
Status removeShortcut(const std::string& installation, const std::string& home);
// Completes or rolls back an interrupted refresh.
Status recoverMacWrapper(const std::string& installation, const std::string& home);
// The same, taking the home from the user database only when there is a
// journal to recover.
Status recoverMacWrapper(const std::string& installation);

// "shortcut.json".
struct MacShortcut {
  std::string name;  // empty stands for "Quillmar"
  std::string path;  // the link in the account's "Applications"
  std::string target;  // the wrapper directory
  std::vector<bundles::File> files;
  template <class V>
  void describe(V& v) {
    v("name", name, foundation::json::omitEmpty);
    v("path", path);
    v("target", target);
    v("files", files);
  }
};

// The record's bytes describe the wrapper of native name `name` in the
// installation directory (empty bytes: no wrapper, a valid empty record).
Result<MacShortcut> wrapperRecord(std::string_view bytes, const std::string& installation, std::string_view name,
                                  const std::string& home);

}  // namespace bootstrap::app_wrapper
