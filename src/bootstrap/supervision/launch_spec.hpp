#pragma once
// The launch specification of one supervised program, and the guard
// specification that carries it to the group sentinel.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bootstrap/supervision/window_request.hpp"
#include "foundation/json/json.hpp"

namespace bootstrap::supervision {

struct Spec {
  std::string entry;             // absolute path of the program
  std::string sha256;            // its SHA-256, 64 lowercase hexadecimal digits
  std::vector<std::string> args; // at most 64
  std::string cwd;               // absolute working directory
  std::string data;              // absolute player data directory
  bool health = false;           // readiness must be reported in time
  int64_t timeoutSeconds = 0;    // 1 to 180, else 60
  std::map<std::string, std::string> env;
  std::string updateProject;
  bool windowControl = false;
  std::string windowGeneration;
  std::vector<ManagedWindowRequest> windowIntents;
  bool windowBackground = false;

  template <class V>
  void describe(V& v) {
    using foundation::json::omitEmpty;
    v("entry", entry);
    v("sha256", sha256);
    v("args", args);
    v("cwd", cwd);
    v("data", data);
    v("health", health);
    v("timeoutSeconds", timeoutSeconds);
    v("env", env);
    v("updateProject", updateProject, omitEmpty);
    v("windowControl", windowControl, omitEmpty);
    v("windowGeneration", windowGeneration, omitEmpty);
    v("windowIntents", windowIntents, omitEmpty);
    v("windowBackground", windowBackground, omitEmpty);
  }
};

struct GuardSpec {
  Spec spec;
  std::vector<std::string> env;  // the application's complete environment, "NAME=value"

  template <class V>
  void describe(V& v) {
    v("spec", spec);
    v("env", env);
  }
};

}  // namespace bootstrap::supervision
