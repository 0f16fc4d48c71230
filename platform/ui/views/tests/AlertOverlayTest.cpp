/*
 * Shows alerts over a test window and answers them by touch and typed keys. An AlertView is shown,
 * the window puts up an AlertOverlay for it, and taps at the overlay's button rectangles come back
 * as indexes in the Answers delegate. The overlay follows the alert when the window is brought up
 * to date, by a snapshot or by syncAlert, so the tests do one of these before they look for it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ViewTestSupport.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/views/AlertOverlay.h"
#include "platform/ui/views/Label.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;

namespace {

using viewtest::golden;
using viewtest::WindowTest;

class Answers : public AlertViewDelegate {
 public:
  void alertViewClickedButtonAtIndex(const std::shared_ptr<AlertView>&, long index) override {
    pressed.push_back(index);
  }
  std::vector<long> pressed;
};

class AlertOverlayTest : public WindowTest {
 protected:
  void TearDown() override {
    // The presenter is shared by the whole process: an alert left up by a test that stopped early
    // would otherwise meet the next one.
    for (auto& a : AlertPresenter::shared().alerts()) a->dismissWithClickedButtonIndex(0, false);
    WindowTest::TearDown();
  }
  Point center(const Rect& r) { return {r.midX(), r.midY()}; }
};

TEST_F(AlertOverlayTest, TheAlertDrawsOverTheWindowAndTakesTapsOnItsButtons) {
  window->setBackgroundColor(Color{0.85f, 0.9f, 0.95f, 1});
  auto behind = std::make_shared<Label>(Rect(20, 40, 280, 30));
  behind->setText("Kartet under");
  window->addSubview(behind);
  auto answers = std::make_shared<Answers>();
  auto alert = std::make_shared<AlertView>("Slette turen?", "Turen fjernes fra lagrede turer på denne enheten.",
                                           answers, "Slett", std::vector<std::string>{"Avbryt"});
  alert->show();
  auto picture = window->snapshot();
  ASSERT_NE(picture, nullptr);
  EXPECT_TRUE(testsupport::matchesGolden(*picture, golden("alert_two_buttons"), {.channel = 8, .pixels = 40}));

  auto overlay = std::dynamic_pointer_cast<AlertOverlay>(window->alertOverlay());
  ASSERT_NE(overlay, nullptr);
  fingers->tap({5, 5});  // outside the panel: nothing
  EXPECT_TRUE(answers->pressed.empty());
  // The index of the rectangle tapped is the index the delegate receives.
  fingers->tap(center(overlay->buttonRect(1)));
  EXPECT_EQ(answers->pressed, (std::vector<long>{1}));
  EXPECT_FALSE(alert->isVisible());
  // The alert is already invisible; this snapshot lets the window take its overlay down.
  window->snapshot();
  EXPECT_EQ(window->alertOverlay(), nullptr);
}

TEST_F(AlertOverlayTest, TextFieldsTakeTypedTextIntoTheAlert) {
  auto answers = std::make_shared<Answers>();
  auto sheet = std::make_shared<AlertView>("Innlogging", "tur.example.org", answers, "Avbryt",
                                           std::vector<std::string>{"Logg inn", "Glemt passord"});
  const long user = sheet->addTextField("Bruker", false);
  const long password = sheet->addTextField("Passord", true);
  sheet->show();
  // No snapshot is taken in this test, so the window is told to put up the overlay before its
  // fields are looked for.
  window->syncAlert();
  auto overlay = std::dynamic_pointer_cast<AlertOverlay>(window->alertOverlay());
  ASSERT_NE(overlay, nullptr);
  ASSERT_EQ(overlay->textFields().size(), 2U);
  KeyboardInjector keys(window, clock);
  auto field = overlay->textFields()[0];
  // The field's bounds are in its own coordinates, the tap in the window's.
  fingers->tap(window->convertPointFromView(center(field->bounds()), field.get()));
  keys.type("turgåer");
  field = overlay->textFields()[1];
  fingers->tap(window->convertPointFromView(center(field->bounds()), field.get()));
  keys.type("hemmelig");
  EXPECT_EQ(sheet->textFieldText(user), "turgåer");
  EXPECT_EQ(sheet->textFieldText(password), "hemmelig");
  EXPECT_TRUE(overlay->textFields()[1]->isSecureTextEntry());
  // There are two fields, so 7 names none: the answer is no value, not an empty text.
  EXPECT_EQ(sheet->textFieldText(7), std::nullopt);
  // Three buttons stand one above the other.
  EXPECT_GT(overlay->buttonRect(1).minY(), overlay->buttonRect(0).minY());
  fingers->tap(center(overlay->buttonRect(1)));
  EXPECT_EQ(answers->pressed, (std::vector<long>{1}));
  // The password field is still being edited; ending that here leaves no first responder behind.
  window->endEditing(true);
}

}  // namespace
