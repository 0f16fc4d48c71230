/*
 * Drives a share sheet as a finger would: the fixture presents it from a page in a test window, a
 * tap lands on one of its buttons, and the tests read back what the completion handler was told,
 * what the sheet itself remembers and what lies on the general pasteboard. That pasteboard is
 * found by name and not owned by the fixture, so it is removed both before and after a test. The
 * last test asks a sheet that is never presented for its button titles.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ViewTestSupport.h"
#include "platform/system/Pasteboard.h"
#include "platform/ui/views/ActivityViewController.h"
#include "platform/ui/views/Button.h"
#include "platform/ui/views/ViewController.h"
#include "testsupport/ScopedSandbox.h"

using namespace platform;

namespace {

class ShareSheetTest : public viewtest::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    Pasteboard::remove(std::string(kGeneralPasteboardName));
    page = std::make_shared<ViewController>();
    window->setRootViewController(page);
    sheet = std::make_shared<ActivityViewController>(std::vector<ActivityItem>{
        std::string("Fjellhytta ved Blåvatnet"), *URL::parse("https://tur.example.org/hytte/1234")});
    // `told` separates a handler called without a type, as cancelling does, from one that was not
    // called.
    sheet->setCompletionHandler([this](std::optional<std::string> type, bool completed) {
      told = true;
      toldType = std::move(type);
      toldCompleted = completed;
    });
    page->presentViewController(sheet, false);
    window->layoutIfNeeded();
  }
  void TearDown() override {
    Pasteboard::remove(std::string(kGeneralPasteboardName));
    sheet.reset();
    page.reset();
    WindowTest::TearDown();
  }
  void tapButton(size_t index) {
    auto button = sheet->button(index);
    ASSERT_NE(button, nullptr);
    // The tap takes a point in the window, so the button's own bounds are converted first. A
    // failed ASSERT above leaves this helper alone; the test then stops at its check of `told`.
    Rect r = button->convertRectToView(button->bounds(), nullptr);
    fingers->tap({r.midX(), r.midY()});
  }

  testsupport::ScopedSandbox sandbox;
  std::shared_ptr<ViewController> page;
  std::shared_ptr<ActivityViewController> sheet;
  bool told = false;
  std::optional<std::string> toldType;
  bool toldCompleted = false;
};

TEST_F(ShareSheetTest, CopyLinkPutsTheURLOnTheGeneralPasteboard) {
  EXPECT_EQ(sheet->buttonTitles(), (std::vector<std::string>{"Kopier lenke", "Avbryt"}));
  tapButton(0);
  ASSERT_TRUE(told);
  EXPECT_EQ(toldType, std::string(kActivityTypeCopyToPasteboard));
  EXPECT_TRUE(toldCompleted);
  EXPECT_EQ(sheet->chosenActivityType(), std::string(kActivityTypeCopyToPasteboard));
  auto board = Pasteboard::withName(std::string(kGeneralPasteboardName), false);
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->valueForType(kPasteboardTypeURL), Value(std::string("https://tur.example.org/hytte/1234")));
  EXPECT_EQ(page->presentedViewController(), nullptr);
}

TEST_F(ShareSheetTest, CancelChangesNothing) {
  // Another text is put on the board while the sheet is up, so that a cancel that cleared or
  // replaced it would show.
  auto board = Pasteboard::withName(std::string(kGeneralPasteboardName), true);
  ASSERT_TRUE(board->setValue(Value(std::string("noe annet")), std::string(kPasteboardTypePlainText)));
  tapButton(1);
  ASSERT_TRUE(told);
  EXPECT_FALSE(toldType);
  EXPECT_FALSE(toldCompleted);
  EXPECT_TRUE(sheet->hasChosen());
  EXPECT_FALSE(sheet->chosenActivityType());
  EXPECT_EQ(board->valueForType(kPasteboardTypePlainText), Value(std::string("noe annet")));
  EXPECT_FALSE(board->valueForType(kPasteboardTypeURL).isString());
  EXPECT_EQ(page->presentedViewController(), nullptr);
}

TEST_F(ShareSheetTest, WithoutALinkOnlyCancelIsOffered) {
  ActivityViewController textOnly({std::string("Bare tekst")});
  EXPECT_EQ(textOnly.buttonTitles(), (std::vector<std::string>{"Avbryt"}));
}

}  // namespace
