/*
 * Builds layout constraints, singly or from a visual format string, and applies them to views. The
 * format parser walks the string once, holding the last item and the spacing after it until the
 * next item or bar turns them into a constraint. When an owner view lays out, applyConstraints
 * goes through its list, sizes before edges, and every constraint moves or resizes at most one
 * view, reading frames as they stand. Nothing is solved jointly, so a later constraint can undo an
 * earlier one. Rectangles are compared in the owner's coordinates and converted to the superview's
 * just before a frame is set.
 */
#include "platform/ui/views/LayoutConstraint.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/ui/views/View.h"
#include "platform/ui/views/ViewController.h"
#include "platform/ui/views/internal/ViewInternal.h"

namespace platform {

// Defined here and not in the header, so code elsewhere cannot make one and has to go through
// constraintWithItem, although the constructor is public for make_shared.
struct LayoutConstraint::Passkey {};

ClassInfo& LayoutGuide::staticClassInfo() {
  static ClassInfo info("LayoutGuide", &Object::staticClassInfo());
  return info;
}

ClassInfo& LayoutConstraint::staticClassInfo() {
  static ClassInfo info("LayoutConstraint", &Object::staticClassInfo());
  return info;
}

LayoutGuide::LayoutGuide(const Passkey&, Edge edge, std::weak_ptr<ViewController> controller)
    : edge_(edge), controller_(std::move(controller)) {}

LayoutConstraint::LayoutConstraint(const Passkey&, const std::shared_ptr<Object>& first, LayoutAttribute attribute1,
                                   LayoutRelation relation, const std::shared_ptr<Object>& second,
                                   LayoutAttribute attribute2, double multiplier, double constant)
    : first_(first),
      attribute1_(attribute1),
      relation_(relation),
      second_(second),
      attribute2_(attribute2),
      multiplier_(multiplier),
      constant_(constant) {}

LayoutConstraintPtr LayoutConstraint::constraintWithItem(const std::shared_ptr<Object>& first,
                                                         LayoutAttribute attribute1, LayoutRelation relation,
                                                         const std::shared_ptr<Object>& second,
                                                         LayoutAttribute attribute2, double multiplier,
                                                         double constant) {
  // A null second item passes whatever attribute2 is, since the relation is then to the constant
  // alone. A second item without an attribute is refused, as there would be no value to read from
  // it.
  if (!first || attribute1 == LayoutAttribute::NotAnAttribute || !std::isfinite(multiplier) ||
      !std::isfinite(constant) || (second && attribute2 == LayoutAttribute::NotAnAttribute)) {
    log("*** LayoutConstraint: refused a constraint without a first item and attribute, or with values that are "
        "not finite");
    return nullptr;
  }
  return std::make_shared<LayoutConstraint>(Passkey{}, first, attribute1, relation, second, attribute2, multiplier,
                                            constant);
}

namespace {

const char* attributeName(LayoutAttribute a) {
  switch (a) {
    case LayoutAttribute::Left: return "left";
    case LayoutAttribute::Right: return "right";
    case LayoutAttribute::Top: return "top";
    case LayoutAttribute::Bottom: return "bottom";
    case LayoutAttribute::Leading: return "leading";
    case LayoutAttribute::Trailing: return "trailing";
    case LayoutAttribute::Width: return "width";
    case LayoutAttribute::Height: return "height";
    case LayoutAttribute::CenterX: return "centerX";
    case LayoutAttribute::CenterY: return "centerY";
    default: return "none";
  }
}

// Both guides share one class name, so they are told apart by their edge. An item that has been
// destroyed since shows as "nil", because the constraint holds it weakly.
std::string itemName(const std::shared_ptr<Object>& item) {
  if (!item) return "nil";
  if (auto guide = std::dynamic_pointer_cast<LayoutGuide>(item))
    return guide->edge() == LayoutGuide::Edge::Top ? "topLayoutGuide" : "bottomLayoutGuide";
  return item->className();
}

}  // namespace

std::string LayoutConstraint::description() const {
  const char* rel = relation_ == LayoutRelation::Equal             ? "=="
                    : relation_ == LayoutRelation::LessThanOrEqual ? "<="
                                                                   : ">=";
  auto second = secondItem();
  // Without a second item the multiplier has nothing to act on, so it is left out, as in
  // "View.width == 50".
  if (!second) return format("%@.%s %s %g", itemName(firstItem()), attributeName(attribute1_), rel, constant_);
  return format("%@.%s %s %@.%s * %g + %g", itemName(firstItem()), attributeName(attribute1_), rel, itemName(second),
                attributeName(attribute2_), multiplier_, constant_);
}

// --- Visual format -----------------------------------------------------------

namespace {

constexpr double kStandardSpacing = 8;
constexpr double kStandardSuperviewSpacing = 20;

struct Predicate {
  LayoutRelation relation = LayoutRelation::Equal;
  double value = 0;
};

// A cursor over the format string. It skips no spaces, so a blank between parts stops the parse.
// It keeps a view of the text and a reference to the metrics, so both must outlive it.
class FormatReader {
 public:
  FormatReader(std::string_view text, const LayoutConstraint::Metrics& metrics) : s_(text), metrics_(metrics) {}

  bool atEnd() const { return i_ >= s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  bool take(std::string_view word) {
    // The cursor moves just past characters that matched, so i_ stays at or below the size and
    // substr cannot throw; at the end it gives an empty string, which matches no word.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  std::optional<std::string> name() {
    size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
    if (i_ == start) return std::nullopt;
    return std::string(s_.substr(start, i_ - start));
  }

  // A number or a metric's name.
  std::optional<double> constant() {
    // The first character decides: a digit, a point or a minus starts a number, so a metric whose
    // name begins with a digit cannot be reached. Reading "20-[b]" stops after 20 and leaves the
    // closing dash for the caller.
    if (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' || s_[i_] == '-')) {
      double v = 0;
      auto [end, ec] = std::from_chars(s_.data() + i_, s_.data() + s_.size(), v);
      if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
      i_ = static_cast<size_t>(end - s_.data());
      return v;
    }
    size_t start = i_;
    auto n = name();
    if (!n) return std::nullopt;
    auto it = metrics_.find(*n);
    if (it == metrics_.end() || !std::isfinite(it->second)) {
      // An unknown metric puts the cursor back before its name, so a failed read uses up nothing.
      i_ = start;
      return std::nullopt;
    }
    return it->second;
  }

  // Without a relation sign the predicate means equality, so "50" reads the same as "==50".
  std::optional<Predicate> predicate() {
    Predicate p;
    if (take("=="))
      p.relation = LayoutRelation::Equal;
    else if (take(">="))
      p.relation = LayoutRelation::GreaterThanOrEqual;
    else if (take("<="))
      p.relation = LayoutRelation::LessThanOrEqual;
    auto v = constant();
    if (!v) return std::nullopt;
    p.value = *v;
    if (take('@')) {  // a priority: read and left aside
      if (!constant()) return std::nullopt;
    }
    return p;
  }

  // "(pred, pred)"
  std::optional<std::vector<Predicate>> predicateList() {
    // The predicates come back in the order written: "(>=40,<=80)" gives two, at least 40 and at
    // most 80. An empty pair of parentheses fails, because a predicate is expected right after the
    // opening one.
    std::vector<Predicate> list;
    if (!take('(')) return std::nullopt;
    do {
      auto p = predicate();
      if (!p) return std::nullopt;
      list.push_back(*p);
    } while (take(','));
    if (!take(')')) return std::nullopt;
    return list;
  }

  std::string rest() const { return std::string(s_.substr(i_)); }

 private:
  std::string_view s_;
  size_t i_ = 0;
  const LayoutConstraint::Metrics& metrics_;
};

}  // namespace

// The unnamed options argument has no effect here. Any failure goes through fail, which returns an
// empty list, so constraints gathered before the bad part are dropped as well.
std::vector<LayoutConstraintPtr> LayoutConstraint::constraintsWithVisualFormat(std::string_view format, unsigned,
                                                                               const Metrics& metrics,
                                                                               const Views& views) {
  std::vector<LayoutConstraintPtr> out;
  FormatReader r(format, metrics);
  bool vertical = false;
  if (r.take("V:"))
    vertical = true;
  else
    r.take("H:");
  const LayoutAttribute lead = vertical ? LayoutAttribute::Top : LayoutAttribute::Left;
  const LayoutAttribute trail = vertical ? LayoutAttribute::Bottom : LayoutAttribute::Right;
  const LayoutAttribute size = vertical ? LayoutAttribute::Height : LayoutAttribute::Width;

  auto fail = [&](const std::string& why) {
    log("*** LayoutConstraint: cannot read the visual format \"%@\": %@", std::string(format), why);
    return std::vector<LayoutConstraintPtr>{};
  };
  auto add = [&](const std::shared_ptr<Object>& a, LayoutAttribute aa, LayoutRelation rel,
                 const std::shared_ptr<Object>& b, LayoutAttribute ba, double c) {
    if (auto constraint = constraintWithItem(a, aa, rel, b, ba, 1, c)) out.push_back(constraint);
  };
  // The superview that "|" stands for: that of the view next to the bar.
  auto superviewOf = [](const std::shared_ptr<Object>& item) -> std::shared_ptr<Object> {
    if (auto v = std::dynamic_pointer_cast<View>(item)) return v->superview();
    return nullptr;
  };
  // A connection: "-", "-x-", "-(pred)-" or nothing; answers the predicate.
  // A bare "-" is the standard spacing: 20 next to a bar, 8 between views.
  auto connection = [&](bool fromBar) -> std::optional<Predicate> {
    if (!r.take('-')) return Predicate{LayoutRelation::Equal, 0};
    // A dash directly before a bar or a view is the bare form; otherwise a value and a closing
    // dash must follow. For "|-[a]" fromBar is true and gives 20, for "[a]-[b]" it is 8, and for
    // "[a]-|" the bar ahead gives 20 again.
    if (r.peek('|') || r.peek('[')) {
      bool bar = fromBar || r.peek('|');
      return Predicate{LayoutRelation::Equal, bar ? kStandardSuperviewSpacing : kStandardSpacing};
    }
    std::optional<Predicate> p;
    if (r.peek('(')) {
      auto list = r.predicateList();
      if (!list || list->empty()) return std::nullopt;
      // A spacing uses the first predicate of its list; further ones are read but make no
      // constraint.
      p = list->front();
    } else {
      auto v = r.constant();
      if (!v) return std::nullopt;
      p = Predicate{LayoutRelation::Equal, *v};
    }
    if (!r.take('-')) return std::nullopt;
    return p;
  };

  bool leadingBar = r.take('|');
  std::optional<Predicate> pendingSpace;
  if (leadingBar) {
    // The spacing after the bar is read now but used in the loop, since the superview is known
    // only once the first view has been looked up.
    pendingSpace = connection(true);
    if (!pendingSpace) return fail("a bad spacing after '|'");
  }
  std::shared_ptr<Object> previous;
  bool any = false;
  while (r.take('[')) {
    auto n = r.name();
    if (!n) return fail("a view without a name");
    auto it = views.find(*n);
    if (it == views.end() || !it->second) return fail("no view named " + *n);
    std::shared_ptr<Object> item = it->second;
    if (r.peek('(')) {
      auto list = r.predicateList();
      if (!list) return fail("a bad size of " + *n);
      // Each predicate of the size becomes its own constraint with no second item, so
      // "[a(>=40,<=80)]" adds two.
      for (const auto& p : *list) add(item, size, p.relation, nullptr, LayoutAttribute::NotAnAttribute, p.value);
    }
    if (!r.take(']')) return fail("no ']' after " + *n);
    if (previous) {
      // previous.trail + space == item.lead
      add(item, lead, pendingSpace->relation, previous, trail, pendingSpace->value);
    } else if (leadingBar) {
      // Layout guides have no superview here, so a guide directly beside a bar makes the format
      // fail.
      auto sup = superviewOf(item);
      if (!sup) return fail(*n + " has no superview for '|'");
      add(item, lead, pendingSpace->relation, sup, lead, pendingSpace->value);
    }
    previous = item;
    any = true;
    // Read before the loop knows what comes next: the following view or the closing bar takes it
    // up. Nothing between two views gives 0, so they touch.
    pendingSpace = connection(false);
    if (!pendingSpace) return fail("a bad spacing after " + *n);
  }
  if (!any) return fail("no view");
  if (r.take('|')) {
    // The superview is written as the first item, so the spacing stays positive: "[a]-|" becomes
    // superview.right == a.right + 20. applyConstraint then solves for the second item to place
    // the view.
    auto sup = superviewOf(previous);
    if (!sup) return fail("the last view has no superview for '|'");
    // superview.trail == previous.trail + space
    LayoutRelation rel = pendingSpace->relation == LayoutRelation::GreaterThanOrEqual
                             ? LayoutRelation::GreaterThanOrEqual
                         : pendingSpace->relation == LayoutRelation::LessThanOrEqual ? LayoutRelation::LessThanOrEqual
                                                                                     : LayoutRelation::Equal;
    add(sup, trail, rel, previous, trail, pendingSpace->value);
  }
  // Text left over here, such as a space or a stray character, rejects the whole format.
  if (!r.atEnd()) return fail("unexpected \"" + r.rest() + "\"");
  return out;
}

// --- The solver ----------------------------------------------------------------

namespace {

// Leading and trailing are read as left and right, whatever the direction of the text.
double valueOf(const Rect& r, LayoutAttribute a) {
  switch (a) {
    case LayoutAttribute::Left:
    case LayoutAttribute::Leading: return r.minX();
    case LayoutAttribute::Right:
    case LayoutAttribute::Trailing: return r.maxX();
    case LayoutAttribute::Top: return r.minY();
    case LayoutAttribute::Bottom: return r.maxY();
    case LayoutAttribute::Width: return r.width();
    case LayoutAttribute::Height: return r.height();
    case LayoutAttribute::CenterX: return r.midX();
    case LayoutAttribute::CenterY: return r.midY();
    default: return 0;
  }
}

Rect withValue(Rect r, LayoutAttribute a, double v) {
  // Standardized first, so that the sums below work with a width and height that are not negative.
  // An edge or centre moves the rectangle and keeps its size: right 300 with width 50 puts x at
  // 250. A size keeps the origin and is held at 0 or more.
  r = r.standardized();
  switch (a) {
    case LayoutAttribute::Left:
    case LayoutAttribute::Leading: r.origin.x = v; break;
    case LayoutAttribute::Right:
    case LayoutAttribute::Trailing: r.origin.x = v - r.size.width; break;
    case LayoutAttribute::Top: r.origin.y = v; break;
    case LayoutAttribute::Bottom: r.origin.y = v - r.size.height; break;
    case LayoutAttribute::Width: r.size.width = std::max(0.0, v); break;
    case LayoutAttribute::Height: r.size.height = std::max(0.0, v); break;
    case LayoutAttribute::CenterX: r.origin.x = v - r.size.width / 2; break;
    case LayoutAttribute::CenterY: r.origin.y = v - r.size.height / 2; break;
    default: break;
  }
  return r;
}

bool isSize(LayoutAttribute a) { return a == LayoutAttribute::Width || a == LayoutAttribute::Height; }

// The item's rectangle in the owner's coordinates.
std::optional<Rect> rectOf(const std::shared_ptr<Object>& item, View& owner) {
  if (auto v = std::dynamic_pointer_cast<View>(item)) {
    // The owner gives its bounds, not its frame, because the other rectangles are expressed in its
    // own coordinate space.
    if (v.get() == &owner) return owner.bounds();
    return v->convertRectToView(v->bounds(), &owner);
  }
  if (auto g = std::dynamic_pointer_cast<LayoutGuide>(item)) {
    auto controller = g->controller();
    // A guide has no place until its controller's view is loaded; the constraint is then passed
    // over for this layout.
    if (!controller || !controller->isViewLoaded()) return std::nullopt;
    const auto& view = controller->view();
    Rect b = view->bounds();
    // The band lies inside the view: with a height of 480 and a length of 49 the bottom guide runs
    // from 431 to 480, so its top is the edge that controls are pinned to.
    Rect band = g->edge() == LayoutGuide::Edge::Top ? Rect(b.minX(), b.minY(), b.width(), g->length())
                                                    : Rect(b.minX(), b.maxY() - g->length(), b.width(), g->length());
    return view.get() == &owner ? band : view->convertRectToView(band, &owner);
  }
  return std::nullopt;
}

// A view that constraints may place (it does not translate its mask).
std::shared_ptr<View> placeable(const std::shared_ptr<Object>& item, View& owner) {
  auto v = std::dynamic_pointer_cast<View>(item);
  // The owner itself is not moved by its own constraints, and a view without a superview has no
  // coordinate space to set a frame in.
  if (!v || v.get() == &owner || v->translatesAutoresizingMaskIntoConstraints() || !v->superview()) return nullptr;
  return v;
}

void applyConstraint(const LayoutConstraint& c, View& owner) {
  auto first = c.firstItem();
  auto second = c.secondItem();
  if (!first) return;
  std::shared_ptr<View> target = placeable(first, owner);
  bool targetIsFirst = true;
  // The first item is preferred; the second is placed when the first cannot be, as with a
  // superview or a guide on the left side of the relation.
  if (!target && second) {
    target = placeable(second, owner);
    targetIsFirst = false;
  }
  if (!target) return;
  std::optional<Rect> r1 = rectOf(first, owner);
  // The empty rectangle merely lets the check below pass when there is no second item; its values
  // are not read.
  std::optional<Rect> r2 = second ? rectOf(second, owner) : std::optional<Rect>(Rect());
  if (!r1 || !r2) return;
  const double m = c.multiplier();
  const double other = second ? valueOf(*r2, c.secondAttribute()) : 0;
  double wanted;
  LayoutAttribute attribute;
  Rect current;
  LayoutRelation relation = c.relation();
  if (targetIsFirst) {
    wanted = m * other + c.constant();
    attribute = c.firstAttribute();
    current = *r1;
  } else {
    // With a multiplier of 0 the second item has no influence on the first, so there is nothing to
    // solve for.
    if (m == 0) return;
    // Solves first = m * second + c for the second item. For superview.right == a.right + 20 in an
    // owner 320 wide, wanted is (320 - 20) / 1 = 300. A negative multiplier needs no turn of the
    // relation below, since dividing by it turns the sign a second time.
    wanted = (valueOf(*r1, c.firstAttribute()) - c.constant()) / m;
    attribute = c.secondAttribute();
    current = *r2;
    // Solving for the second item turns the relation round (for a positive multiplier).
    if (m > 0 && relation != LayoutRelation::Equal)
      relation = relation == LayoutRelation::GreaterThanOrEqual ? LayoutRelation::LessThanOrEqual
                                                                : LayoutRelation::GreaterThanOrEqual;
  }
  const double now = valueOf(current, attribute);
  // An inequality that already holds leaves the view alone; a broken one is then treated like an
  // equality and moves the view exactly to the limit.
  if (relation == LayoutRelation::GreaterThanOrEqual && now >= wanted) return;
  if (relation == LayoutRelation::LessThanOrEqual && now <= wanted) return;
  if (!std::isfinite(wanted) || now == wanted) return;
  Rect placed = withValue(current, attribute, wanted);
  // placed is in the owner's coordinates, but a frame belongs to the superview's, which differ
  // when the view sits deeper in the tree.
  auto superview = target->superview();
  target->setFrame(superview->convertRectFromView(placed, &owner));
}

}  // namespace

void views_internal::applyConstraints(View& owner) {
  // Sizes go first because a right edge or a centre is turned into an origin with the current
  // width. Setting right to 300 and then widening from 50 to 80 would leave the right edge at 330.
  auto constraints = owner.constraints();
  for (const auto& c : constraints)
    if (isSize(c->firstAttribute())) applyConstraint(*c, owner);
  // Edges twice, so that an edge pinned to a view placed later settles.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& c : constraints)
      if (!isSize(c->firstAttribute())) applyConstraint(*c, owner);
}

}  // namespace platform
