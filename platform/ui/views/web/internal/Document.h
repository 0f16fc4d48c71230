#pragma once
// Reading a page: its bytes through libxml2's HTML parser (recovering from
// malformed markup, never fetching), then what the page needs before it is
// laid out: title, base address, style sheets and pictures.

#include <memory>
#include <string>

#include "platform/text/URL.h"
#include "platform/ui/views/web/internal/Page.h"

namespace platform::web {

/// The page of `text` as its MIME type says: "text/plain" shows as it is,
/// "image/..." as its picture, anything else is read as HTML. `encoding`
/// (the answer's charset) is used when given; else the page's own, else UTF-8.
std::shared_ptr<WebView::Page> readPage(const std::string& text, const std::string& mime, std::string encoding,
                                        const URL& url);

}  // namespace platform::web
