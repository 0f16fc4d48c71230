#include <algorithm>
#include <cmath>

#include "platform/ui/views/web/internal/Page.h"
#include "platform/ui/views/web/internal/Style.h"

namespace platform {

namespace {

using web::kDefaultFontSize;
using web::Step;
using web::TextBox;

// A paragraph's height guessed without laying it out: its characters half
// the font size wide, its lines 1.2 times the font size high.
double guessedHeight(TextBox& box) {
  if (box.guess >= 0) return box.guess;
  const double size =
      box.text.runs().empty() ? kDefaultFontSize : std::max(1.0, box.text.runs().front().attributes.font.pointSize());
  const double perLine = std::max(1.0, std::floor(box.frame.width() / (size / 2)));
  double lines = 0, characters = 0;
  for (char c : box.text.string()) {
    if (c == '\n') {
      lines += std::max(1.0, std::ceil(characters / perLine));
      characters = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++characters;
    }
  }
  lines += std::max(1.0, std::ceil(characters / perLine));
  box.guess = lines * size * 1.2;
  return box.guess;
}

}  // namespace

// Runs the steps from `at` until everything above `bottom` is placed (never
// stopping inside a table row). `place` lays the texts out and places the
// boxes; otherwise the texts' heights are guessed (scaled by how the guesses
// of the texts placed so far came out) and nothing is placed.
void WebView::Page::advance(Placement& at, double bottom, bool place, size_t endStep) {
  const double scale = estimated > 0 ? measured / estimated : 1;
  while (at.next < steps.size() && ((at.y < bottom && at.next < endStep) || !at.rows.empty())) {
    const StepAt& s = steps[at.next++];
    switch (s.step) {
      case Step::AddMargin: at.pendingMargin = std::max(at.pendingMargin, s.value); break;
      case Step::UseMargin:
        at.y += at.pendingMargin;
        at.pendingMargin = 0;
        break;
      case Step::Text: {
        TextBox& box = texts[s.index];
        if (!place) {
          at.y += guessedHeight(box) * scale;
          break;
        }
        if (!box.layout)
          box.layout = std::make_shared<TextLayout>(box.text, box.frame.width(), box.align, LineBreakMode::WordWrap);
        const double height = std::ceil(box.layout->size().height);
        box.frame.origin.y = at.y;
        box.frame.size.height = height;
        measured += height;
        estimated += guessedHeight(box);
        textsPlaced = s.index + 1;
        at.y += height;
        break;
      }
      case Step::Picture:
        if (place) {
          pictureBoxes[s.index].frame.origin.y = at.y;
          picturesPlaced = s.index + 1;
        }
        at.y += pictureBoxes[s.index].frame.height();
        break;
      case Step::Advance: at.y += s.value; break;
      case Step::FillOpen:
        if (place) {
          fills[s.index].frame.origin.y = at.y;
          fillsOpened = s.index + 1;
        }
        break;
      case Step::FillClose:
        if (place) {
          FillBox& fill = fills[s.index];
          fill.frame.size.height = std::max(0.0, at.y - fill.frame.minY());
          fill.closed = true;
        }
        break;
      case Step::RowStart: at.rows.push_back({at.y, at.y}); break;
      case Step::CellStart:
        if (!at.rows.empty()) at.y = at.rows.back().top;
        at.pendingMargin = 0;
        break;
      case Step::CellEnd:
        if (!at.rows.empty()) at.rows.back().bottom = std::max(at.rows.back().bottom, at.y);
        break;
      case Step::RowEnd:
        if (!at.rows.empty()) {
          at.y = at.rows.back().bottom + 4;
          at.rows.pop_back();
        }
        at.pendingMargin = 0;
        break;
      case Step::Anchor:
        if (place) anchorTops[s.index] = at.y + at.pendingMargin;
        break;
    }
  }
}

std::optional<double> WebView::Page::anchorTop(const std::string& name) {
  auto it = anchors.find(name);
  if (it == anchors.end()) return std::nullopt;
  if (placed.next <= anchorSteps[it->second]) {
    advance(placed, std::numeric_limits<double>::infinity(), true, anchorSteps[it->second] + 1);
    placedMore();
  }
  return anchorTops[it->second];
}

void WebView::Page::placeTo(double bottom) {
  if (allPlaced() || placed.y >= bottom) return;
  advance(placed, bottom, true);
  placedMore();
}

void WebView::Page::placedMore() {
  // Guessing walks the rest of the page: done again only every few screens
  // while scrolling down, or when the page has outgrown the guess.
  constexpr double kGuessAgainAfter = 2048;
  if (allPlaced() || !estimate || placed.y - estimatedFrom > kGuessAgainAfter ||
      placed.y + placed.pendingMargin > *estimate)
    estimate.reset();
}

double WebView::Page::height() {
  if (allPlaced()) return std::ceil(placed.y + placed.pendingMargin);
  if (!estimate) {
    Placement rest = placed;
    advance(rest, std::numeric_limits<double>::infinity(), false);
    estimate = std::ceil(rest.y + rest.pendingMargin);
    estimatedFrom = placed.y;
  }
  return *estimate;
}

}  // namespace platform
