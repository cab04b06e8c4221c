#pragma once
// Lexical path operations: they look at the text only, never at the file system.

#include <optional>
#include <string>
#include <string_view>

namespace foundation::paths {

// The shortest equivalent path: repeated "/" collapsed, "." elements dropped,
// ".." elements resolved against the element before them ("/.." is "/"),
// no trailing "/". The empty path cleans to ".".
std::string clean(std::string_view path);
// Elements joined with "/" and cleaned; empty elements are skipped.
std::string join(std::string_view a, std::string_view b);
template <class... Rest>
std::string join(std::string_view a, std::string_view b, Rest... rest) {
  return join(join(a, b), rest...);
}
// Everything but the last element, cleaned ("." for a bare name, "/" for "/x").
std::string dir(std::string_view path);
// The last element after trailing slashes are removed ("/" for "/", "." for "").
std::string base(std::string_view path);
bool isAbsolute(std::string_view path);
// A relative path that, joined to base, is lexically target; nullopt when one
// path is absolute and the other is not.
std::optional<std::string> relative(std::string_view base, std::string_view target);

}  // namespace foundation::paths
