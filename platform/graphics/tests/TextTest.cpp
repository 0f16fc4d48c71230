/*
 * Checks font lookup, text measuring, layout and drawing against fixed numbers and against each
 * other. The later tests deal with what is kept between calls: helpers lay a text out, draw it and
 * hold the layout, so that results can be compared by value and by the address of the lines they
 * share. Results from kept state are set beside results made after everything kept has been
 * forgotten, under the text mutex. Fonts registered from a file stay known to the process, so
 * tests that use the icon font must work whichever of them runs first.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <thread>

#include "platform/core/Log.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Text.h"
#include "platform/graphics/internal/TextDrawing.h"
#include "platform/system/ProcessInfo.h"
#include "testsupport/Command.h"
#include "testsupport/NoDescriptorLeft.h"

using namespace platform;

namespace {

// Two tests register this file in one process, so neither may assume that the family is still
// unknown when it starts.
const std::string kIconFont = std::string(YS_PLATFORM_SOURCE_DIR) + "/graphics/tests/fixtures/fjellglyph.ttf";

// Pixels drawn (alpha above zero) in the picture.
int inkPixels(const Image& image) {
  int n = 0;
  // A faintly covered edge pixel counts as much as a full one, so the count can exceed the shape's
  // area. Callers therefore allow a margin or compare one count with another.
  for (int y = 0; y < image.pixelHeight(); ++y)
    for (int x = 0; x < image.pixelWidth(); ++x) n += image.pixelAt(x, y).alpha > 0;
  return n;
}

}  // namespace

TEST(Text, FontNamesMapToInstalledFamilies) {
  struct Case {
    const char* name;
    const char* family;
    bool bold, condensed;
  } cases[] = {
      {"DINCondensed-Bold", "DejaVu Sans", true, true},       {"Menlo", "DejaVu Sans Mono", false, false},
      {"Menlo-bold", "DejaVu Sans Mono", true, false},        {"Helvetica Neue", "DejaVu Sans", false, false},
      {"DejaVu Sans Mono", "DejaVu Sans Mono", false, false},
  };
  // The family is the one found, while fontName() must give back the name as it was asked for:
  // "Menlo-bold" keeps its small b although the face comes from DejaVu Sans Mono.
  for (const Case& c : cases) {
    std::optional<Font> f = Font::fontWithName(c.name, 12);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->familyName(), c.family) << c.name;
    EXPECT_EQ(f->isBold(), c.bold) << c.name;
    EXPECT_EQ(f->isCondensed(), c.condensed) << c.name;
    EXPECT_EQ(f->fontName(), c.name);
  }
  // A known style suffix does not rescue an unknown family: the lookup gives no font instead of
  // falling back to a default one.
  EXPECT_FALSE(Font::fontWithName("NoSuchFace-Bold", 12));
  EXPECT_EQ(Font::preferredFontForTextStyle(Font::TextStyle::Body).pointSize(), 17);
  EXPECT_EQ(Font::systemFont(-3).pointSize(), 0) << "a size of nothing";
}

TEST(Text, MetricsAreFixedAndTheSameOnEveryThread) {
  // The fonts and their options are fixed: these sizes hold on every machine
  // set up by scripts/setup.
  Size label = sizeWithFont("Fjellstue 12 km", Font::systemFont(15));
  EXPECT_NEAR(label.width, 114.717, 0.01);
  EXPECT_NEAR(label.height, 17.5, 0.5);
  Size bold = sizeWithFont("Fjellstue 12 km", Font::boldSystemFont(15));
  EXPECT_GT(bold.width, label.width);
  // 7.22 at 12 points is about 0.6 em for each digit, so the ten come to 72.2.
  Size mono = sizeWithFont("0123456789", *Font::fontWithName("Menlo", 12));
  EXPECT_NEAR(mono.width, 10 * 7.22, 0.1) << "ten monospaced digits";
  // Both faces are bold at 15 points, so the narrower width has to come from the condensing and
  // not from weight or size.
  Size condensed = sizeWithFont("Fjellstue", *Font::fontWithName("DINCondensed-Bold", 15));
  EXPECT_LT(condensed.width, sizeWithFont("Fjellstue", Font::boldSystemFont(15)).width);

  Size other;
  // Joined at once, so the write to other is finished before it is read. The sizes must then be
  // exactly equal, with no tolerance.
  std::thread([&] { other = sizeWithFont("Fjellstue 12 km", Font::systemFont(15)); }).join();
  EXPECT_EQ(other, label);
  // An empty string has no height either: it does not count as one blank line.
  EXPECT_EQ(sizeWithFont("", Font::systemFont(15)), (Size{0, 0}));
  // Twice 114.717 is 229.434. Glyph advances rounded to whole pixels at each size would miss that
  // by more than the tolerance.
  EXPECT_NEAR(sizeWithFont("Fjellstue 12 km", Font::systemFont(30)).width, 2 * label.width, 0.05)
      << "unhinted: sizes scale with the font";
}

TEST(Text, WrapsIntoAWidthAndTruncates) {
  AttributedString text("Turen går over fjellet til hytta ved vannet", {Font::systemFont(14)});
  TextLayout one(text);
  EXPECT_EQ(one.lineCount(), 1);
  TextLayout wrapped(text, 100);
  EXPECT_GE(wrapped.lineCount(), 3);
  EXPECT_LE(wrapped.size().width, 100);
  // Three lines or more should be about three times as high as one. The factor 2.5 leaves room for
  // line heights that do not add up exactly.
  EXPECT_GT(wrapped.size().height, 2.5 * one.size().height);
  // The same text and width need at least three lines above, so a count of two shows that the last
  // argument caps them.
  TextLayout twoLines(text, 100, TextAlignment::Left, LineBreakMode::WordWrap, 2);
  EXPECT_EQ(twoLines.lineCount(), 2);
  // No line count is passed here: the truncating mode by itself keeps the text to one line within
  // the width.
  TextLayout tail(text, 100, TextAlignment::Left, LineBreakMode::TruncateTail);
  EXPECT_EQ(tail.lineCount(), 1);
  EXPECT_LE(tail.size().width, 100);
  // Explicit line breaks start lines in every mode.
  EXPECT_EQ(TextLayout(AttributedString("a\nb", {})).lineCount(), 2);
  // The baseline is measured down from the top of the layout, so for one line it falls strictly
  // between zero and the height.
  EXPECT_GT(one.baseline(), 0);
  EXPECT_LT(one.baseline(), one.size().height);
}

TEST(Text, AttributedRunsKeepTheirFontsAndColours) {
  AttributedString text("Fjell", {Font::boldSystemFont(20), Color{1, 0, 0, 1}});
  text.append("glyph", {Font::systemFont(10), Color{0, 0, 1, 1}});
  ASSERT_EQ(text.runs().size(), 2u);
  // A run's start is an offset into the whole text: "Fjell" takes up 0 to 4, so the appended run
  // begins at 5.
  EXPECT_EQ(text.runs()[1].start, 5u);
  EXPECT_GT(text.size().width, sizeWithFont("Fjell", Font::boldSystemFont(20)).width);
  // drawAtPoint takes no context. It draws into the current one, which is the picture's while the
  // function runs, so the parameter goes unused.
  ImagePtr image = GraphicsContext::imageWithDrawing(text.size(), false, 1, [&](GraphicsContext&) {
    text.drawAtPoint({0, 0});
  });
  ASSERT_TRUE(image);
  // Red ink on the left, blue on the right, nothing of the other colour.
  int red = 0, blue = 0;
  for (int y = 0; y < image->pixelHeight(); ++y)
    for (int x = 0; x < image->pixelWidth(); ++x) {
      Image::Pixel p = image->pixelAt(x, y);
      // Pixels less than half covered are left out: at the glyphs' soft edges the colour values
      // are too small to judge.
      if (p.alpha < 128) continue;
      (x < image->pixelWidth() / 2 ? red : blue) += p.red > p.blue;
      // The first run is bold and twice as large, so it can reach past the middle. The last
      // quarter is where just the second run is expected.
      if (x >= image->pixelWidth() * 3 / 4) {
        EXPECT_LT(p.red, p.blue);
      }
    }
  EXPECT_GT(red, 20);
  // An outline-only run draws less ink than the filled one.
  TextAttributes outline{Font::boldSystemFont(30), Color::black()};
  // The sign of the stroke width picks the style: above zero the outline is drawn alone, below
  // zero the glyph is filled as well. Both attributes use a width of 3, so the fill makes the
  // difference in ink.
  outline.strokeWidth = 3;
  TextAttributes filled = outline;
  filled.strokeWidth = -3;
  auto ink = [](const TextAttributes& a) {
    AttributedString s("H", a);
    return inkPixels(*GraphicsContext::imageWithDrawing(s.size(), false, 1, [&](GraphicsContext&) {
      s.drawAtPoint({0, 0});
    }));
  };
  EXPECT_LT(ink(outline), ink(filled));
  EXPECT_GT(ink(outline), 0);
}

TEST(Text, IconFontFromAFileDrawsItsPrivateUseGlyphs) {
  ErrorPtr error;
  // The file's own family names come back, and these are what fontWithName accepts from then on.
  std::vector<std::string> families = Font::registerFontFile(kIconFont, &error);
  ASSERT_EQ(families, std::vector<std::string>{"Fjellglyph"}) << (error ? error->description() : "");
  std::optional<Font> icons = Font::fontWithName("Fjellglyph", 20);
  ASSERT_TRUE(icons);
  // U+E600, a filled square 0.7 em high from the baseline, 0.9 em advance.
  AttributedString square("\xEE\x98\x80", {*icons, Color::black()});
  // 0.9 em at 20 points is 18.
  EXPECT_NEAR(square.size().width, 18, 0.01);
  ImagePtr image = GraphicsContext::imageWithDrawing(square.size(), false, 1, [&](GraphicsContext&) {
    square.drawAtPoint({0, 0});
  });
  ASSERT_TRUE(image);
  // 0.7 em at 20 points is a square of 14 by 14, or 196 pixels. If partly covered edges add a row
  // and a column, it becomes 15 by 15, or 225, which is 29 more and still within the margin.
  EXPECT_NEAR(inkPixels(*image), 14 * 14, 30);
  // The middle of the square: 9 is half the advance of 18, and 7 above the baseline is half the
  // height of 14. Being inside the shape, the pixel must be fully opaque.
  EXPECT_EQ(image->pixelAt(9, static_cast<int>(TextLayout(square).baseline()) - 7).alpha, 255);
  // A file that holds no font.
  EXPECT_TRUE(Font::registerFontFile(std::string(YS_PLATFORM_SOURCE_DIR) + "/graphics/Font.h", &error).empty());
  EXPECT_TRUE(error);
}

// Fonts whose files cannot be opened (here: the process has no descriptor
// left when they are first needed) are told, by the check an application
// makes before it shows text, and as an error when text is set in them, not
// left empty or boxed without a word. In a process of its own: the fonts of
// this one may be made already.
TEST(Text, FontsThatCannotBeMadeAreTold) {
  constexpr const char* kChild = "YS_FONTS_WITHOUT_DESCRIPTORS";
  // The test runs itself again. The parent starts this executable with the variable set, and the
  // child takes this branch, prints what it found and returns before it could start a further
  // child.
  if (std::getenv(kChild)) {
    (void)Font::fontWithName("Menlo", 12);  // the font files read and indexed
    std::optional<std::string> problem;
    {
      // Descriptors are withheld for the check alone. They are free again when the text is set
      // below, so an error logged there comes from the remembered failure and not from a new
      // shortage.
      const testsupport::NoDescriptorLeft none;
      problem = Font::unusableFonts();
    }
    // Set in the face the check found unusable: it stays so.
    LogCapture log(false);
    (void)sizeWithFont("Fjellstue", Font::systemFont(12));
    // The parent reads these two lines. The second prints 1 when the expected error was logged and
    // 0 otherwise.
    std::printf("problem: %s\nlogged: %d\n", problem.value_or("none").c_str(),
                log.contains("*** Text: the font \"DejaVu Sans 12\" cannot be made, so its text cannot be shown"));
    return;
  }
  // The path is quoted for the shell, and the error stream is joined to the output, so that a
  // failing child's messages show up in the parent's report.
  const auto [said, status] = testsupport::runCommand(std::string(kChild) + "=1 '" + ProcessInfo::executablePath() +
                                                      "' --gtest_filter=Text.FontsThatCannotBeMadeAreTold 2>&1");
  // Which font file fails first is left open: the text is matched up to the directory here, and
  // from the end of the file name below.
  EXPECT_NE(said.find("problem: the font file /usr/share/fonts/truetype/dejavu/"), std::string::npos) << said;
  EXPECT_NE(said.find(" cannot be opened\nlogged: 1\n"), std::string::npos) << said;
  // With descriptors to spare, every font can be made.
  EXPECT_EQ(Font::unusableFonts(), std::nullopt);
}

// Fonts are looked up by name again and again: a name asked for before a
// font file is registered (on this thread or another) is looked up anew
// after it, and fonts found either way compare as their names and families do.
TEST(Text, NamesAskedBeforeAFontFileIsRegisteredFindItAfter) {
  // Another test in this process may have registered the file already. The name is then known from
  // the start, and the check that it was unknown is skipped.
  const bool registeredBefore = Font::fontWithName("Fjellglyph", 20).has_value();
  // The two promises fix the order: the other thread asks and finds its answer, this one registers
  // the file, and then the other asks again. Without them the first lookup could come after the
  // registration and prove nothing.
  std::promise<void> asked, registered;
  std::optional<Font> there;
  bool foundThereBefore = false;
  std::thread other([&] {
    foundThereBefore = Font::fontWithName("fjellglyph", 20).has_value();
    asked.set_value();
    registered.get_future().wait();
    there = Font::fontWithName("fjellglyph", 20);
  });
  asked.get_future().wait();
  ErrorPtr error;
  const auto families = Font::registerFontFile(kIconFont, &error);
  // The other thread is released and joined before any ASSERT, because a failing ASSERT returns
  // from the test, and destroying a std::thread that is still joinable terminates the process.
  registered.set_value();
  other.join();
  ASSERT_EQ(families, std::vector<std::string>{"Fjellglyph"}) << (error ? error->description() : "");
  if (!registeredBefore) {
    EXPECT_FALSE(foundThereBefore) << "unknown until its file is registered";
  }
  std::optional<Font> here = Font::fontWithName("Fjellglyph", 20);
  ASSERT_TRUE(here);
  ASSERT_TRUE(there);
  EXPECT_EQ(here->familyName(), "Fjellglyph");
  EXPECT_EQ(there->familyName(), "Fjellglyph");
  EXPECT_EQ(there->fontName(), "fjellglyph") << "the name as asked, not the one asked before";
  // Family and size are the same, but the names were asked for in different cases, and the name
  // takes part in the comparison.
  EXPECT_NE(*here, *there);

  struct Pair {
    const char* what;
    Font a, b;
    bool equal;
  } const pairs[] = {
      {"one name twice", *Font::fontWithName("Menlo", 12), *Font::fontWithName("Menlo", 12), true},
      {"resized to the same size", Font::fontWithName("Menlo", 14)->withSize(12), *Font::fontWithName("Menlo", 12),
       true},
      {"the system font twice", Font::systemFont(12), Font::systemFont(12), true},
      {"two sizes", *Font::fontWithName("Menlo", 12), *Font::fontWithName("Menlo", 13), false},
      {"one name asked in two cases", *Font::fontWithName("Menlo", 12), *Font::fontWithName("menlo", 12), false},
      {"another family", *Font::fontWithName("DejaVu Sans Mono", 12), *Font::fontWithName("DejaVu Sans", 12), false},
  };
  for (const Pair& p : pairs) EXPECT_EQ(p.a == p.b, p.equal) << p.what;
  EXPECT_EQ(Font::fontWithName("DejaVu Sans Mono", 12)->familyName(), Font::fontWithName("Menlo", 12)->familyName());
}

namespace {

// One layout's outcome: its measurements, a copy of its pixels, and the layout itself. While the
// layout is held, the address of its lines cannot be given to another one, so equal addresses
// really mean shared lines.
struct Drawn {
  Size size;
  int lines = 0;
  double baseline = 0;
  std::vector<uint8_t> pixels;
  std::shared_ptr<TextLayout> layout;  // held, so that what it shares stays put
  // An identity to compare, not to read through: two layouts with the same address here were laid
  // out once between them.
  const void* shared() const { return graphics_internal::sharedLines(*layout); }

  // Exact equality, down to each byte of the picture. The shared address is left out, because
  // separately made layouts may well give the same result.
  bool sameResult(const Drawn& o) const {
    return size == o.size && lines == o.lines && baseline == o.baseline && pixels == o.pixels;
  }
};

// The arguments of one TextLayout, gathered so that a test can vary one and leave the others
// alone. A width of zero or less means that the text is not wrapped.
struct Setting {
  AttributedString text;
  double width = 0;
  TextAlignment alignment = TextAlignment::Left;
  LineBreakMode mode = LineBreakMode::WordWrap;
  int lines = 0;
};

Drawn layOutAndDraw(const Setting& s) {
  auto layout = std::make_shared<TextLayout>(s.text, s.width, s.alignment, s.mode, s.lines);
  Drawn d{layout->size(), layout->lineCount(), layout->baseline(), {}, layout};
  ImagePtr image = GraphicsContext::imageWithDrawing({120, 60}, false, 2, [&](GraphicsContext& c) {
    c.drawText(*layout, {0.25, 0.5});
  });
  // Copied by whole rows, since the image and its pixels are gone once this returns.
  d.pixels.assign(image->pixels(), image->pixels() + image->bytesPerRow() * static_cast<size_t>(image->pixelHeight()));
  return d;
}

// Laid out with nothing kept from before.
Drawn freshly(const Setting& s) {
  {
    // Forgetting needs the text mutex. The inner scope lets it go before the text is laid out
    // again.
    std::lock_guard lock(graphics_internal::textMutex());
    graphics_internal::forgetTextLayouts();
  }
  return layOutAndDraw(s);
}

}  // namespace

TEST(Text, KeptLayoutsGiveWhatAFreshLayoutGives) {
  const TextAttributes plain{Font::systemFont(13), Color::black()};
  const std::string words = "Stien over Breiskard til den gamle stølen";
  const Setting base{AttributedString(words, plain), 90, TextAlignment::Left, LineBreakMode::WordWrap, 2};
  // Returns a changed copy, so base stays as it was for the comparisons in every round.
  auto with = [&](auto change) {
    Setting s = base;
    change(s);
    return s;
  };
  // Each changes one input, and each must be laid out anew.
  struct Change {
    const char* name;
    Setting setting;
    // Whether the change can be seen. Splitting the text into runs with equal attributes cannot,
    // yet it must still not share the lines of the unsplit text.
    bool looksDifferent = true;
  } changes[] = {
      {"text", with([&](Setting& s) { s.text = AttributedString("Sten" + words.substr(5), plain); })},
      {"colour", with([&](Setting& s) {
         // Colour leaves the size, line count and baseline as they were, so the pixels alone can
         // reveal lines wrongly taken from the black text.
         s.text.modifyAttributes([](TextAttributes& a) { a.color = Color{1, 0, 0, 1}; });
       })},
      {"font", with([&](Setting& s) {
         s.text.modifyAttributes([](TextAttributes& a) { a.font = Font::boldSystemFont(13); });
       })},
      {"size",
       with([&](Setting& s) { s.text.modifyAttributes([](TextAttributes& a) { a.font = Font::systemFont(14); }); })},
      {"underline", with([&](Setting& s) { s.text.modifyAttributes([](TextAttributes& a) { a.underline = true; }); })},
      {"outline", with([&](Setting& s) { s.text.modifyAttributes([](TextAttributes& a) { a.strokeWidth = 3; }); })},
      {"runs", with([&](Setting& s) {
         // Cut after "Stien ", with the same attributes on both parts: the same words and the same
         // look, in two runs instead of one.
         s.text = AttributedString(words.substr(0, 6), plain);
         s.text.append(words.substr(6), plain);
       }),
       false},
      {"width", with([](Setting& s) { s.width = 70; })},
      {"alignment", with([](Setting& s) { s.alignment = TextAlignment::Right; })},
      {"line breaks", with([](Setting& s) { s.mode = LineBreakMode::CharWrap; })},
      {"line count", with([](Setting& s) { s.lines = 1; })},
      {"truncation", with([](Setting& s) { s.mode = LineBreakMode::TruncateMiddle; })},
  };
  const Drawn first = freshly(base);
  EXPECT_EQ(first.lines, 2);
  const Drawn again = layOutAndDraw(base);
  EXPECT_EQ(again.shared(), first.shared()) << "laid out once";
  EXPECT_TRUE(again.sameResult(first));
  for (const auto& [name, setting, looksDifferent] : changes) {
    // Laid out again in each round, because the freshly() call near the end of the round before
    // has forgotten the kept layouts.
    const Drawn kept = layOutAndDraw(base);
    const Drawn changed = layOutAndDraw(setting);
    EXPECT_NE(changed.shared(), kept.shared()) << name;
    EXPECT_EQ(changed.sameResult(kept), !looksDifferent) << name;
    // Right after base was kept, the changed setting must still give what it gives with nothing
    // kept.
    EXPECT_TRUE(changed.sameResult(freshly(setting))) << name;
    EXPECT_TRUE(layOutAndDraw(base).sameResult(first)) << name << ": and back";
  }
  // Settings unwrapped text ignores do not lay it out again.
  const Setting oneLine{AttributedString(words, plain), 0, TextAlignment::Left, LineBreakMode::TruncateTail, 3};
  // Width 0 and width -1 both mean unwrapped, and a cap of 3 lines or none makes no difference to
  // a text in one line.
  Setting unwrapped = oneLine;
  unwrapped.width = -1;
  unwrapped.lines = 0;
  // Both results live until the end of the statement, so their addresses can match just by
  // sharing.
  EXPECT_EQ(layOutAndDraw(oneLine).shared(), layOutAndDraw(unwrapped).shared());
}

TEST(Text, ATextMeasuredInOneLineIsDrawnAsIfSetIntoItsWidth) {
  const TextAttributes plain{Font::systemFont(13), Color::black()};
  struct Case {
    const char* text;
    double extra;  // the width less the text's own
    bool shared;
  } cases[] = {
      {"Fjellstue 12 km", 0, true},
      {"Fjellstue 12 km", 7.5, true},
      {"Fjellstue 12 km", -0.5, false},  // cut with an ellipsis
      {"Seter\nStøl ved vannet", 0, true},
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 12", 4, false},  // right to left: at the width's right edge
  };
  for (const Case& c : cases) {
    const AttributedString text(c.text, plain);
    // Measured without a width, as a caller does to find out how much room the text needs. The
    // line is now kept for the next layout.
    const Drawn measured = freshly({text, 0, TextAlignment::Left, LineBreakMode::Clip, 1});
    const Setting set{text, measured.size.width + c.extra, TextAlignment::Left, LineBreakMode::TruncateTail, 1};
    // Not laid out freshly: this call has to find the measured line, or decide that it cannot use
    // it. At half a point too narrow the text is cut, so sharing the whole line would be wrong.
    const Drawn drawn = layOutAndDraw(set);
    EXPECT_EQ(drawn.shared() == measured.shared(), c.shared) << c.text << " " << c.extra;
    EXPECT_TRUE(drawn.sameResult(freshly(set))) << c.text << " " << c.extra;
  }
}

TEST(Text, MeasuringGivesWhatALayoutsSizeGives) {
  const TextAttributes plain{Font::systemFont(13), Color::black()};
  const TextAttributes large{Font::boldSystemFont(17), Color{0.2, 0.4, 0.6, 1}};
  AttributedString mixed("Hytta ved ", plain);
  mixed.append("Storvatnet", large);
  mixed.append(" er åpen hele året", plain);
  // Widths that are not finite must come out the same from both ways of measuring. NaN is unequal
  // even to itself, so the size checks below also fail if one leaks into a size.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Setting settings[] = {
      {mixed, 0, TextAlignment::Left, LineBreakMode::Clip, 1},
      {mixed, 90, TextAlignment::Left, LineBreakMode::WordWrap, 0},
      {mixed, 90, TextAlignment::Center, LineBreakMode::WordWrap, 2},
      {mixed, 90, TextAlignment::Right, LineBreakMode::CharWrap, 0},
      {mixed, 120, TextAlignment::Left, LineBreakMode::TruncateMiddle, 1},
      {AttributedString("Seter\nStøl ved vannet", plain), 0, TextAlignment::Left, LineBreakMode::Clip, 1},
      {AttributedString("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 12", plain), 60, TextAlignment::Left,
       LineBreakMode::TruncateTail, 1},
      {AttributedString("Fjellstue", plain), nan, TextAlignment::Left, LineBreakMode::WordWrap, -3},
      {AttributedString("Fjellstue", plain), inf, TextAlignment::Left, LineBreakMode::WordWrap, 0},
      {AttributedString(), 90, TextAlignment::Left, LineBreakMode::WordWrap, 0},
  };
  for (size_t i = 0; i < std::size(settings); ++i) {
    const Setting& s = settings[i];
    // Measured first, with nothing kept: what a layout made after it finds
    // must be what a fresh layout gives.
    {
      std::lock_guard lock(graphics_internal::textMutex());
      graphics_internal::forgetTextLayouts();
    }
    const Size measured = measureText(s.text, s.width, s.alignment, s.mode, s.lines);
    const Drawn after = layOutAndDraw(s);
    EXPECT_EQ(measured, after.size) << i;
    EXPECT_TRUE(after.sameResult(freshly(s))) << i;
    // And measured again from what the layouts keep.
    EXPECT_EQ(measureText(s.text, s.width, s.alignment, s.mode, s.lines), after.size) << i;
  }
}

// Plain runs are shown from their kept glyphs rather than through pango's
// renderer: every pixel must be the one the renderer gives, whatever the
// runs, lines, alignment, transform or fade; runs that need the renderer
// (decorations, backgrounds, missing glyphs) still go through it.
TEST(Text, KeptGlyphRunsDrawWhatTheRendererDraws) {
  const TextAttributes plain{Font::systemFont(15), Color::black()};
  auto with = [&](auto change) {
    TextAttributes a = plain;
    change(a);
    return a;
  };
  AttributedString twoRuns("Fjell", {Font::boldSystemFont(20), Color{1, 0, 0, 1}});
  twoRuns.append("glyph ", {Font::systemFont(10), Color{0, 0, 1, 0.5f}});
  twoRuns.append("hytte", {*Font::fontWithName("Menlo", 12), Color{0.2f, 0.6f, 0.1f, 0.8f}});
  struct Case {
    const char* name;
    AttributedString text;
    double width = 0;
    TextAlignment alignment = TextAlignment::Left;
    LineBreakMode mode = LineBreakMode::WordWrap;
    // Whether the kept glyphs can be drawn without the renderer. For the widest text, pango counts
    // 1024 units to a point in an int, which ends near 2097151 points: 12000 letters pass that
    // once they average about 175 points, and W at 200 points is wider.
    bool direct = true;
  } cases[] = {
      {"one run", AttributedString("Fjellstue 12 km", plain)},
      {"runs in fonts and colours", twoRuns},
      {"wrapped and centred", AttributedString("Stien over Breiskard til den gamle stølen ved vatnet", plain), 120,
       TextAlignment::Center},
      {"right-aligned, cut at the tail", AttributedString("Et svært langt stadnamn i Nordre Vikdal", plain), 90,
       TextAlignment::Right, LineBreakMode::TruncateTail},
      {"cut in the middle", AttributedString("Kvitfjellhytta ved Sørbreen", plain), 80, TextAlignment::Left,
       LineBreakMode::TruncateMiddle},
      {"combining marks",
       AttributedString("Åse e\xCC\x81 n\xCC\x83 a\xCC\x8A\xCC\xA3 x\xCC\x81\xCC\x82\xCC\x83 Q\xCC\x87\xCC\xA3",
                        plain)},
      {"right to left",
       AttributedString("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D abc \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", plain)},
      {"tab and new line", AttributedString("Løype\t3 km\nHytte\n\nSlutt", plain)},
      {"outline only", AttributedString("Topp", with([](TextAttributes& a) { a.strokeWidth = 3; }))},
      {"filled with outline", AttributedString("Topp", with([](TextAttributes& a) { a.strokeWidth = -4; }))},
      {"transparent", AttributedString("Skjult", with([](TextAttributes& a) {
                                         a.color = Color{0, 0, 0, 0};
                                       }))},
      {"underlined", AttributedString("Under", with([](TextAttributes& a) { a.underline = true; })), 0,
       TextAlignment::Left, LineBreakMode::WordWrap, false},
      {"a glyph no font has",
       AttributedString("a\xEE\x98\x99"
                        "b",
                        plain),
       0, TextAlignment::Left, LineBreakMode::WordWrap, false},
      {"wider than pango units reach",
       AttributedString(std::string(12000, 'W'), {Font::systemFont(200), Color::black()}), 0, TextAlignment::Left,
       LineBreakMode::WordWrap, false},
      {"on a background", AttributedString("Bak", with([](TextAttributes& a) {
                                             a.backgroundColor = Color{1, 1, 0, 0.5f};
                                           })),
       0, TextAlignment::Left, LineBreakMode::WordWrap, false},
  };
  // Unchanged, enlarged, turned and mirrored: glyph positions and shapes have to agree under each
  // of them.
  const AffineTransform transforms[] = {
      AffineTransform::identity(),
      AffineTransform::scale(2, 2),
      AffineTransform::rotation(0.3).translatedBy(60, 10),
      AffineTransform::scale(1.5, -1.5).translatedBy(0, -100),
  };
  constexpr int kWidth = 320, kHeight = 160;
  // Paints into a cleared surface of its own and returns the bytes. The flag forces pango's
  // renderer; without it the layout takes the path it qualifies for. The fractional origin puts
  // glyphs between pixels, where a difference in rounding would show.
  auto draw = [&](const TextLayout& layout, const AffineTransform& ctm, double alpha, bool throughRenderer) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    graphics_internal::paintText(cr, layout, {10.3, 20.7}, ctm, alpha, throughRenderer);
    cairo_destroy(cr);
    // Cairo asks for a flush before a surface's memory is read directly, so that pending drawing
    // has reached it.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const auto size = static_cast<std::ptrdiff_t>(cairo_image_surface_get_stride(surface)) * kHeight;
    // Copied while the surface still exists, as the data belongs to it.
    std::vector<unsigned char> pixels(data, data + size);
    cairo_surface_destroy(surface);
    return pixels;
  };
  for (const Case& c : cases) {
    TextLayout layout(c.text, c.width, c.alignment, c.mode);
    EXPECT_EQ(graphics_internal::drawsGlyphsDirectly(layout), c.direct) << c.name;
    bool inked = false;
    for (size_t t = 0; t < std::size(transforms); ++t)
      for (double alpha : {1.0, 0.5}) {
        auto renderer = draw(layout, transforms[t], alpha, true);
        EXPECT_TRUE(draw(layout, transforms[t], alpha, false) == renderer)
            << c.name << ", transform " << t << ", alpha " << alpha;
        // Two blank pictures would compare equal, so at least one of the eight drawings must have
        // left a mark for the comparison to mean anything.
        inked = inked || std::any_of(renderer.begin(), renderer.end(), [](unsigned char b) { return b != 0; });
      }
    EXPECT_EQ(inked, std::string_view(c.name) != "transparent") << c.name;
  }
}
