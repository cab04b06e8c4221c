#pragma once
// The trash: moves a file or folder where the desktop keeps deleted items, so
// that it can still be restored. "/usr/bin/gio trash -- PATH" stands in for
// the original platform's file manager. Like that file manager, which asks
// for an administrator itself when the item belongs to someone else, an
// account that may not move the item (no write access to the folder holding
// it, or to the folder itself) has the move made through the administrator
// prompt; root moves it directly.

#include <string>

#include "platform/administrator_prompt.hpp"
#include "platform/system_program.hpp"

namespace platform {

inline constexpr std::string_view kTrashProgram = "/usr/bin/gio";

struct Trash {
  std::string program{kTrashProgram};
  SystemProgramLimits limits;
  AdministratorPrompt prompt;
};

// Moves path (absolute) to the trash.
SystemProgramRun moveToTrash(const Trash& trash, const std::string& path);

}  // namespace platform
