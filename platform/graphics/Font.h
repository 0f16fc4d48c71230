#pragma once
// Fonts by name and size. Text is set with a fixed set of font files (the
// DejaVu families installed by scripts/setup, plus font files registered by
// the application, such as its icon font) and fixed rendering options (grey
// antialiasing, no hinting, unhinted metrics), never with whatever else the
// machine has installed: the same text has the same size and the same pixels
// on every machine.
//
// The names the screens ask for stand for installed families:
//   the system font           DejaVu Sans (bold: DejaVu Sans Bold)
//   "DINCondensed-Bold"       DejaVu Sans Condensed Bold
//   "Menlo", "Menlo-Regular"  DejaVu Sans Mono; "Menlo-Bold": its bold
//   "Helvetica", "Helvetica Neue", "HelveticaNeue"   DejaVu Sans
// Names are matched without regard to case; family names of the installed
// and registered fonts ("DejaVu Sans Mono", an icon font's family) work too.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"

namespace platform {

class Font {
 public:
  static Font systemFont(double size);
  static Font boldSystemFont(double size);
  /// The font of that name (see above) at the size, or nullopt for a name
  /// that is neither mapped nor the family of a known font file.
  static std::optional<Font> fontWithName(std::string_view name, double size);

  enum class TextStyle { Body };
  /// The font that text of the style uses at the default text size (body:
  /// the system font at 17 points).
  static Font preferredFontForTextStyle(TextStyle style);

  /// Makes the fonts of a TrueType or OpenType file available by their family
  /// names (an application's icon font with its private-use glyphs). Answers
  /// the families, or an empty list with *error set when the file holds no
  /// font.
  static std::vector<std::string> registerFontFile(const std::string& path, ErrorPtr* error = nullptr);
  /// Counts the font files registered so far: a text measured before the
  /// count changed may measure otherwise now.
  static unsigned long registrationCount();
  /// Why text cannot be set in every face of the font files above and the
  /// registered ones (a file missing, or one that cannot be opened, as when
  /// the process has no descriptor left); nothing when it can. Text whose
  /// font cannot be made would show empty boxes: an application checks this
  /// before it shows any.
  static std::optional<std::string> unusableFonts();

  /// The name it was asked for ("Menlo-Bold"; "System" and "System-Bold" for the system fonts).
  const std::string& fontName() const { return name_; }
  /// The installed family that draws it.
  const std::string& familyName() const { return *family_; }
  bool isBold() const { return bold_; }
  bool isCondensed() const { return condensed_; }
  /// Slanted (the family's oblique face).
  bool isItalic() const { return italic_; }
  double pointSize() const { return size_; }
  Font withSize(double size) const;
  /// The same family and size in its bold (regular) weight.
  Font withBold(bool bold) const;
  /// The same font slanted, or upright.
  Font withItalic(bool italic) const;

  friend bool operator==(const Font&, const Font&) = default;

 private:
  Font(std::string name, const std::string* family, bool bold, bool condensed, double size);

  std::string name_;
  // Kept once per family for the life of the process: copying a font copies
  // no family name, and equal families are the same pointer.
  const std::string* family_;
  bool bold_ = false;
  bool condensed_ = false;
  bool italic_ = false;
  double size_ = 12;
};

}  // namespace platform
