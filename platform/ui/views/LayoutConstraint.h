#pragma once
// Layout constraints: relations between edges and sizes of views (and of a
// view controller's layout guides) that a view applies when it lays out.
//
//   auto views = LayoutConstraint::Views{{"logoBug", logo}, {"bottomLayoutGuide", controller->bottomLayoutGuide()}};
//   controller->view()->addConstraints(LayoutConstraint::constraintsWithVisualFormat(
//       "V:[logoBug]-bottomSpacing-[bottomLayoutGuide]", 0, {{"bottomSpacing", 4}}, views));
//
// The solver is a small one, for constraints that pin one edge, centre or
// size of a view to a value, to the same or another edge of its superview, of
// a sibling or of a layout guide, as screens and the map pin their controls:
// the view that owns a constraint applies it when it lays out, placing the
// item whose view does not translate its autoresizing mask (the first such
// item; the other side is read as it stands), sizes first, then edges. A
// view placed by an edge keeps its size; one placed by a size keeps its
// origin. Inequalities act only when they are broken. Priorities and chains
// that need solving together are beyond it.
//
// Visual format strings: "H:" or "V:" (horizontal when left out), "|" for
// the superview's edge, "[name]" for a view or layout guide of the
// dictionary, "[name(==50)]" (or ">=", "<=", a metric name) for its size,
// and between them "-" (8 points between views, 20 to the superview), "-n-"
// or "-metric-" (a number or a metric's name, optionally in parentheses with
// a relation), or nothing (0). A format that cannot be read yields no
// constraint and a log line.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Object.h"

namespace platform {

class View;
class ViewController;
class LayoutConstraint;
using LayoutConstraintPtr = std::shared_ptr<LayoutConstraint>;

enum class LayoutAttribute {
  NotAnAttribute = 0,
  Left = 1,
  Right = 2,
  Top = 3,
  Bottom = 4,
  Leading = 5,
  Trailing = 6,
  Width = 7,
  Height = 8,
  CenterX = 9,
  CenterY = 10,
};

enum class LayoutRelation { LessThanOrEqual = -1, Equal = 0, GreaterThanOrEqual = 1 };

/// A view controller's top or bottom layout guide: the band of its view that
/// bars cover (the status bar, a navigation bar at the top; a tab bar or
/// toolbar at the bottom), `length` points from that edge.
class LayoutGuide final : public Object {
  PLATFORM_OBJECT(LayoutGuide)

 public:
  enum class Edge { Top, Bottom };

  Edge edge() const { return edge_; }
  /// Points the band reaches in from the edge.
  double length() const { return length_; }
  /// The controller whose view the guide lies in.
  std::shared_ptr<ViewController> controller() const { return controller_.lock(); }

  /// Only view controllers make layout guides.
  class Passkey {
    Passkey() = default;
    friend class ViewController;
  };
  LayoutGuide(const Passkey&, Edge edge, std::weak_ptr<ViewController> controller);

 private:
  friend class ViewController;
  Edge edge_;
  double length_ = 0;
  std::weak_ptr<ViewController> controller_;
};

class LayoutConstraint final : public Object {
  PLATFORM_OBJECT(LayoutConstraint)

 public:
  /// Names of views and layout guides in a visual format.
  using Views = std::map<std::string, std::shared_ptr<Object>, std::less<>>;
  using Metrics = std::map<std::string, double, std::less<>>;

  /// first.attribute1 (relation) second.attribute2 × multiplier + constant; a
  /// null second item (and NotAnAttribute) relates the first to the constant.
  /// The items (views or layout guides) are held weakly.
  static LayoutConstraintPtr constraintWithItem(const std::shared_ptr<Object>& first, LayoutAttribute attribute1,
                                                LayoutRelation relation, const std::shared_ptr<Object>& second,
                                                LayoutAttribute attribute2, double multiplier, double constant);
  static std::vector<LayoutConstraintPtr> constraintsWithVisualFormat(std::string_view format, unsigned options,
                                                                      const Metrics& metrics, const Views& views);

  std::shared_ptr<Object> firstItem() const { return first_.lock(); }
  LayoutAttribute firstAttribute() const { return attribute1_; }
  LayoutRelation relation() const { return relation_; }
  std::shared_ptr<Object> secondItem() const { return second_.lock(); }
  LayoutAttribute secondAttribute() const { return attribute2_; }
  double multiplier() const { return multiplier_; }
  double constant() const { return constant_; }
  void setConstant(double constant) { constant_ = constant; }

  /// "first.attribute == second.attribute × m + c", for logs and tests.
  std::string description() const override;

  struct Passkey;
  LayoutConstraint(const Passkey&, const std::shared_ptr<Object>& first, LayoutAttribute attribute1,
                   LayoutRelation relation, const std::shared_ptr<Object>& second, LayoutAttribute attribute2,
                   double multiplier, double constant);

 private:
  std::weak_ptr<Object> first_;
  LayoutAttribute attribute1_;
  LayoutRelation relation_;
  std::weak_ptr<Object> second_;
  LayoutAttribute attribute2_;
  double multiplier_;
  double constant_;
};

}  // namespace platform
