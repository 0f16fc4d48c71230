#pragma once
// Text operations on slash-separated file paths, in the way the system's
// strings treat paths: no file-system access, no "." or ".." resolution
// except in standardizingPath.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// "/tmp/scratch.tiff" → "scratch.tiff"; "/tmp/" → "tmp"; "/" → "/"; "" → "".
std::string lastPathComponent(std::string_view path);

/// The text after the last "." of the last component ("tiff"), or empty when
/// there is none or the component starts with its only ".".
std::string pathExtension(std::string_view path);

/// "/tmp/scratch.tiff" → "/tmp"; "/tmp/" → "/"; "scratch" → ""; "/" → "/".
std::string deletingLastPathComponent(std::string_view path);

/// "/tmp/scratch.tiff" → "/tmp/scratch"; a path without extension is returned
/// without its trailing slash.
std::string deletingPathExtension(std::string_view path);

/// Joins with exactly one "/" ("/tmp" + "a" → "/tmp/a"; "" + "a" → "a").
std::string appendingPathComponent(std::string_view path, std::string_view component);

/// "/tmp/a" + "txt" → "/tmp/a.txt"; an empty extension adds nothing.
std::string appendingPathExtension(std::string_view path, std::string_view extension);

/// "/tmp/a/" → {"/", "tmp", "a", "/"}; "a/b" → {"a", "b"}.
std::vector<std::string> pathComponents(std::string_view path);

/// Collapses repeated slashes, removes "." components and a trailing slash, and
/// resolves ".." against the components before it (a leading "/.." stays "/").
std::string standardizingPath(std::string_view path);

}  // namespace platform
