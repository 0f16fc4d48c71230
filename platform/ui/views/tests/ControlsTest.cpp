/*
 * Tests text fields, switches, buttons, labels, spinners, gradients and images in a window driven
 * by injected touches and keys. Many tests are tables: a row changes one setting, the window is
 * laid out or the transaction flushed, and the outcome is compared with the row. Labels, colour
 * images and named images may be shared between users, so several tests compare pointers to see
 * whether a picture was reused, and pixels to see whether it is the right one. Layers get their
 * contents at a flush, which therefore comes before a look at them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ViewTestSupport.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/system/Bundle.h"
#include "platform/ui/views/ActivityIndicatorView.h"
#include "platform/ui/views/Button.h"
#include "platform/ui/views/GeometryValue.h"
#include "platform/ui/views/GradientLayer.h"
#include "platform/ui/views/ImageNamed.h"
#include "platform/ui/views/KeyInput.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/Switch.h"
#include "platform/ui/views/TextField.h"
#include "testsupport/TempDir.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;

namespace {

using viewtest::WindowTest;

// Adds an injected keyboard to the window and keeps the names of the keyboard's notifications in
// the order they arrive, so a test can tell both how often the keyboard came and went and in what
// order.
class ControlsTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    keys = std::make_unique<KeyboardInjector>(window, clock);
    for (auto name : {kKeyboardWillShowNotification, kKeyboardDidShowNotification, kKeyboardWillHideNotification,
                      kKeyboardDidHideNotification})
      tokens.push_back(
          NotificationCenter::defaultCenter().addObserver(std::string(name), {}, [this](const Notification& n) {
            notes.push_back(n.name);
            // The frame is taken from this notification alone; the later ones leave `keyboardEnd`
            // as it is.
            if (n.name == kKeyboardWillShowNotification)
              keyboardEnd = rectValue(n.userInfo[kKeyboardFrameEndUserInfoKey]);
          }));
  }
  void TearDown() override {
    // Editing ends first, while the window, the keyboard and the observers are all still there to
    // take part in it.
    window->endEditing(true);
    // The observers write to `notes` through `this`. Members are destroyed in reverse order,
    // `notes` before `tokens`, so the tokens are dropped here while `notes` still stands.
    tokens.clear();
    keys.reset();
    WindowTest::TearDown();
  }
  // A field placed straight in the window, so its frame can be read as window coordinates when
  // choosing where to tap.
  std::shared_ptr<TextField> field(const Rect& frame) {
    auto f = std::make_shared<TextField>(frame);
    f->setBorderStyle(TextBorderStyle::RoundedRect);
    window->addSubview(f);
    return f;
  }

  std::unique_ptr<KeyboardInjector> keys;
  std::vector<ObserverToken> tokens;
  std::vector<std::string> notes;
  Rect keyboardEnd;
};

// What a user sees as one character may be several code points, and deleting must take it whole.
// The rows give a text and the pieces it must fall into: four regional indicators, for example,
// make two flags and not one or four pieces, and a carriage return with its line feed stays one.
TEST(KeyInputTest, CharactersKeepTheirMarksJoinersAndFlagsTogether) {
  const struct {
    const char* text;
    std::vector<std::string> characters;
  } cases[] = {
      {"", {}},
      {"abc", {"a", "b", "c"}},
      {"e\u0301t", {"e\u0301", "t"}},                                        // combining accent
      {"\U0001F469\u200D\U0001F467x", {"\U0001F469\u200D\U0001F467", "x"}},  // joined family
      {"\U0001F44D\U0001F3FD", {"\U0001F44D\U0001F3FD"}},                    // skin tone
      {"\U0001F1F3\U0001F1F4\U0001F1F8\U0001F1EA", {"\U0001F1F3\U0001F1F4", "\U0001F1F8\U0001F1EA"}},  // two flags
      {"\u05E9\u05C1\u05DC", {"\u05E9\u05C1", "\u05DC"}},  // Hebrew with a point
      {"a\r\nb", {"a", "\r\n", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto part : splitCharacters(c.text)) got.emplace_back(part);
    EXPECT_EQ(got, c.characters) << c.text;
  }
  // Offsets count bytes: `a` and `b` take one each, and the thumb with its skin tone is a single
  // character, so the last one starts at 2.
  EXPECT_EQ(lastCharacterStart("ab\U0001F44D\U0001F3FD"), 2U);
  EXPECT_EQ(lastCharacterStart(""), 0U);
}

TEST_F(ControlsTest, TypingReachesTheFieldKeyByKeyAndTheKeyboardComesAndGoesOnce) {
  auto name = field({10, 40, 200, 30});
  auto password = field({10, 80, 200, 30});
  password->setSecureTextEntry(true);
  std::vector<std::string> changes, events;
  // The text is read inside the action, so the list also shows that the field already holds its
  // new text when the event is sent.
  name->addAction([&](Control& c) { changes.push_back(static_cast<TextField&>(c).text()); },
                  kControlEventEditingChanged);
  name->addAction([&](Control&) { events.emplace_back("begin"); }, kControlEventEditingDidBegin);
  name->addAction([&](Control&) { events.emplace_back("end"); }, kControlEventEditingDidEnd);
  name->addAction([&](Control&) { events.emplace_back("return"); }, kControlEventEditingDidEndOnExit);

  keys->type("lost");  // no first responder: nothing happens
  EXPECT_TRUE(changes.empty());

  // The point lies in the first field, which spans x 10 to 210 and y 40 to 70.
  fingers->tap({50, 55});
  EXPECT_TRUE(name->isFirstResponder());
  EXPECT_EQ(notes, (std::vector<std::string>{"UIKeyboardWillShowNotification", "UIKeyboardDidShowNotification"}));
  // The keyboard is 216 high at the foot of a window 320 by 480, so its top edge is at y 264.
  EXPECT_EQ(keyboardEnd, Rect(0, 480 - 216, 320, 216));

  // Three characters typed and two deleted make five changes. The first deletion takes the Hebrew
  // letter, the second the thumb together with its skin tone, which leaves "Å".
  keys->type("Å\U0001F44D\U0001F3FD\u05E9");
  keys->deleteBackward();
  keys->deleteBackward();
  EXPECT_EQ(changes, (std::vector<std::string>{"Å", "Å\U0001F44D\U0001F3FD", "Å\U0001F44D\U0001F3FD\u05E9",
                                               "Å\U0001F44D\U0001F3FD", "Å"}));
  // Return is reported as an event of its own and adds nothing to the text.
  keys->pressReturn();
  EXPECT_EQ(name->text(), "Å");

  // Moving to another field keeps the keyboard up; ending the editing takes it down.
  fingers->tap({50, 95});
  EXPECT_TRUE(password->isFirstResponder());
  EXPECT_FALSE(name->isEditing());
  keys->type("hemmelig");
  EXPECT_EQ(password->text(), "hemmelig");
  // Still the two notifications from the first tap: neither Return nor the move between fields has
  // hidden the keyboard or shown it again.
  EXPECT_EQ(notes.size(), 2U);
  EXPECT_TRUE(window->endEditing(true));
  EXPECT_EQ(Responder::firstResponder(), nullptr);
  EXPECT_EQ(notes.back(), "UIKeyboardDidHideNotification");
  EXPECT_EQ(notes.size(), 4U);
  // These are the first field's events alone. Its editing ended once, after Return, and ending the
  // password field's editing added nothing here.
  EXPECT_EQ(events, (std::vector<std::string>{"begin", "return", "end"}));

  // A field that leaves its window resigns; a disabled one cannot begin.
  EXPECT_TRUE(name->becomeFirstResponder());
  name->removeFromSuperview();
  EXPECT_FALSE(name->isFirstResponder());
  EXPECT_FALSE(name->becomeFirstResponder());
  password->setEnabled(false);
  EXPECT_FALSE(password->becomeFirstResponder());
}

// Puts a text far wider than the field into it, with left-to-right and right-to-left words and an
// emoji, to see that nothing is cut from what is stored and that it can still be drawn.
TEST_F(ControlsTest, LongAndMixedTextStaysWhole) {
  auto f = field({10, 40, 120, 30});
  ASSERT_TRUE(f->becomeFirstResponder());
  std::string longText;
  for (int i = 0; i < 200; ++i) longText += "Jotunheimen \u05E9\u05DC\u05D5\u05DD \U0001F3D4 ";
  f->insertText(longText + "\nslutt");
  // The line break becomes a space. `longText` already ends in one, so two spaces stand before the
  // last word.
  EXPECT_EQ(f->text(), longText + " slutt");
  EXPECT_NE(window->snapshot(), nullptr);
}

TEST_F(ControlsTest, SwitchFlipsOnTapAndStateChangesAreObservable) {
  auto toggle = std::make_shared<Switch>(Rect(20, 20, 10, 10));
  window->addSubview(toggle);
  // The frame asked for was 10 by 10: the switch keeps its own size and takes just the origin.
  EXPECT_EQ(toggle->frame().size, (Size{51, 31}));
  int changed = 0;
  toggle->addAction([&](Control&) { ++changed; }, kControlEventValueChanged);
  // Setting the state from code sends no event; the count below comes from the tap alone.
  toggle->setOn(true);
  EXPECT_EQ(changed, 0);
  fingers->tap({40, 35});
  EXPECT_FALSE(toggle->isOn());
  EXPECT_EQ(changed, 1);

  auto button = Button::buttonWithType(ButtonType::Custom);
  button->setFrame({100, 100, 80, 40});
  window->addSubview(button);
  std::vector<bool> highlighted;
  // The token is held to the end of the test so that the observation lasts through the tap.
  auto token = button->observers().observe(
      "highlighted", [&](const PropertyChange& c) { highlighted.push_back(c.newValue.boolValue()); });
  fingers->tap({140, 120});
  // One change when the finger goes down and one when it lifts, with no repeats of a value already
  // set.
  EXPECT_EQ(highlighted, (std::vector<bool>{true, false}));
}

TEST_F(ControlsTest, ADragOnASwitchSetsTheSideItEndsOnAndATapToggles) {
  // The switch spans x 20 to 71; its middle is at 45.5.
  struct Case {
    const char* what;
    // The x positions are in the window, `changes` is the number of value events expected, and
    // `on` and `after` are the states before and after the drag. From 30 to 60 crosses the middle
    // and ends on; from 30 to 38 stays left of it and remains off.
    double fromX, toX;
    int changes;
    bool on, after;
  };
  const Case cases[] = {
      {"off, dragged towards off", 60, 25, 0, false, false},
      {"off, dragged towards on", 30, 60, 1, false, true},
      {"on, dragged towards on", 30, 60, 0, true, true},
      {"on, dragged towards off", 60, 25, 1, true, false},
      {"off, dragged on far past the switch", 30, 120, 1, false, true},
      {"off, dragged less than half the way", 30, 38, 0, false, false},
      {"on, a finger that slips a little taps", 40, 42, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto toggle = std::make_shared<Switch>(Rect(20, 20, 51, 31));
    window->addSubview(toggle);
    window->layoutIfNeeded();
    // The starting state is set before the action is added, so `changed` counts what the drag does
    // and nothing else.
    toggle->setOn(c.on);
    int changed = 0;
    toggle->addAction([&](Control&) { ++changed; }, kControlEventValueChanged);
    fingers->drag({c.fromX, 35}, {c.toX, 35}, 0.2);
    // Gives the knob time to come to rest before its frame is read.
    fingers->wait(0.4);
    EXPECT_EQ(toggle->isOn(), c.after);
    EXPECT_EQ(changed, c.changes);
    // The knob rests on the switch's side.
    const Rect knob = toggle->subviews().front()->frame();
    // The knob's frame is in the switch's own coordinates, so it is compared with the middle of
    // the bounds: right of it when on, left when off.
    EXPECT_EQ(knob.midX() > toggle->bounds().midX(), c.after) << knob.minX();
    toggle->removeFromSuperview();
  }
}

// The gradient runs from white at the left edge to black at the right. A start point with a NaN in
// it is refused whole, so the point set before it stays in force.
TEST_F(ControlsTest, GradientLayerAndColourImagesFillTheirArea) {
  auto shade = std::make_shared<GradientLayer>();
  shade->setFrame({0, 0, 100, 100});
  shade->setColors({Color::white(), Color::black()});
  shade->setStartPoint({0, 0.5});
  shade->setEndPoint({1, 0.5});
  shade->setStartPoint({std::nan(""), 0});  // refused
  auto host = std::make_shared<View>(Rect(0, 0, 100, 100));
  host->layer()->addSublayer(shade);
  window->addSubview(host);
  auto picture = window->snapshot();
  ASSERT_NE(picture, nullptr);
  EXPECT_GT(picture->pixelAt(2, 50).red, 240);
  EXPECT_LT(picture->pixelAt(97, 50).red, 15);
  // Halfway across, the shade is halfway too. The sample is taken at row 10 and the others at row
  // 50: a gradient slanted by the refused point would show here.
  EXPECT_NEAR(picture->pixelAt(50, 10).red, 128, 12);

  auto red = imageWithColor(Color{1, 0, 0, 1});
  ASSERT_NE(red, nullptr);
  EXPECT_EQ(red->size(), (Size{1, 1}));
  EXPECT_EQ(red->pixelAt(0, 0), (Image::Pixel{255, 0, 0, 255}));
  // A size with no width has no pixels, so there is no image to give.
  EXPECT_EQ(imageWithColor(Color::black(), {0, 5}), nullptr);
}

// Colour images are shared between callers: one made for another colour,
// size or scale must never answer.
TEST_F(ControlsTest, ColourImagesFollowTheirColourSizeAndScale) {
  struct Case {
    Color color;
    Size size;
    double scale;
    Image::Pixel pixel;
  };
  const Color red{1, 0, 0, 1};
  // Each row differs from the first in one setting, and the last row is the first again, asked for
  // after all the others have been made. It also puts the screen's scale back to 1.
  const Case cases[] = {
      {red, {1, 1}, 1, {255, 0, 0, 255}},
      {Color{0, 0, 1, 1}, {1, 1}, 1, {0, 0, 255, 255}},
      {red, {3, 1}, 1, {255, 0, 0, 255}},
      {red, {1, 1}, 2, {255, 0, 0, 255}},
      {red.withAlphaComponent(0.5f), {1, 1}, 1, {128, 0, 0, 128}},
      {red, {1, 1}, 1, {255, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    Screen::mainScreen().setScale(c.scale);
    auto image = imageWithColor(c.color, c.size);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size(), c.size) << c.size.width << " x " << c.size.height << " at " << c.scale;
    EXPECT_EQ(image->scale(), c.scale);
    // Red and blue are checked for being present at all, which is enough to tell the colours
    // apart. Alpha is checked by value: half of 255 is 127.5, so a difference of 1 is allowed for
    // rounding.
    EXPECT_EQ(image->pixelAt(0, 0).red > 0, c.pixel.red > 0);
    EXPECT_EQ(image->pixelAt(0, 0).blue > 0, c.pixel.blue > 0);
    EXPECT_NEAR(image->pixelAt(0, 0).alpha, c.pixel.alpha, 1);
  }
}

TEST_F(ControlsTest, ImagesByNameComeFromTheBundleWithTheirDoubleSizeFile) {
  testsupport::TempDir bundle;
  // Images are made at the screen's scale. The files are written while that is 1, so the size
  // given here is also the file's size in pixels.
  auto write = [&](const std::string& file, Size size) {
    auto image = imageWithColor(Color::white(), size);
    Data png = image->PNGRepresentation();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before anything reads it.
    std::ofstream(bundle.path() / file, std::ios::binary)
        .write(png.view().data(), static_cast<std::streamsize>(png.size()));
  };
  write("ys2_tile_t.png", {4, 4});
  write("ys2_tile_t@2x.png", {8, 8});
  write("arrow_t.png", {3, 3});
  Bundle::setMainBundlePath(bundle.path().string());
  auto plain = imageNamed("ys2_tile_t");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->pixelWidth(), 4);
  // The same pointer, not an equal image: the second request is answered with the first one's
  // picture.
  EXPECT_EQ(imageNamed("ys2_tile_t"), plain);  // kept
  Screen::mainScreen().setScale(2);
  // With the scale at 2 the same name, now with its extension, must find the 8-pixel file and not
  // the 4-pixel picture kept above. At scale 2 it still measures 4 points.
  auto sharp = imageNamed("ys2_tile_t.png");
  ASSERT_NE(sharp, nullptr);
  EXPECT_EQ(sharp->pixelWidth(), 8);
  EXPECT_EQ(sharp->scale(), 2);
  EXPECT_EQ(imageNamed("arrow_t")->pixelWidth(), 3);  // no double-size file
  EXPECT_EQ(imageNamed("absent_t"), nullptr);
  EXPECT_EQ(imageNamed(""), nullptr);
  Bundle::setMainBundlePath("");
}

}  // namespace

namespace {

// Compares two labels with a stored picture: one of two lines with stroke, colour, underline and
// shadow, and one with Latin and Hebrew text. Their stroke widths have opposite signs, so both
// ways of stroking are drawn.
TEST_F(ControlsTest, ALabelWithStrokeUnderlineAndShadowDrawsAsTheGoldenPicture) {
  window->setBackgroundColor(Color::white());
  auto label = std::make_shared<Label>(Rect(10, 20, 0, 0));
  AttributedString text("Besseggen\n",
                        TextAttributes{Font::boldSystemFont(30), Color{1, 0.35f, 0.33f, 1}, false, -3, Color::black()});
  text.append("1743 moh", TextAttributes{Font::systemFont(18), Color{0, 0.25f, 0.45f, 1}, true});
  label->setAttributedText(text);
  label->setNumberOfLines(0);
  label->setTextAlignment(TextAlignment::Center);
  label->setShadowColor(Color::withWhite(0, 0.5f));
  label->setShadowOffset({2, 2});
  // The label starts with no size at all, so it is fitted after the text, its fonts and the number
  // of lines are set.
  label->sizeToFit();
  // The bounds are loose, but a label fitted to a single line of this text would fall short of the
  // height.
  EXPECT_GT(label->frame().width(), 100);
  EXPECT_GT(label->frame().height(), 50);
  window->addSubview(label);
  auto outline = std::make_shared<Label>(Rect(10, 120, 300, 50));
  outline->setAttributedText(AttributedString("Omriss \u05E9\u05DC\u05D5\u05DD",
                                              TextAttributes{Font::boldSystemFont(28), Color::black(), false, 3}));
  window->addSubview(outline);
  auto picture = window->snapshot();
  ASSERT_NE(picture, nullptr);
  EXPECT_TRUE(
      testsupport::matchesGolden(*picture, viewtest::golden("label_stroke_shadow"), {.channel = 8, .pixels = 60}));
}

}  // namespace

namespace {

// A label of another class: drawn every time, as any label was before pictures were kept.
class DrawnLabel : public Label {
 public:
  using Label::Label;
};

TEST_F(ControlsTest, LabelsOfEqualContentShareOnePictureAndAnyChangeDrawsAnew) {
  const AttributedString text("Gjesvær i Nordkapp", TextAttributes{Font::systemFont(14), Color::black(), true});
  std::vector<std::shared_ptr<Label>> labels;
  // Two plain labels that may share a picture, and a third of a subclass that draws its own, as
  // the measure for the other two.
  for (int i = 0; i < 3; ++i) {
    labels.push_back(i < 2 ? std::make_shared<Label>(Rect(10, 20 + 30.0 * i, 290, 17))
                           : std::make_shared<DrawnLabel>(Rect(10, 20 + 30.0 * i, 290, 17)));
    labels.back()->setAttributedText(text);
    window->addSubview(labels.back());
  }
  Transaction::flush();
  auto picture = [](const std::shared_ptr<Label>& l) { return l->layer()->contents(); };
  ASSERT_NE(picture(labels[0]), nullptr);
  // Pointers are compared: equal pixels would not show that the picture is shared.
  EXPECT_EQ(picture(labels[0]), picture(labels[1]));
  // The kept picture is the one drawing gives.
  ASSERT_NE(picture(labels[2]), nullptr);
  EXPECT_NE(picture(labels[2]), picture(labels[0]));
  // With a tolerance of 0, the separately drawn picture must match the shared one in every pixel.
  const auto difference = testsupport::compareImages(*picture(labels[0]), *picture(labels[2]), 0);
  EXPECT_TRUE(difference.sameSize);
  EXPECT_EQ(difference.differingPixels, 0u);

  // Each thing the picture depends on gives another one; set back, the first again.
  const auto first = picture(labels[0]);
  // Pairs of a change and the step that takes it back. The list covers alignment, shadow,
  // underline, the colour of one word, height and scale.
  const std::vector<std::pair<std::function<void(Label&)>, std::function<void(Label&)>>> changes = {
      {[](Label& l) { l.setTextAlignment(TextAlignment::Right); },
       [](Label& l) { l.setTextAlignment(TextAlignment::Left); }},
      {[](Label& l) { l.setShadowColor(Color::withWhite(0, 0.5f)); }, [](Label& l) { l.setShadowColor({}); }},
      {[&](Label& l) {
         auto other = text;
         other.modifyAttributes([](TextAttributes& a) { a.underline = false; });
         l.setAttributedText(other);
       },
       [&](Label& l) { l.setAttributedText(text); }},
      {[&](Label& l) {
         // The same characters, the last word in another colour.
         AttributedString other("Gjesvær i ", text.runs()[0].attributes);
         TextAttributes red = text.runs()[0].attributes;
         red.color = Color{0.8f, 0.1f, 0.1f, 1};
         other.append("Nordkapp", red);
         l.setAttributedText(other);
       },
       [&](Label& l) { l.setAttributedText(text); }},
      {[](Label& l) {
         // One point taller, with the same text and width: the size alone must be enough to ask
         // for another picture.
         l.setFrame({10, 20, 290, 18});
       },
       [](Label& l) {
         l.setFrame({10, 20, 290, 17});
       }},
      {[](Label& l) { l.setContentScaleFactor(2); }, [](Label& l) { l.setContentScaleFactor(1); }},
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    // Just the second label is changed. The first keeps its picture throughout, so a change that
    // drew into the shared picture or replaced it for both would show.
    changes[i].first(*labels[1]);
    Transaction::flush();
    ASSERT_NE(picture(labels[1]), nullptr);
    EXPECT_NE(picture(labels[1]), first);
    EXPECT_EQ(picture(labels[0]), first);
    changes[i].second(*labels[1]);
    Transaction::flush();
    // Back at the old settings the label gets the very picture it had, not a new one that looks
    // the same.
    EXPECT_EQ(picture(labels[1]), first);
  }
  // The same text given again (a button refreshing its title) is nothing to draw.
  labels[0]->setAttributedText(text);
  // Checked without a flush in between, since a flush would draw the layer and clear the mark.
  EXPECT_FALSE(labels[0]->layer()->needsDisplay());
  EXPECT_EQ(picture(labels[0]), first);
}

// A plain text is the attributed text of one run in the label's font and
// colour: the two share a picture, and the font, colour or text each make
// another one.
TEST_F(ControlsTest, PlainLabelsShareAPictureWithTheTextTheyStandFor) {
  const Font font = Font::systemFont(13);
  const Color grey = Color::withWhite(0.3f, 1);
  auto plain = [&](const std::string& text, const Font& f, const Color& c) {
    auto label = std::make_shared<Label>(Rect(10, 20, 290, 17));
    label->setText(text);
    label->setFont(f);
    label->setTextColor(c);
    return label;
  };
  auto attributed = [](const AttributedString& text) {
    auto label = std::make_shared<Label>(Rect(10, 20, 290, 17));
    label->setAttributedText(text);
    return label;
  };
  // The same letters in the same font and colour, but split in two runs. The table expects no
  // sharing here: what counts is how the text is built up, not just how it looks.
  AttributedString twoRuns("Fl\u00E5m ", TextAttributes{font, grey});
  twoRuns.append("stasjon", TextAttributes{font, grey});
  const struct {
    const char* what;
    std::shared_ptr<Label> label;
    bool same;
  } cases[] = {
      {"the same plain text", plain("Fl\u00E5m stasjon", font, grey), true},
      {"its attributed text", attributed(AttributedString("Fl\u00E5m stasjon", TextAttributes{font, grey})), true},
      {"another colour", plain("Fl\u00E5m stasjon", font, Color::black()), false},
      {"another font", plain("Fl\u00E5m stasjon", Font::boldSystemFont(13), grey), false},
      {"another text", plain("Fl\u00E5m kyrkje", font, grey), false},
      {"the same letters in two runs", attributed(twoRuns), false},
      {"an underline", attributed(AttributedString("Fl\u00E5m stasjon", TextAttributes{font, grey, true})), false},
  };
  // This label stays in the window through all the rows, so its picture is there to be shared.
  auto first = plain("Fl\u00E5m stasjon", font, grey);
  window->addSubview(first);
  Transaction::flush();
  const auto picture = first->layer()->contents();
  ASSERT_NE(picture, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window->addSubview(c.label);
    Transaction::flush();
    // Needed before the comparison: a label that drew nothing would also differ from `picture`,
    // and the rows that expect a difference would pass for the wrong reason.
    ASSERT_NE(c.label->layer()->contents(), nullptr);
    EXPECT_EQ(c.label->layer()->contents() == picture, c.same);
    c.label->removeFromSuperview();
  }
}

// At each layout the title label shows the button's title for its state,
// whatever was set on the label meanwhile: the same characters in other
// colours count as another title.
TEST_F(ControlsTest, AButtonsLabelShowsTheTitleForItsStateAtEachLayout) {
  auto button = std::make_shared<Button>(ButtonType::Custom, Rect(10, 10, 120, 44));
  window->addSubview(button);
  const AttributedString black("Lagre", TextAttributes{Font::systemFont(20), Color::black()});
  const AttributedString red("Lagre", TextAttributes{Font::systemFont(20), Color{0.8f, 0.1f, 0.1f, 1}});
  button->setAttributedTitle(black, kControlStateNormal);
  // Fetched once and used in all the steps, so the button must go on showing its title in this
  // same label.
  const auto label = button->titleLabel();
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string text;
    std::optional<Color> runColour;  // none: plain text
  };
  // The steps build on one another, so their order matters. In the fourth, for example, the label
  // is handed the black text while the button's title is red, and after the layout it must be red
  // again.
  const Step steps[] = {
      {"first layout", [] {}, "Lagre", Color::black()},
      {"the label's text set from outside", [&] { label->setText("Annet"); }, "Lagre", Color::black()},
      {"a title in another colour", [&] { button->setAttributedTitle(red, kControlStateNormal); }, "Lagre",
       red.runs()[0].attributes.color},
      {"the label given the old colour", [&] { label->setAttributedText(black); }, "Lagre",
       red.runs()[0].attributes.color},
      {"a plain title in its place",
       [&] {
         // The attributed title has to go first: while it is there, it is shown in place of a
         // plain one.
         button->setAttributedTitle(std::nullopt, kControlStateNormal);
         button->setTitle("Lagret", kControlStateNormal);
       },
       "Lagret", std::nullopt},
      {"an attributed title again", [&] { button->setAttributedTitle(red, kControlStateNormal); }, "Lagre",
       red.runs()[0].attributes.color},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Some steps touch the label and not the button, so the button is marked for layout by hand
    // each time.
    button->setNeedsLayout();
    button->layoutIfNeeded();
    EXPECT_EQ(label->text(), step.text);
    EXPECT_FALSE(label->isHidden());
    ASSERT_EQ(label->attributedText().has_value(), step.runColour.has_value());
    if (step.runColour) {
      ASSERT_EQ(label->attributedText()->runs().size(), 1U);
      EXPECT_EQ(label->attributedText()->runs()[0].attributes.color, *step.runColour);
    }
  }
  button->setAttributedTitle(std::nullopt, kControlStateNormal);
  button->setTitle(std::nullopt, kControlStateNormal);
  button->setNeedsLayout();
  button->layoutIfNeeded();
  // With neither kind of title left, the label is hidden.
  EXPECT_TRUE(label->isHidden());
}

// A button moved between views of other tints (as a bar's item buttons are
// on each push and pop): a system button's title takes the new tint, a custom
// one keeps its colours and is not laid out again for it.
TEST_F(ControlsTest, AButtonMovedBetweenTintsShowsTheTintOnlyWhereItsTypeTakesIt) {
  const Color red{0.8f, 0.1f, 0.1f, 1};
  const Color green{0.1f, 0.6f, 0.2f, 1};
  auto reddish = std::make_shared<View>(Rect(0, 0, 320, 100));
  reddish->setTintColor(red);
  auto greenish = std::make_shared<View>(Rect(0, 100, 320, 100));
  greenish->setTintColor(green);
  window->addSubview(reddish);
  window->addSubview(greenish);
  const Color own{0.2f, 0.2f, 0.9f, 1};
  const struct {
    const char* name;
    std::function<void(Button&)> title;
    std::optional<Color> colour;  // the title's colour; none: the tint in force
    ButtonType type;
    // Whether moving the button to a view of another tint marks it for layout. The system button
    // with its own title colour is marked as well, though its title looks the same afterwards.
    bool relaidOut;
  } cases[] = {
      {"system, plain title", [](Button& b) { b.setTitle("Lagre", kControlStateNormal); }, std::nullopt,
       ButtonType::System, true},
      {"system, own title colour",
       [&](Button& b) {
         b.setTitle("Lagre", kControlStateNormal);
         b.setTitleColor(own, kControlStateNormal);
       },
       own, ButtonType::System, true},
      {"custom, plain title", [](Button& b) { b.setTitle("Lagre", kControlStateNormal); }, Color::white(),
       ButtonType::Custom, false},
      {"custom, attributed title",
       [&](Button& b) {
         b.setAttributedTitle(AttributedString("Lagre", TextAttributes{Font::systemFont(17), own}),
                              kControlStateNormal);
       },
       own, ButtonType::Custom, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto button = Button::buttonWithType(c.type);
    button->setFrame({10, 10, 120, 44});
    c.title(*button);
    reddish->addSubview(button);
    // The first layout happens under the red tint. The loop then moves the button to green and
    // back to red, so both moves change the tint in force.
    window->layoutIfNeeded();
    const auto label = button->titleLabel();
    ASSERT_NE(label, nullptr);
    const Rect placed = label->frame();
    for (const auto& [into, tint] : {std::pair{greenish, green}, std::pair{reddish, red}}) {
      into->addSubview(button);
      // Read before the window is laid out, because the layout clears the mark.
      EXPECT_EQ(button->layer()->needsLayout(), c.relaidOut);
      window->layoutIfNeeded();
      EXPECT_EQ(label->text(), "Lagre");
      EXPECT_FALSE(label->isHidden());
      // A new tint may change the title's colour but not where it stands.
      EXPECT_EQ(label->frame(), placed);
      if (label->attributedText()) {
        ASSERT_EQ(label->attributedText()->runs().size(), 1U);
        // Without a colour of its own the title must follow the tint: green after the first move,
        // red after the second.
        EXPECT_EQ(label->attributedText()->runs()[0].attributes.color, c.colour.value_or(tint));
      } else {
        EXPECT_EQ(label->textColor(), c.colour.value_or(tint));
      }
    }
    button->removeFromSuperview();
  }
}

// A subclass strokes its spokes itself: what a plain spinner's kept picture must equal.
class StrokedSpinner : public ActivityIndicatorView {
 public:
  using ActivityIndicatorView::ActivityIndicatorView;
};

// For each row, a plain spinner and one of the subclass get the same settings, and their pictures
// must agree pixel for pixel. The last row repeats the first, to see that the pictures made in
// between have not taken its place.
TEST_F(ControlsTest, SpinnersOfEachStyleColourAndScaleShowWhatStrokingDraws) {
  struct Case {
    ActivityIndicatorViewStyle style;
    std::optional<Color> color;
    double scale;
    Point centre;
  };
  // Settings change one at a time, so a picture kept for one is never shown for another.
  const Case cases[] = {
      {ActivityIndicatorViewStyle::Gray, std::nullopt, 1, {40, 40}},
      {ActivityIndicatorViewStyle::Gray, Color{0.8f, 0.1f, 0.1f, 0.6f}, 1, {40, 40}},
      {ActivityIndicatorViewStyle::White, std::nullopt, 1, {40, 40}},
      {ActivityIndicatorViewStyle::White, std::nullopt, 2, {40, 40}},
      {ActivityIndicatorViewStyle::WhiteLarge, std::nullopt, 2, {40, 40}},
      {ActivityIndicatorViewStyle::WhiteLarge, std::nullopt, 3, {40.5, 40.5}},  // off the point grid
      {ActivityIndicatorViewStyle::Gray, std::nullopt, 1, {40.25, 40}},         // off the pixel grid
      {ActivityIndicatorViewStyle::Gray, std::nullopt, 1, {40, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.style) << " scale " << c.scale << " at " << c.centre.x);
    std::vector<std::shared_ptr<ActivityIndicatorView>> spinners = {std::make_shared<ActivityIndicatorView>(c.style),
                                                                    std::make_shared<StrokedSpinner>(c.style)};
    for (auto& s : spinners) {
      // The spinners are never started, so they must be told to stay on show while stopped.
      s->setHidesWhenStopped(false);
      s->setColor(c.color);
      s->setContentScaleFactor(c.scale);
      s->setCenter(c.centre);
      window->addSubview(s);
    }
    Transaction::flush();
    const auto kept = spinners[0]->layer()->contents();
    const auto stroked = spinners[1]->layer()->contents();
    // Both pictures are dereferenced below, so the test stops here if either is absent.
    ASSERT_TRUE(kept && stroked);
    const auto difference = testsupport::compareImages(*kept, *stroked, 0);
    EXPECT_TRUE(difference.sameSize);
    EXPECT_EQ(difference.differingPixels, 0u);
    // Taken out again so that the next row starts without these two in the window.
    for (auto& s : spinners) s->removeFromSuperview();
  }
}

}  // namespace

// A button's label shows the title of the button's state after every change:
// a title set anew with the same characters in other attributes, a state with
// a title of its own, and a plain title where the attributed one was taken away.
TEST_F(ControlsTest, AButtonsLabelShowsTheTitleOfItsStateAfterEachChange) {
  auto button = Button::buttonWithType(ButtonType::Custom);
  button->setFrame({10, 10, 120, 44});
  window->addSubview(button);
  const AttributedString red("Lagre", TextAttributes{Font::systemFont(17), Color{0.8f, 0.1f, 0.1f, 1}});
  const AttributedString blue("Lagre", TextAttributes{Font::systemFont(17), Color{0.1f, 0.2f, 0.8f, 1}});
  const AttributedString saving("Lagrer", TextAttributes{Font::boldSystemFont(17), Color::black()});
  // The button carries its titles from step to step. A title set for the highlighted state, for
  // instance, changes nothing until `setHighlighted(true)`, and the blue one returns when that
  // ends. `attributed` is empty where the label must hold plain text.
  const struct {
    const char* name;
    std::function<void()> change;
    std::optional<AttributedString> attributed;  // what the label holds
    std::optional<std::string> text;
  } steps[] = {
      {"attributed title", [&] { button->setAttributedTitle(red, kControlStateNormal); }, red, "Lagre"},
      {"same characters, another colour", [&] { button->setAttributedTitle(blue, kControlStateNormal); }, blue,
       "Lagre"},
      {"a title for the highlighted state, not shown yet",
       [&] { button->setAttributedTitle(saving, kControlStateHighlighted); }, blue, "Lagre"},
      {"highlighted", [&] { button->setHighlighted(true); }, saving, "Lagrer"},
      {"back to normal", [&] { button->setHighlighted(false); }, blue, "Lagre"},
      {"a plain title under the attributed one", [&] { button->setTitle("Enkel", kControlStateNormal); }, blue,
       "Lagre"},
      {"the attributed title taken away", [&] { button->setAttributedTitle(std::nullopt, kControlStateNormal); },
       std::nullopt, "Enkel"},
      {"attributed again", [&] { button->setAttributedTitle(red, kControlStateNormal); }, red, "Lagre"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // The button is not marked for layout by hand here, so each change must itself see to it that
    // the label is brought up to date.
    button->layoutIfNeeded();
    const auto& label = button->titleLabel();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), step.text);
    ASSERT_EQ(label->attributedText().has_value(), step.attributed.has_value());
    // A plain title has no runs to compare; its text was checked above.
    if (!step.attributed) continue;
    const auto shown = label->attributedText()->runs(), expected = step.attributed->runs();
    // Equal counts are required before the loop, which uses one index for both lists.
    ASSERT_EQ(shown.size(), expected.size());
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_TRUE(shown[i].attributes == expected[i].attributes);
  }
}
