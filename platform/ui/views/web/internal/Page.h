#pragma once
// A page of the web view: its document, style rules and pictures as read,
// the boxes its layout made (texts, pictures, fills) with the steps that
// place them from the top down, and how far down they are placed.
//
// Placement is incremental: the steps run only as far down as is shown, since
// each paragraph's height needs its text laid out (the dear part); below that
// the page's height is a guess (see Placement.cpp).

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/core/Color.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/Text.h"
#include "platform/text/URL.h"
#include "platform/text/Unicode.h"
#include "platform/ui/views/WebView.h"
#include "platform/ui/views/web/internal/Markup.h"
#include "platform/ui/views/web/internal/StyleSheet.h"

namespace platform::web {

// Elements nested deeper than this are not laid out (their text is dropped).
constexpr int kMaxDepth = 160;

struct DocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

struct Picture {
  std::string src;
  std::optional<URL> url;
  ImagePtr image;
  bool settled = false;
  double width = -1;  // from the attributes; -1: none
  double height = -1;
  bool deferred = false;  // a data: picture, decoded when first needed

  /// The image, a deferred one decoded first.
  const ImagePtr& load();
};

struct LinkSpan {
  size_t start = 0;
  size_t end = 0;
  size_t link = 0;
};

// A paragraph: its column is known once the page is walked, its height (and
// so where everything under it goes) once its text is laid out.
struct TextBox {
  Rect frame;
  AttributedString text;
  TextAlignment align = TextAlignment::Left;
  std::shared_ptr<TextLayout> layout;  // made when the box is placed
  double guess = -1;                   // its height guessed (guessedHeight)
  std::vector<LinkSpan> links;
};

struct PictureBox {
  Rect frame;
  size_t picture = 0;
  std::optional<size_t> link;
};

struct FillBox {
  Rect frame;
  Color color;
  bool closed = false;  // its height is known
};

// The steps that place the page's boxes from the top down, in document
// order. The page is walked once (styles, text, columns); the steps then run
// only as far down as is shown, since each paragraph's height needs its text
// laid out (the dear part). A table row runs as a whole.
enum class Step : uint8_t {
  AddMargin,  // value: a margin before what comes next (the larger one counts)
  UseMargin,  // the margin pending goes down
  Text,       // index: a text box placed, the column goes down its height
  Picture,    // index: a picture box placed
  Advance,    // value: the column goes down
  FillOpen,   // index: a fill starts here
  FillClose,  // index: a fill ends here
  RowStart,
  CellStart,  // back to the row's top
  CellEnd,
  RowEnd,  // below the row's tallest cell
  Anchor,  // index: an element a "#name" link may scroll to starts here
};

struct StepAt {
  Step step;
  uint32_t index = 0;
  double value = 0;
};

struct Placement {
  struct Row {
    double top = 0;
    double bottom = 0;
  };
  double y = 0;
  double pendingMargin = 0;
  std::vector<Row> rows;
  size_t next = 0;  // the next step
};

}  // namespace platform::web

namespace platform {

struct WebView::Page {
  using DocDeleter = web::DocDeleter;
  using Rule = web::Rule;
  using Picture = web::Picture;
  using FillBox = web::FillBox;
  using PictureBox = web::PictureBox;
  using TextBox = web::TextBox;
  using StepAt = web::StepAt;
  using Placement = web::Placement;

  std::unique_ptr<xmlDoc, DocDeleter> doc;
  URL url;
  URL base;
  std::string title;
  std::vector<Rule> rules;
  std::vector<Picture> pictures;
  std::unordered_map<const xmlNode*, size_t> pictureOf;
  bool tooDeep = false;
  // Walked at a width.
  double width = 0;
  std::optional<Color> background;
  std::vector<FillBox> fills;
  std::vector<PictureBox> pictureBoxes;
  std::vector<TextBox> texts;
  std::vector<WebViewLink> links;
  std::vector<StepAt> steps;
  // Placed: the steps run so far, and what they placed (a prefix of each list).
  Placement placed;
  size_t textsPlaced = 0;
  size_t picturesPlaced = 0;
  size_t fillsOpened = 0;
  double measured = 0;             // the heights of the texts placed
  double estimated = 0;            // their estimates
  std::optional<double> estimate;  // of the whole height
  double estimatedFrom = 0;        // how far down the page was placed when it was guessed
  // Elements with an id (and links with a name): their step, and their top once placed.
  std::unordered_map<std::string, size_t> anchors;
  std::vector<size_t> anchorSteps;
  std::vector<double> anchorTops;

  // Places boxes until everything above `bottom` is placed.
  void placeTo(double bottom);
  void placedMore();
  void advance(Placement& at, double bottom, bool place, size_t endStep = SIZE_MAX);
  void placeAll() { placeTo(std::numeric_limits<double>::infinity()); }
  // The top of the element "#name" scrolls to (placing it), if the page has one.
  std::optional<double> anchorTop(const std::string& name);
  bool allPlaced() const { return placed.next >= steps.size(); }
  // The page's height: exact once all is placed, else estimated for the rest.
  double height();

  std::optional<URL> resolve(std::string_view reference) const {
    std::string ref(trim(reference, web::kHTMLSpace));
    if (ref.empty()) return std::nullopt;
    if (auto u = URL::parse(ref, base)) return u;
    // Spaces and other characters a URL may not hold: escaped first.
    return URL::parse(addingPercentEscapes(ref), base);
  }
};

}  // namespace platform
