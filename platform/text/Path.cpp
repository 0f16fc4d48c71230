/*
 * Works on paths purely as text, returning new strings. Most functions first drop trailing
 * slashes, so "/tmp/" and "/tmp" are treated alike, while a lone "/" survives as the root. The
 * extension functions build on lastPathComponent, so a dot in a folder's name is not taken for an
 * extension. Only standardizingPath interprets "." and "..".
 */
#include "platform/text/Path.h"

namespace platform {

namespace {

// The path without trailing slashes, keeping a lone "/".
std::string_view trimTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::string lastPathComponent(std::string_view path) {
  path = trimTrailingSlashes(path);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string pathExtension(std::string_view path) {
  std::string last = lastPathComponent(path);
  size_t dot = last.rfind('.');
  // A dot at position 0 marks a hidden name such as ".profile", not an extension. "a.tar.gz" gives
  // "gz", and "a." gives an empty string.
  if (dot == std::string::npos || dot == 0 || last == "/") return {};
  return last.substr(dot + 1);
}

std::string deletingLastPathComponent(std::string_view path) {
  path = trimTrailingSlashes(path);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // The parent is empty when the only slash is the leading one, as in "/tmp", and the answer is
  // then the root.
  return parent.empty() ? "/" : std::string(parent);
}

std::string deletingPathExtension(std::string_view path) {
  std::string trimmed(trimTrailingSlashes(path));
  std::string ext = pathExtension(trimmed);
  if (ext.empty()) return trimmed;
  // The extra 1 is the dot: "x/a.txt" has 7 characters, and 7 - 3 - 1 leaves "x/a".
  return trimmed.substr(0, trimmed.size() - ext.size() - 1);
}

std::string appendingPathComponent(std::string_view path, std::string_view component) {
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  std::string out(trimTrailingSlashes(path));
  if (out.empty()) return std::string(component);
  if (component.empty()) return out;
  // The root keeps its slash after trimming, so "/" and "a" must not gain a second one.
  if (out.back() != '/') out += '/';
  out += component;
  return out;
}

std::string appendingPathExtension(std::string_view path, std::string_view extension) {
  std::string out(trimTrailingSlashes(path));
  if (extension.empty()) return out;
  out += '.';
  out += extension;
  return out;
}

std::vector<std::string> pathComponents(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  if (path.front() == '/') out.emplace_back("/");
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > i) out.emplace_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  // A trailing slash counts as a component of its own, but a lone "/" was already added above.
  if (path.size() > 1 && path.back() == '/') out.emplace_back("/");
  return out;
}

std::string standardizingPath(std::string_view path) {
  if (path.empty()) return {};
  bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." removes the part before it unless that is itself a kept "..". With nothing to
      // remove, it stays in a relative path ("../../a" is unchanged) and is dropped at the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", becomes ".".
  if (out.empty()) out.push_back(absolute ? '/' : '.');
  return out;
}

}  // namespace platform
