/*
 * Checks that appearance events reach observers in the order they were added, and that an
 * exception from one does not keep the event from the next. Both observers write to one trace, so
 * its lines show the order of the calls. Registration goes through static calls, so the test
 * removes what it added.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "platform/ui/ViewControllerAppearance.h"

using platform::ViewControllerAppearance;
using platform::ViewControllerIdentity;

namespace {

class Screen : public ViewControllerIdentity {
 public:
  std::optional<std::string> viewControllerTitle() const override { return "Kart"; }
  std::string viewControllerClassName() const override { return "MapScreen"; }
};

class Observer : public platform::ViewControllerAppearanceObserver {
 public:
  Observer(std::string name, std::vector<std::string>& trace, bool raises = false)
      : name_(std::move(name)), trace_(trace), raises_(raises) {}
  void viewControllerDidAppear(const ViewControllerIdentity& c, bool animated) override {
    trace_.push_back(name_ + " appear " + c.viewControllerClassName() + " " + *c.viewControllerTitle() +
                     (animated ? " animated" : ""));
    // Thrown after the line is in the trace, so the trace shows that this observer was called even
    // though it failed.
    if (raises_) throw std::runtime_error("observer failed");
  }
  void viewControllerDidDisappear(const ViewControllerIdentity& c, bool) override {
    trace_.push_back(name_ + " disappear " + c.viewControllerClassName());
  }

 private:
  std::string name_;
  std::vector<std::string>& trace_;
  bool raises_;
};

}  // namespace

TEST(ViewControllerAppearance, ObserversRunInOrderAndOneThatRaisesStopsNoOther) {
  std::vector<std::string> trace;
  auto first = std::make_shared<Observer>("first", trace, true);
  auto second = std::make_shared<Observer>("second", trace);
  ViewControllerAppearance::addObserver(first);
  ViewControllerAppearance::addObserver(second);
  // Adding the same observer again changes nothing: the trace below has one line from it for each
  // event, still ahead of second.
  ViewControllerAppearance::addObserver(first);
  Screen screen;
  platform::LogCapture log(false);
  ViewControllerAppearance::didAppear(screen, true);
  ViewControllerAppearance::didDisappear(screen, false);
  EXPECT_EQ(trace,
            (std::vector<std::string>{"first appear MapScreen Kart animated", "second appear MapScreen Kart animated",
                                      "first disappear MapScreen", "second disappear MapScreen"}));
  EXPECT_TRUE(log.contains("An appearance observer raised on viewDidAppear: observer failed"));

  trace.clear();
  // One removal is enough, although first was added twice.
  ViewControllerAppearance::removeObserver(first);
  ViewControllerAppearance::didDisappear(screen, false);
  // With second gone too, the last call reaches neither observer and the trace keeps its one line.
  ViewControllerAppearance::removeObserver(second);
  ViewControllerAppearance::didDisappear(screen, false);
  EXPECT_EQ(trace, std::vector<std::string>{"second disappear MapScreen"});
}
