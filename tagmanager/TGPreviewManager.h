#pragma once
// Preview of an unpublished container version: the host hands the preview
// URL it was opened with to TGManager::previewWithUrl, which asks the shared
// preview manager to recognise it. While a container is previewed it loads
// from the preview path, skips its saved file and saves nothing.
//
//   enter: tagmanager.c<x>...://preview/p?id=<id>&rtm_auth=<auth>&rtm_preview=<digits>
//   leave: tagmanager.c<x>...://preview/p?id=<id>&rtm_preview=

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/URL.h"

enum class TGPreviewMode : int64_t { Off = 0, Previewing = 1 };

class TGPreviewManager {
 public:
  static const std::shared_ptr<TGPreviewManager>& instance();

  /// Recognises an enter or leave URL and switches the state; false (after
  /// the info lines) for anything else, a leave URL of another container included.
  bool generatePreviewDataForUrl(const platform::URL* url);
  /// The text after the first "=" of the query's first "&" part, up to the next "=".
  static std::string containerIdForQuery(std::string_view query);
  bool isPreviewingContainer(std::string_view containerId) const;
  void clear();

  TGPreviewMode previewMode() const;
  /// "/r?" and the enter URL's query; nothing when not previewing.
  std::optional<std::string> ctfeUrlPath() const;
  std::optional<std::string> containerId() const;

 private:
  mutable std::mutex mutex_;
  TGPreviewMode previewMode_ = TGPreviewMode::Off;
  std::optional<std::string> ctfeUrlPath_;
  std::optional<std::string> containerId_;
};
