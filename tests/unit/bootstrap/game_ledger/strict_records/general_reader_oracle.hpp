#pragma once
// What the strict reader must accept, said with the foundation's general
// reader and small reference checks written independently of the strict
// reader: valid UTF-8 (decoded by code point), one object that
// parseComplete reads, no name twice in one object (on decoded names), and
// every surrogate escape of every string token correctly paired. Shared by
// the differential test and the fuzz target of the strict reader.

#include <string_view>

namespace strict_oracle {

bool referenceUtf8(std::string_view text);
bool generalReaderAdmits(std::string_view text);

}  // namespace strict_oracle
