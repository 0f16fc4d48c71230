/*
 * Turns the text or image bytes of an answer into a page ready for layout. readPage wraps plain
 * text and images in a little HTML, settles the encoding and parses with libxml; survey then walks
 * the tree and collects the title, base address, style rules and pictures. The string helpers copy
 * what libxml returns and free it, so callers own only ordinary strings. Empty or oversized input
 * gives a page with no document, which callers must allow for.
 */
#include "platform/ui/views/web/internal/Document.h"

#include <libxml/HTMLparser.h>
#include <limits.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "platform/core/Log.h"
#include "platform/text/MarkupEscaping.h"
#include "platform/text/Unicode.h"
#include "platform/ui/views/web/internal/Markup.h"

namespace platform::web {

std::string collapse(std::string_view s) {
  std::string out;
  // Starts as true so that leading space is dropped. " a  b " becomes "a b", with the last space
  // removed after the loop.
  bool space = true;
  for (char c : s) {
    if (isSpace(c)) {
      if (!space) out += ' ';
      space = true;
    } else {
      out += c;
      space = false;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// No value means the attribute is missing; one that is present but empty gives an empty string.
std::optional<std::string> attribute(const xmlNode* node, const char* attr) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(attr));
  if (!value) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return s;
}

std::string textContent(const xmlNode* node) {
  xmlChar* value = xmlNodeGetContent(node);
  if (!value) return {};
  std::string s(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return s;
}

namespace {

using Page = WebView::Page;

// Reads what the page needs before it is laid out: title, base address,
// style sheets and pictures.
void survey(Page& page, const xmlNode* node, int depth) {
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (depth > kMaxDepth) {
      page.tooDeep = true;
      return;
    }
    std::string tag = asciiLowercase(name(node));
    if (tag == "title" && page.title.empty()) {
      page.title = collapse(textContent(node));
    } else if (tag == "base") {
      if (auto href = attribute(node, "href"))
        if (auto u = URL::parse(std::string(trim(*href, kHTMLSpace)), page.url)) page.base = *u;
    } else if (tag == "style") {
      parseStyleSheet(textContent(node), page.rules);
    } else if (tag == "img") {
      Picture p;
      p.src = attribute(node, "src").value_or("");
      // Returns -1 for a size that is missing, not a number, not above zero, or 100000 and more.
      // Text after the number is ignored, so "120px" gives 120.
      auto number = [&](const char* attr) {
        auto v = attribute(node, attr);
        if (!v) return -1.0;
        char* end = nullptr;
        double d = std::strtod(v->c_str(), &end);
        return end != v->c_str() && std::isfinite(d) && d > 0 && d < 100000 ? d : -1.0;
      };
      p.width = number("width");
      p.height = number("height");
      // Taken before the push, so the size is the index the new picture will get.
      page.pictureOf[node] = page.pictures.size();
      page.pictures.push_back(std::move(p));
    }
    if (tag != "script") survey(page, node->children, depth + 1);
  }
}

std::once_flag libxmlOnce;

}  // namespace

std::shared_ptr<WebView::Page> readPage(const std::string& text, const std::string& mime, std::string encoding,
                                        const URL& url) {
  std::call_once(libxmlOnce, [] { xmlInitParser(); });
  auto page = std::make_shared<WebView::Page>();
  page->url = url;
  page->base = url;
  std::string html;
  const std::string* source = &text;
  if (mime == "text/plain") {
    // Plain text shows as it is.
    html = "<pre>";
    appendEscapingMarkup(html, text);
    html += "</pre>";
    source = &html;
    // Set here because the text itself may contain the word "charset", which would mislead the
    // search below.
    if (encoding.empty()) encoding = "UTF-8";
  } else if (mime.starts_with("image/")) {
    // Gives survey one img element, whose picture is filled from the bytes after parsing.
    html = "<img src=\"\">";
    source = &html;
  }
  if (encoding.empty()) {
    // No charset in the answer: the page's own, else UTF-8.
    std::string head = asciiLowercase(std::string_view(*source).substr(0, 2048));
    // If the word is there, the encoding stays empty and libxml looks for the page's own
    // declaration.
    if (head.find("charset") == std::string::npos) encoding = "UTF-8";
  }
  // libxml takes the length as an int, so larger sources are not parsed.
  if (!source->empty() && source->size() < static_cast<size_t>(INT_MAX)) {
    int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;
    page->doc.reset(htmlReadMemory(source->data(), static_cast<int>(source->size()), nullptr,
                                   encoding.empty() ? nullptr : encoding.c_str(), options));
    // If the named encoding gave no document, tries once more and lets libxml choose.
    if (!page->doc && !encoding.empty())
      page->doc.reset(htmlReadMemory(source->data(), static_cast<int>(source->size()), nullptr, nullptr, options));
  }
  if (page->doc) survey(*page, xmlDocGetRootElement(page->doc.get()), 0);
  if (mime.starts_with("image/") && !page->pictures.empty()) {
    page->pictures[0].image = Image::imageWithData(Data::fromString(text));
    // Set whether or not the bytes could be decoded.
    page->pictures[0].settled = true;
  }
  if (page->tooDeep) log("WebView: %s nests elements too deeply; the deepest are left out", url.absoluteString());
  return page;
}

}  // namespace platform::web
