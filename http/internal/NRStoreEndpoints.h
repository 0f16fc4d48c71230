#pragma once
// The default endpoints of the two cloud-store request families, which tests
// point at loopback servers. For the request library's own sources and tests.

#include <optional>
#include <string>

namespace nr_internal {

/// The object store's host in place of the default (such as
/// "localhost:8080", whose subdomains resolve to the loopback address);
/// nothing restores the default.
void setS3HostOverride(std::optional<std::string> host);

/// The cloud-files authentication URL in place of the default; nothing restores it.
void setCloudFilesAuthenticationURLOverride(std::optional<std::string> url);

}  // namespace nr_internal
