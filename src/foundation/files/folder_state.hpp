#pragma once
// What a Folder holds (files/ only).

#include <string>
#include <string_view>

#include "foundation/files/files.hpp"

namespace foundation::files {

struct Folder::State {
  State(Fd descriptor, std::string where, bool canRead)
      : fd(std::move(descriptor)), path(std::move(where)), readable(canRead) {}
  Fd fd;
  std::string path;
  // False when the folder could only be opened as a place (O_PATH): it has no
  // read permission, so it is listed and flushed through a second descriptor.
  bool readable = true;
};

// One path element that cannot leave the folder it is looked up in.
bool validName(std::string_view name);

}  // namespace foundation::files
