/*
 * Turns a parsed document into a flat list of steps plus arrays of texts, pictures, fills, links
 * and anchors, all stored on the page. The walk over the elements computes each style, collects
 * inline text in one shared buffer, and turns that buffer into a text box whenever a block, table,
 * rule or picture, or the end of the document, calls for a flush. Horizontal positions and widths
 * are final here, while vertical ones stay 0 until Page::advance runs the steps in order. The
 * order in which steps are emitted is therefore the layout itself, and every opening step needs
 * its closing one.
 */
#include "platform/ui/views/web/internal/Layout.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/Unicode.h"
#include "platform/ui/views/web/internal/Markup.h"
#include "platform/ui/views/web/internal/Style.h"

namespace platform::web {

namespace {

using Page = WebView::Page;

constexpr double kListIndent = 40;

class Layouter {
 public:
  // Empties whatever an earlier layout left, so a page can be laid out again at another width. The
  // counters and the placement are positions in the arrays cleared here, so they have to go back
  // to zero together with them.
  Layouter(Page& page, double width) : page_(page) {
    page_.width = width;
    page_.background.reset();
    page_.fills.clear();
    page_.pictureBoxes.clear();
    page_.texts.clear();
    page_.links.clear();
    page_.steps.clear();
    page_.placed = Placement();
    page_.textsPlaced = page_.picturesPlaced = page_.fillsOpened = 0;
    page_.measured = page_.estimated = 0;
    page_.estimate.reset();
    page_.anchors.clear();
    page_.anchorSteps.clear();
    page_.anchorTops.clear();
  }

  void run() {
    // A page without a document or root element ends up with no steps at all.
    xmlNode* root = page_.doc ? xmlDocGetRootElement(page_.doc.get()) : nullptr;
    Style style;
    // Fills the text attributes from the default fields before the root element takes this style
    // as its parent.
    style.settle();
    if (root) element(root, style, 0, page_.width, 0);
    // Inline text outside any block is still in the buffer at this point and would be lost without
    // this.
    flush();
  }

 private:
  // A run of equal attributes in the buffer. Only its first byte is stored, since it ends where
  // the next piece starts, or at the end of the paragraph.
  struct Piece {
    size_t start;
    TextAttributes attributes;
  };

  // The index points into the array that belongs to the step (texts, fills, picture boxes or
  // anchor tops), while the value carries the distance for AddMargin and Advance.
  void emit(Step step, size_t index = 0, double value = 0) {
    page_.steps.push_back({step, static_cast<uint32_t>(index), value});
  }
  // Margins collapse: Page::advance keeps the largest pending one until a UseMargin step spends
  // it. A bottom margin of 16 followed by a top margin of 21 gives a gap of 21, not 37.
  void addMargin(double m) { emit(Step::AddMargin, 0, m); }
  void useMargin() { emit(Step::UseMargin); }
  // A fill over the column from here to where `closeFill` is called.
  size_t openFill(double left, double width, const Color& color) {
    // Top and height are 0 until the FillOpen and FillClose steps are run. Callers hold an index
    // rather than a reference, because nested fills grow the vector.
    page_.fills.push_back({Rect(left, 0, width, 0), color});
    emit(Step::FillOpen, page_.fills.size() - 1);
    return page_.fills.size() - 1;
  }
  void closeFill(size_t fill) { emit(Step::FillClose, fill); }
  // Where "#name" links to the element go (the first of a name counts).
  void anchor(const xmlNode* node, const std::string& tag) {
    // Reads the id from the end of the chain, so the element must already have been pushed there.
    std::string id = chain_.back().id;
    if (id.empty() && tag == "a") id = attribute(node, "name").value_or("");
    if (id.empty() || page_.anchors.count(id)) return;
    // The name leads to a slot shared by anchorSteps and anchorTops. The slot remembers the number
    // of its step, so Page::anchorTop can place the page just far enough to know the position.
    page_.anchors[id] = page_.anchorSteps.size();
    emit(Step::Anchor, page_.anchorSteps.size());
    page_.anchorSteps.push_back(page_.steps.size() - 1);
    page_.anchorTops.push_back(0);
  }

  void append(std::string_view text, const Style& style) {
    if (text.empty()) return;
    // Text with the same attributes as the last piece extends it, so plain text split over several
    // nodes stays one run.
    if (pieces_.empty() || !(pieces_.back().attributes == style.attributes))
      pieces_.push_back({buffer_.size(), style.attributes});
    buffer_ += text;
    // Inside a link the same text is also gathered for the link's own text, which outlives the
    // flushes that empty the buffer.
    if (link_) linkText_ += text;
  }

  void appendText(std::string_view text, const Style& style) {
    // Preformatted text keeps its spaces and newlines.
    if (style.pre) {
      append(text, style);
      atLineStart_ = !text.empty() && text.back() == '\n';
      return;
    }
    // Runs of white space become one space, and none is kept at the start of a line. The two flags
    // live on between calls, so "a " in one element and " b" in the next still give "a b".
    std::string collapsed;
    for (char c : text) {
      if (isSpace(c)) {
        if (!atLineStart_ && !lastSpace_) collapsed += ' ';
        lastSpace_ = true;
      } else {
        collapsed += c;
        lastSpace_ = false;
        atLineStart_ = false;
      }
    }
    append(collapsed, style);
  }

  void lineBreak(const Style& style) {
    append("\n", style);
    lastSpace_ = true;
    atLineStart_ = true;
  }

  void flush() {
    // Spaces at the end of the paragraph go.
    size_t end = buffer_.size();
    while (end > 0 && buffer_[end - 1] == ' ') --end;
    // A paragraph of nothing but spaces makes no box and spends no margin, so the margins around
    // an empty block collapse into one.
    if (end > 0) {
      AttributedString text;
      for (size_t i = 0; i < pieces_.size(); ++i) {
        size_t from = pieces_[i].start;
        size_t to = i + 1 < pieces_.size() ? pieces_[i + 1].start : end;
        // Pieces may reach into the trimmed spaces, or lie wholly within them, so each is cut at
        // the end and empty ones are dropped.
        to = std::min(to, end);
        if (to > from) text.append(std::string_view(buffer_).substr(from, to - from), pieces_[i].attributes);
      }
      useMargin();
      TextBox box;
      // Uses the column as it is now, which is why callers flush before they change it.
      box.frame = Rect(left_, 0, std::max(1.0, width_), 0);
      box.text = std::move(text);
      box.align = align_;
      for (LinkSpan span : spans_) {
        // Link spans are byte offsets into the same buffer and get the same cut as the pieces.
        span.end = std::min(span.end, end);
        if (span.end > span.start) box.links.push_back(span);
      }
      page_.texts.push_back(std::move(box));
      emit(Step::Text, page_.texts.size() - 1);
    }
    buffer_.clear();
    pieces_.clear();
    spans_.clear();
    lastSpace_ = true;
    atLineStart_ = true;
  }

  // Starts a new paragraph in the column.
  void column(double left, double width, TextAlignment align) {
    // Sets where the following flushes put their text. Text gathered for the previous column must
    // have been flushed by then, or it would land in this one.
    left_ = left;
    width_ = width;
    align_ = align;
  }

  ElementInfo info(const xmlNode* node, const std::string& tag) {
    ElementInfo e;
    e.tag = tag;
    e.id = attribute(node, "id").value_or("");
    if (auto cls = attribute(node, "class")) e.classes = splitList(*cls, ' ');
    return e;
  }

  void children(const xmlNode* node, const Style& style, double left, double width, int depth) {
    for (const xmlNode* child = node->children; child; child = child->next) {
      // Comments and other kinds of nodes are passed over.
      if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
        if (child->content) appendText(reinterpret_cast<const char*>(child->content), style);
      } else if (child->type == XML_ELEMENT_NODE) {
        element(child, style, left, width, depth + 1);
      }
    }
  }

  void element(const xmlNode* node, const Style& parent, double left, double width, int depth) {
    // Bounds the recursion on deeply nested markup. The page is flagged and the subtree left out,
    // before anything is pushed on the chain.
    if (depth > kMaxDepth) {
      page_.tooDeep = true;
      return;
    }
    std::string tag = asciiLowercase(name(node));
    if (isSkipped(tag)) return;
    // The chain runs from the root to this element, which must be on it before computeStyle
    // matches the rules against it. The pop at the end keeps it balanced.
    chain_.push_back(info(node, tag));
    Style style = computeStyle(node, tag, parent, page_.rules, chain_, width_);
    // A block's or table's top is below its margin.
    if (!isBlock(tag) && tag != "table") anchor(node, tag);

    if (tag == "br") {
      lineBreak(style);
    } else if (tag == "img") {
      picture(node, style);
    } else if (tag == "hr") {
      flush();
      addMargin(8);
      // Spent before the fill opens, so that the line starts below its margin. The Advance of 1
      // between opening and closing gives it its height.
      useMargin();
      size_t fill = openFill(left, width, rgb8(190, 190, 190));
      emit(Step::Advance, 0, 1);
      closeFill(fill);
      addMargin(8);
    } else if (tag == "table") {
      table(node, style, left, width, depth);
    } else if (isBlock(tag)) {
      block(node, tag, style, left, width, depth);
    } else if (tag == "a" && attribute(node, "href")) {
      linkElement(node, style, left, width, depth);
    } else {
      children(node, style, left, width, depth);
    }
    chain_.pop_back();
  }

  void block(const xmlNode* node, const std::string& tag, const Style& style, double left, double width, int depth) {
    // Ends the paragraph the parent had begun, while the parent's column is still set.
    flush();
    // The body's background wins over that of html: html is visited first and fills an empty
    // place, then body overwrites it.
    if (tag == "body" && style.background) page_.background = style.background;
    if (tag == "html" && style.background && !page_.background) page_.background = style.background;
    addMargin(style.margin[0]);
    anchor(node, tag);
    // Margins are indexed top, right, bottom, left.
    double innerLeft = left + style.margin[3];
    double innerWidth = std::max(1.0, width - style.margin[1] - style.margin[3]);
    if (tag == "ul" || tag == "ol") {
      // With a left edge of 8 and a width of 300, a list without side margins puts its items at 48
      // with a width of 260.
      innerLeft += kListIndent;
      innerWidth = std::max(1.0, innerWidth - kListIndent);
      lists_.push_back({tag == "ol", 0});
    }
    const bool filled = style.background && tag != "body" && tag != "html";
    std::optional<size_t> fill;
    if (filled) {
      // Spends the top margin first, so the fill starts below it. At the other end the fill closes
      // while the last child's bottom margin is still pending, which leaves that margin outside
      // the fill.
      useMargin();
      fill = openFill(innerLeft, innerWidth, *style.background);
    }
    column(innerLeft, innerWidth, style.align);
    if (tag == "li") {
      std::string marker = "\u2022 ";
      // Counts in the innermost list, starting from 1. An item outside any list gets the bullet.
      if (!lists_.empty() && lists_.back().ordered) marker = std::to_string(++lists_.back().count) + ". ";
      appendText(marker, style);
      // The marker already ends in a space, so white space at the start of the item is dropped as
      // at a line start.
      atLineStart_ = true;
      lastSpace_ = true;
    }
    children(node, style, innerLeft, innerWidth, depth);
    flush();
    if (tag == "ul" || tag == "ol") lists_.pop_back();
    if (fill) closeFill(*fill);
    addMargin(style.margin[2]);
    // Gives the parent its column back for the text that follows the block.
    column(left, width, style.align);
  }

  void linkElement(const xmlNode* node, const Style& style, double left, double width, int depth) {
    std::string href = attribute(node, "href").value_or("");
    auto url = page_.resolve(href);
    // Kept as an index because links nested in the content may grow the vector.
    size_t index = page_.links.size();
    // An address that can't be resolved is kept as written, with the white space around it
    // trimmed.
    page_.links.push_back({href, url ? url->absoluteString() : std::string(trim(href, kHTMLSpace)), ""});
    auto outer = link_;
    std::string outerText = std::move(linkText_);
    // A string that was moved from has no defined content, so it is emptied explicitly.
    linkText_.clear();
    link_ = index;
    size_t start = buffer_.size();
    children(node, style, left, width, depth);
    // A block inside the link may have flushed the paragraph: the span starts anew.
    if (start > buffer_.size()) start = 0;
    if (buffer_.size() > start) spans_.push_back({start, buffer_.size(), index});
    page_.links[index].text = collapse(linkText_);
    link_ = outer;
    // The link around this one gets its state back, with this link's text added to its own.
    linkText_ = outerText + linkText_;
  }

  void picture(const xmlNode* node, const Style& style) {
    auto it = page_.pictureOf.find(node);
    if (it == page_.pictureOf.end()) return;
    Picture& p = page_.pictures[it->second];
    // A negative size means that it wasn't given. Only then is the picture loaded here, so a data:
    // picture with both sizes known isn't decoded for layout.
    double w = p.width, h = p.height;
    // Its size: from the attributes, else the picture's own.
    if (w < 0 || h < 0) p.load();
    if (p.image) {
      Size natural = p.image->size();
      if (w < 0 && h < 0) {
        w = natural.width;
        h = natural.height;
      } else if (w < 0) {
        // Keeps the proportions: a 200 by 100 picture with a given height of 50 becomes 100 wide.
        w = natural.height > 0 ? h * natural.width / natural.height : 0;
      } else if (h < 0) {
        h = natural.width > 0 ? w * natural.height / natural.width : 0;
      }
    } else {
      // Without an image an incomplete size is no use and the picture takes no room. With both
      // sizes given, its box is reserved all the same.
      if (w < 0 || h < 0) w = h = 0;
    }
    if (w <= 0 || h <= 0) return;
    if (w > width_) {
      // The height is scaled first, since it needs the old width: 600 by 300 in a column of 300
      // becomes 300 by 150.
      h = h * width_ / w;
      w = width_;
    }
    // A picture stands on a line of its own, so the text before it becomes a finished paragraph.
    flush();
    useMargin();
    double x = left_;
    if (style.align == TextAlignment::Center) x += (width_ - w) / 2;
    if (style.align == TextAlignment::Right) x += width_ - w;
    page_.pictureBoxes.push_back({Rect(x, 0, w, h), it->second, link_});
    emit(Step::Picture, page_.pictureBoxes.size() - 1);
  }

  void table(const xmlNode* node, const Style& style, double left, double width, int depth) {
    flush();
    addMargin(style.margin[0]);
    anchor(node, "table");
    // Rows are taken in document order, either directly from the table or from one of its
    // sections.
    std::vector<const xmlNode*> rows;
    for (const xmlNode* child = node->children; child; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) continue;
      std::string tag = asciiLowercase(name(child));
      if (tag == "tr") rows.push_back(child);
      if (tag == "thead" || tag == "tbody" || tag == "tfoot")
        for (const xmlNode* row = child->children; row; row = row->next)
          if (row->type == XML_ELEMENT_NODE && asciiLowercase(name(row)) == "tr") rows.push_back(row);
    }
    for (const xmlNode* row : rows) {
      std::vector<const xmlNode*> cells;
      for (const xmlNode* cell = row->children; cell; cell = cell->next) {
        if (cell->type != XML_ELEMENT_NODE) continue;
        std::string tag = asciiLowercase(name(cell));
        if (tag == "td" || tag == "th") cells.push_back(cell);
      }
      if (cells.empty()) continue;
      chain_.push_back(info(row, "tr"));
      Style rowStyle = computeStyle(row, "tr", style, page_.rules, chain_, width_);
      // Must come before RowStart, which records the top that every cell in the row goes back to.
      useMargin();
      emit(Step::RowStart);
      // Each row shares the width equally among its own cells, with 2 kept free on either side. In
      // a table 300 wide, the second of three cells has its text at 102 from the left, 96 wide.
      const double cellWidth = width / static_cast<double>(cells.size());
      std::optional<size_t> rowFill;
      if (rowStyle.background) rowFill = openFill(left, width, *rowStyle.background);
      for (size_t i = 0; i < cells.size(); ++i) {
        std::string tag = asciiLowercase(name(cells[i]));
        chain_.push_back(info(cells[i], tag));
        Style cellStyle = computeStyle(cells[i], tag, rowStyle, page_.rules, chain_, width_);
        emit(Step::CellStart);
        const double cellLeft = left + cellWidth * static_cast<double>(i) + 2;
        const double innerWidth = std::max(1.0, cellWidth - 4);
        column(cellLeft, innerWidth, cellStyle.align);
        std::optional<size_t> cellFill;
        if (cellStyle.background) cellFill = openFill(cellLeft - 2, cellWidth, *cellStyle.background);
        // Two levels are added for the row and the cell, which don't pass through element().
        children(cells[i], cellStyle, cellLeft, innerWidth, depth + 2);
        // The cell's last paragraph has to be out before CellEnd, where the row's lowest bottom is
        // taken.
        flush();
        if (cellFill) closeFill(*cellFill);
        emit(Step::CellEnd);
        chain_.pop_back();
      }
      chain_.pop_back();
      emit(Step::RowEnd);
      // Closed after RowEnd, so the fill reaches the bottom of the tallest cell plus the gap below
      // the row.
      if (rowFill) closeFill(*rowFill);
    }
    column(left, width, style.align);
    addMargin(style.margin[2]);
  }

  struct ListState {
    bool ordered = false;
    int count = 0;
  };

  Page& page_;
  // The current column, used by flush and picture and changed only through column().
  double left_ = 0;
  double width_ = 1;
  TextAlignment align_ = TextAlignment::Left;
  std::string buffer_;
  std::vector<Piece> pieces_;
  std::vector<LinkSpan> spans_;
  // Both start out true, so white space before the first word of a paragraph is dropped.
  bool lastSpace_ = true;
  bool atLineStart_ = true;
  // The innermost open link. Pictures take it along too, so they can be linked.
  std::optional<size_t> link_;
  std::string linkText_;
  std::vector<ElementInfo> chain_;
  std::vector<ListState> lists_;
};

}  // namespace

void layOut(WebView::Page& page, double width) { Layouter(page, width).run(); }

}  // namespace platform::web
