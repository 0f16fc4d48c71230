#pragma once
// Runs a shell command for a test that checks against an outside tool
// (protoc, sqlite3, python3, md5sum, PROJ's tools, ...).

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

/// Runs the command with /bin/sh, `input` on its standard input (an empty
/// input reads as an empty file); answers its standard output and its exit
/// status (-1 when it could not be started or did not exit normally). The
/// standard error is the test's, unless the command redirects it.
std::pair<std::string, int> runCommand(const std::string& command, const std::string& input = {});

/// Starts `argv` (a program's path, then its arguments), reads the numbers it
/// prints on its standard output one per line, and kills it with SIGKILL once
/// it has announced `count` or more (or closed its output). Answers the last
/// number announced (0 for none, -1 when the program could not be started).
/// For tests of what a process killed mid-write leaves behind.
int killAfterAnnounced(const std::vector<std::string>& argv, int count);

}  // namespace testsupport
