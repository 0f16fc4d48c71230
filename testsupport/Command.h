#pragma once
// Runs a shell command for a test that checks against an outside tool
// (protoc, sqlite3, python3, md5sum, PROJ's tools, ...).

#include <string>
#include <utility>

namespace testsupport {

/// Runs the command with /bin/sh, `input` on its standard input (an empty
/// input reads as an empty file); answers its standard output and its exit
/// status (-1 when it could not be started or did not exit normally). The
/// standard error is the test's, unless the command redirects it.
std::pair<std::string, int> runCommand(const std::string& command, const std::string& input = {});

}  // namespace testsupport
