#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/core/Color.h"
#include "platform/location/Location.h"
#include "platform/ui/AlertView.h"

using namespace platform;

namespace {

struct RecordingDelegate : AlertViewDelegate {
  std::vector<std::string> events;
  void alertViewClickedButtonAtIndex(const std::shared_ptr<AlertView>& a, long i) override {
    events.push_back("clicked " + a->title() + " " + std::to_string(i));
  }
  void alertViewDidDismissWithButtonIndex(const std::shared_ptr<AlertView>& a, long i) override {
    events.push_back("dismissed " + a->title() + " " + std::to_string(i));
  }
};

class AlertViewTest : public ::testing::Test {
 protected:
  void TearDown() override {
    while (AlertPresenter::shared().pressButton(0)) {
    }
  }
};

}  // namespace

TEST_F(AlertViewTest, ButtonsAndPresses) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto a = std::make_shared<AlertView>("Hvilken server vil du bruke ?", "Du bruker nå x", delegate, "Test",
                                       std::vector<std::string>{"Produksjon"});
  EXPECT_EQ(a->numberOfButtons(), 2);
  EXPECT_EQ(a->cancelButtonIndex(), 0);
  EXPECT_EQ(a->buttonTitleAtIndex(1), "Produksjon");
  EXPECT_EQ(a->buttonTitleAtIndex(2), std::nullopt);
  EXPECT_EQ(a->buttonTitleAtIndex(-1), std::nullopt);
  EXPECT_EQ(a->addButtonWithTitle("Tredje"), 2);

  auto noCancel = std::make_shared<AlertView>("B", "", std::weak_ptr<AlertViewDelegate>(), std::nullopt,
                                              std::vector<std::string>{"Ja", "Nei"});
  EXPECT_EQ(noCancel->cancelButtonIndex(), -1);

  auto& presenter = AlertPresenter::shared();
  EXPECT_FALSE(presenter.pressButton(0));  // nothing shown
  a->show();
  a->show();  // once only
  noCancel->show();
  EXPECT_EQ(presenter.alerts(), (std::vector<std::shared_ptr<AlertView>>{a, noCancel}));
  EXPECT_TRUE(a->isVisible());
  EXPECT_FALSE(presenter.pressButton(3));  // no such button: nothing happens
  EXPECT_TRUE(delegate->events.empty());

  EXPECT_TRUE(presenter.pressButton(1));
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"clicked Hvilken server vil du bruke ? 1",
                                                        "dismissed Hvilken server vil du bruke ? 1"}));
  EXPECT_FALSE(a->isVisible());
  EXPECT_EQ(presenter.visibleAlert(), noCancel);  // the waiting alert comes forward
  EXPECT_TRUE(presenter.pressButton(0));          // its delegate is gone: nothing to tell
  EXPECT_EQ(presenter.visibleAlert(), nullptr);
}

TEST_F(AlertViewTest, DismissedByTheProgramAndReleasedDelegate) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto a = std::make_shared<AlertView>("A", "m", delegate, "OK");
  a->dismissWithClickedButtonIndex(0, false);  // not shown: nothing
  a->show();
  a->dismissWithClickedButtonIndex(0, true);
  a->dismissWithClickedButtonIndex(0, true);
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"dismissed A 0"}));

  // The delegate is not retained.
  a->show();
  delegate.reset();
  EXPECT_EQ(a->delegate(), nullptr);
  EXPECT_TRUE(AlertPresenter::shared().pressButton(0));
}

TEST_F(AlertViewTest, TheDelegateMayShowTheNextAlertFromItsCallback) {
  struct Chain : AlertViewDelegate {
    std::shared_ptr<AlertView> next;
    void alertViewDidDismissWithButtonIndex(const std::shared_ptr<AlertView>&, long) override {
      if (next) std::exchange(next, nullptr)->show();
    }
  };
  auto chain = std::make_shared<Chain>();
  chain->next = std::make_shared<AlertView>("2", "", chain, "OK");
  std::make_shared<AlertView>("1", "", chain, "OK")->show();  // kept alive by the presenter
  EXPECT_TRUE(AlertPresenter::shared().pressButton(0));
  ASSERT_NE(AlertPresenter::shared().visibleAlert(), nullptr);
  EXPECT_EQ(AlertPresenter::shared().visibleAlert()->title(), "2");
}

TEST(Color, ComponentsAndDescription) {
  EXPECT_EQ(Color::black(), (Color{0, 0, 0, 1}));
  EXPECT_EQ(Color::white(), (Color{1, 1, 1, 1}));
  EXPECT_NE(Color::white(), (Color{1, 1, 1, 0.5f}));
  EXPECT_EQ((Color{1, 0.5f, 0, 1}).description(), "RGBA 1 0.5 0 1");
}

TEST(Location, SurfaceDistance) {
  const Location oslo(59.9139, 10.7522), bergen(60.3913, 5.3221);
  EXPECT_NEAR(oslo.distanceFromLocation(bergen), 305000, 3000);
  EXPECT_DOUBLE_EQ(oslo.distanceFromLocation(bergen), bergen.distanceFromLocation(oslo));
  EXPECT_EQ(oslo.distanceFromLocation(oslo), 0);
  EXPECT_NEAR(Location(0, 0).distanceFromLocation(Location(0, 180)), 20015114, 1);  // half the circumference
  EXPECT_TRUE(std::isnan(oslo.distanceFromLocation(Location(std::nan(""), 0))));
}
