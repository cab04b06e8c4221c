/*
 * Works on path text only: elements splits on '/' and drops empty pieces, and clean, join, dir and
 * relative all build on it. No call touches the file system.
 */
#include "foundation/paths/lexical.hpp"

#include <vector>

namespace foundation::paths {
namespace {

std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    // Empty pieces are skipped, so "a//b/" yields "a" and "b".
    if (end > i) out.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

}  // namespace

std::string clean(std::string_view path) {
  const bool rooted = isAbsolute(path);
  std::vector<std::string_view> kept;
  for (std::string_view element : elements(path)) {
    if (element == ".") continue;
    if (element == "..") {
      // ".." cancels the element before it. A relative path keeps leading ones ("../../x" stays as
      // it is), while a rooted path drops them ("/../x" becomes "/x").
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // Everything cancelled leaves ".", for example "a/..".
  if (out.empty()) out = ".";
  return out;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : clean(b);
  if (b.empty()) return clean(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return clean(joined);
}

std::string dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/x" gives "/" rather than an empty string; "a/b" gives "a".
  return clean(path.substr(0, slash + 1));
}

std::string base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::optional<std::string> relative(std::string_view basePath, std::string_view targetPath) {
  std::string from = clean(basePath);
  std::string to = clean(targetPath);
  if (from == to) return ".";
  if (isAbsolute(from) != isAbsolute(to)) return std::nullopt;
  // The path "." counts as having no elements.
  std::vector<std::string_view> a = from == "." ? std::vector<std::string_view>{} : elements(from);
  std::vector<std::string_view> b = to == "." ? std::vector<std::string_view>{} : elements(to);
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  // A base that climbs out with ".." beyond the common part cannot be undone.
  for (size_t i = common; i < a.size(); ++i) {
    // For example, base "../a" and target "b" share nothing, and the ".." beyond the common part
    // gives nullopt.
    if (a[i] == "..") return std::nullopt;
  }
  std::string out;
  // For example, base "a/b" and target "a/c/d" share one element, giving "../c/d".
  for (size_t i = common; i < a.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < b.size(); ++i) {
    if (!out.empty()) out += '/';
    out += b[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace foundation::paths
