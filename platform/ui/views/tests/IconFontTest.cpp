/*
 * Checks that the icon font can be registered and that its characters come out as pictures of
 * their own. Characters are drawn into small images, whose dark pixels are counted or which are
 * compared with each other, so the tests judge what is seen and not just what the font reports.
 * Two tests use a temporary bundle to see registration with and without the font file; the others
 * work in a window and include a comparison with a stored picture. Captured log lines show that a
 * problem is told once and not at each draw.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ViewTestSupport.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/system/Bundle.h"
#include "platform/ui/views/IconFont.h"
#include "platform/ui/views/Label.h"
#include "testsupport/Environment.h"
#include "testsupport/TempDir.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;

namespace {

using viewtest::golden;
using viewtest::WindowTest;

// One character drawn black on clear, 24 points at scale 1.
ImagePtr draw(const std::string& text, const Font& font) {
  // At scale 1 a point is a pixel, so the pixel counts in the tests hold for this 32 by 32 image
  // and a font of 24 points; another size or scale needs other limits.
  return GraphicsContext::imageWithDrawing({32, 32}, false, 1, [&](GraphicsContext&) {
    drawTextAtPoint(text, {4, 4}, font, Color::black());
  });
}

// Counts pixels that are more than half opaque and ignores colour, so the faint edges of smoothed
// shapes do not add up to a glyph.
size_t inkPixels(const Image& image) {
  size_t n = 0;
  for (int y = 0; y < image.pixelHeight(); ++y)
    for (int x = 0; x < image.pixelWidth(); ++x)
      if (image.pixelAt(x, y).alpha > 128) ++n;
  return n;
}

class IconFontTest : public WindowTest {};

// Registration happens once per process (each test runs in a process of its
// own): these two see the first attempt, from a bundle of their own.
class IconFontBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so that the surroundings of the test run have no say in where the font comes from.
    environment.set(IconFont::kFileVariable, nullptr);
    Bundle::setMainBundlePath(bundle.path().string());
  }
  // The main bundle path is shared by the whole process. It is reset here, before the fixture's
  // members are destroyed, so it does not outlive the temporary directory it names.
  void TearDown() override { Bundle::setMainBundlePath(""); }
  testsupport::ScopedEnvironment environment;
  testsupport::TempDir bundle{"icon-font-bundle"};
};

TEST_F(IconFontBundleTest, TheFontIsRegisteredFromTheBundlesFile) {
  const std::vector<uint8_t> bytes = IconFont::makeFontFile();
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before registration reads it. Binary mode keeps the bytes as they are on platforms that would
  // translate line ends.
  std::ofstream(bundle.path() / std::string(IconFont::kFileName), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(IconFont::registerFont());
  EXPECT_EQ(IconFont::font(20).familyName(), "DOvuViviri");
  EXPECT_GT(inkPixels(*draw(IconFont::character(0xE618), IconFont::font(24))), 30u);
}

TEST_F(IconFontBundleTest, WithoutTheFileTheTextFontsStandInAndItIsLogged) {
  LogCapture log(false);
  EXPECT_FALSE(IconFont::registerFont());
  // The second attempt fails like the first but must not log again, hence the count of 1 below.
  EXPECT_FALSE(IconFont::registerFont());
  EXPECT_EQ(log.count("DOvuViviri could not be registered: no DOvuViviri.ttf in the bundle"), 1u);
  // A caller still gets a usable font after the failure, of the system font's family.
  EXPECT_EQ(IconFont::font(20).familyName(), Font::systemFont(20).familyName());
}

TEST_F(IconFontTest, TheFontIsFoundByNameAndEveryGlyphHasItsOwnPicture) {
  ASSERT_TRUE(IconFont::registerFont());
  auto font = Font::fontWithName("DOvuViviri", 24);
  ASSERT_TRUE(font);
  EXPECT_EQ(font->familyName(), "DOvuViviri");
  // The name is matched without regard to case.
  EXPECT_TRUE(Font::fontWithName("dovuviviri", 12));

  const auto codes = IconFont::codePoints();
  EXPECT_EQ(codes.size(), 35u);
  // This code has no glyph, so its picture is the placeholder that the real glyphs are held
  // against.
  ImagePtr box = draw(IconFont::character(0xE6FF), *font);
  ASSERT_TRUE(box);
  EXPECT_GT(inkPixels(*box), 40u) << "the placeholder shows";
  std::vector<ImagePtr> pictures;
  for (char32_t c : codes) {
    SCOPED_TRACE(format("U+%04X %@", static_cast<unsigned>(c), std::string(IconFont::glyphName(c))));
    ImagePtr p = draw(IconFont::character(c), *font);
    ASSERT_TRUE(p);
    EXPECT_GT(inkPixels(*p), 30u);
    EXPECT_GT(testsupport::compareImages(*p, *box, 40).differingPixels, 20u) << "not the placeholder";
    // Each picture is compared with those drawn before it, which for 35 glyphs makes 35 * 34 / 2 =
    // 595 pairs. Two codes that shared a drawing would show up here.
    for (const auto& other : pictures) EXPECT_GT(testsupport::compareImages(*p, *other, 40).differingPixels, 10u);
    pictures.push_back(p);
  }
  // Text in the icon font that is no icon still shows, in the text fonts.
  EXPECT_GT(inkPixels(*draw("A", *font)), 20u);
}

TEST_F(IconFontTest, ACodePointWithoutAGlyphIsAPlaceholderLoggedOnce) {
  LogCapture log(false);
  auto label = std::make_shared<Label>(Rect(0, 0, 100, 30));
  TextAttributes icons{.font = IconFont::font(20)};
  // U+E6A0 has no glyph and stands on both sides of U+E626, which has one.
  AttributedString text(IconFont::character(0xE6A0) + IconFont::character(0xE626) + IconFont::character(0xE6A0), icons);
  text.append(IconFont::character(0xE6A1), TextAttributes{.font = Font::systemFont(20)});  // not the icon font
  label->setAttributedText(text);
  window->addSubview(label);
  window->snapshot();
  // Asks for a second drawing, so the missing glyph is met again in a later pass and the single
  // log line is shown to hold across passes.
  label->setNeedsDisplay();
  window->snapshot();
  EXPECT_EQ(log.count("no glyph for U+E6A0"), 1u);
  EXPECT_EQ(log.count("U+E626"), 0u);
  EXPECT_EQ(log.count("U+E6A1"), 0u);
}

TEST_F(IconFontTest, TheGlyphsInAGrid) {
  // Set before the window is made and drawn, as the stored picture depends on the scale.
  Screen::mainScreen().setScale(2);
  const auto codes = IconFont::codePoints();
  // Rounds up, so a last row that is not full still gets its space: 35 codes give 41 / 7 = 5 rows,
  // and 36 would give 6.
  const int columns = 7, rows = (static_cast<int>(codes.size()) + columns - 1) / columns;
  auto grid = std::make_shared<Window>(Rect(0, 0, columns * 50, rows * 56));
  grid->setBackgroundColor(Color::white());
  grid->makeKeyAndVisible();
  for (size_t i = 0; i < codes.size(); ++i) {
    // Cells are 50 by 56 and fill row by row: index 8 lands in column 1 of row 1, at (50,56). The
    // icon takes 34 points of the height from 4 down, and the caption the 14 below it.
    const double x = static_cast<double>(i % columns) * 50, y = static_cast<double>(i / columns) * 56;
    auto icon = std::make_shared<Label>(Rect(x, y + 4, 50, 34));
    icon->setAttributedText(AttributedString(IconFont::character(codes[i]), {.font = IconFont::font(28)}));
    icon->setTextAlignment(TextAlignment::Center);
    grid->addSubview(icon);
    auto caption = std::make_shared<Label>(Rect(x, y + 38, 50, 14));
    caption->setText(format("%04X", static_cast<unsigned>(codes[i])));
    caption->setFont(Font::systemFont(9));
    caption->setTextColor(Color::withWhite(0.4f, 1));
    caption->setTextAlignment(TextAlignment::Center);
    grid->addSubview(caption);
  }
  ImagePtr picture = grid->snapshot();
  ASSERT_TRUE(picture);
  EXPECT_TRUE(testsupport::matchesGolden(*picture, golden("icon-glyphs"), {2, 30}));
}

}  // namespace
