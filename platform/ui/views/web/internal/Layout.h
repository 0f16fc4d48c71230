#pragma once
// The page's layout: a walk of its document at a column width that makes the
// boxes (paragraphs of styled text, pictures, fills behind blocks and table
// cells) and the steps that place them (Page.h). Headings, paragraphs, lists,
// line breaks, pre, links, pictures and simple tables as rows of equal columns.

#include "platform/ui/views/web/internal/Page.h"

namespace platform::web {

/// Walks the page at `width`, replacing what an earlier walk made; nothing is placed yet.
void layOut(WebView::Page& page, double width);

}  // namespace platform::web
