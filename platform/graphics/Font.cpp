/*
 * Resolves font names to a family and its traits, and turns fonts into pango descriptions, against
 * a fontconfig configuration of its own. One font system, built on first use, holds that
 * configuration, the pango font map and an index of lower-case names. A lookup tries the calling
 * thread's recent names first and takes the text mutex only on a miss. Registering a file extends
 * the index under the same mutex and raises a counter, which makes each thread drop its recent
 * names at its next lookup.
 */
#include "platform/graphics/Font.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "platform/core/Log.h"
#include "platform/core/Sanitizers.h"
#include "platform/graphics/internal/TextDrawing.h"
#include "platform/text/Unicode.h"

namespace platform {

namespace {

// The font files text is set with (fonts-dejavu-core and fonts-dejavu-extra).
constexpr const char* kFontDirectory = "/usr/share/fonts/truetype/dejavu/";
constexpr const char* kFontFiles[] = {"DejaVuSans.ttf",
                                      "DejaVuSans-Bold.ttf",
                                      "DejaVuSansMono.ttf",
                                      "DejaVuSansMono-Bold.ttf",
                                      "DejaVuSansCondensed-Bold.ttf",
                                      "DejaVuSans-Oblique.ttf",
                                      "DejaVuSans-BoldOblique.ttf",
                                      "DejaVuSansMono-Oblique.ttf",
                                      "DejaVuSansMono-BoldOblique.ttf"};
// These must be spelled as the font files spell their family, since the name is handed to pango to
// find the face.
constexpr const char* kSans = "DejaVu Sans";
constexpr const char* kMono = "DejaVu Sans Mono";

// The one copy of a family's name that fonts point to. The names are few
// (the installed families and the registered ones) and live as long as the
// process, as fonts may be copied on any thread until it ends.
const std::string* familyNamed(std::string_view family) {
  // This lock is separate from textMutex because the system fonts come here without holding that
  // one.
  static auto* mutex = new std::mutex;
  // A std::set never moves its elements, so the addresses handed out stay valid as more families
  // are added. The transparent comparison lets find take a string_view without making a string.
  static auto* families = new std::set<std::string, std::less<>>;
  std::lock_guard lock(*mutex);
  auto it = families->find(family);
  if (it == families->end()) it = families->emplace(family).first;
  return &*it;
}

// What a name stands for. The family is null only in the remembered entry of a name that was not
// found.
struct Face {
  const std::string* family = nullptr;
  bool bold = false;
  bool condensed = false;
};

// The text mutex guards the index and the font map: both are read by lookups and changed when a
// file is registered.
struct FontSystem {
  FcConfig* config = nullptr;
  PangoFontMap* map = nullptr;
  cairo_font_options_t* options = nullptr;
  std::map<std::string, Face> names;  // lower-case name → face
};

std::string lower(std::string_view s) { return asciiLowercase(s); }

// Adds the family and PostScript names of the fonts that the file added.
std::vector<std::string> indexFonts(FontSystem& fs, const std::string& file) {
  std::vector<std::string> families;
  // The set belongs to the configuration and must not be freed here. It lists the fonts of all
  // files added so far, so those of this file are picked out by path; one file may hold several.
  FcFontSet* set = FcConfigGetFonts(fs.config, FcSetApplication);
  for (int i = 0; set && i < set->nfont; ++i) {
    FcPattern* p = set->fonts[i];
    FcChar8* path = nullptr;
    if (FcPatternGetString(p, FC_FILE, 0, &path) != FcResultMatch || file != reinterpret_cast<char*>(path)) continue;
    // These values stand when the pattern does not state a weight or a width.
    int weight = FC_WEIGHT_REGULAR, width = FC_WIDTH_NORMAL;
    FcPatternGetInteger(p, FC_WEIGHT, 0, &weight);
    FcPatternGetInteger(p, FC_WIDTH, 0, &width);
    FcChar8* family = nullptr;
    std::string first;
    // A font may carry several family names. All of them lead to the first one, so fonts found by
    // any of the names share one family pointer.
    for (int k = 0; FcPatternGetString(p, FC_FAMILY, k, &family) == FcResultMatch; ++k) {
      std::string name = reinterpret_cast<char*>(family);
      if (k == 0) first = name;
      // A family name already in the index keeps its face, so a later file cannot redirect it. It
      // stands for the regular face whatever the weight of this file.
      if (!fs.names.count(lower(name))) fs.names[lower(name)] = Face{familyNamed(first), false, false};
      if (std::find(families.begin(), families.end(), name) == families.end()) families.push_back(name);
    }
    FcChar8* postscript = nullptr;
    // A PostScript name means one exact face, so it carries the traits and replaces an earlier
    // entry. A font of weight 200 (bold) and width 75 (condensed, where normal is 100) becomes
    // bold and condensed; one of weight 180 (semi-bold) counts as regular.
    if (!first.empty() && FcPatternGetString(p, FC_POSTSCRIPT_NAME, 0, &postscript) == FcResultMatch)
      fs.names[lower(reinterpret_cast<char*>(postscript))] =
          Face{familyNamed(first), weight >= FC_WEIGHT_BOLD, width < FC_WIDTH_NORMAL};
  }
  return families;
}

FontSystem* createFontSystem() {
  auto* fs = new FontSystem;
  // A newly created configuration is empty: it holds none of the machine's fonts, only the files
  // added below.
  fs->config = FcConfigCreate();
  for (const char* file : kFontFiles) {
    std::string path = std::string(kFontDirectory) + file;
    if (!FcConfigAppFontAddFile(fs->config, reinterpret_cast<const FcChar8*>(path.c_str())))
      log("Font file %s is missing: text falls back to the other fonts (scripts/setup installs it)", path);
    else
      indexFonts(*fs, path);
  }
  struct Alias {
    const char* name;
    const char* family;
    bool bold, condensed;
  };
  // The names must be in lower case, as lookups lower the name asked for before they search. They
  // are entered after the files and so win over a font of the same name.
  const Alias aliases[] = {
      {"system", kSans, false, false},          {"system-bold", kSans, true, false},
      {"dincondensed-bold", kSans, true, true}, {"menlo", kMono, false, false},
      {"menlo-regular", kMono, false, false},   {"menlo-bold", kMono, true, false},
      {"helvetica", kSans, false, false},       {"helvetica neue", kSans, false, false},
      {"helveticaneue", kSans, false, false},
  };
  for (const Alias& a : aliases) fs->names[a.name] = Face{familyNamed(a.family), a.bold, a.condensed};
  // The FreeType kind is asked for by name because only a fontconfig-based map can take the
  // configuration set on the next line.
  fs->map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fs->map), fs->config);
  fs->options = cairo_font_options_create();
  cairo_font_options_set_antialias(fs->options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(fs->options, CAIRO_HINT_STYLE_NONE);
  // Without metric hinting, advances are not rounded to whole pixels, so the width of a text grows
  // evenly with its size.
  cairo_font_options_set_hint_metrics(fs->options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_subpixel_order(fs->options, CAIRO_SUBPIXEL_ORDER_DEFAULT);
  return fs;
}

// Made once, never destroyed: threads may set text until the process ends.
FontSystem& fontSystem() {
  static FontSystem* fs = createFontSystem();
  return *fs;
}

// NaN, infinite, zero and negative sizes become 0, and 12000 becomes 10000. A NaN kept in a font
// would make it unequal to itself, and the cap keeps the size in pango units within an int.
double sanitizedSize(double size) { return std::isfinite(size) && size > 0 ? std::min(size, 10000.0) : 0; }

// The pointer is kept so that making a system font does not lock and search the family names each
// time.
const std::string* sansFamily() {
  static const std::string* family = familyNamed(kSans);
  return family;
}

// Moved by each font file added: the names looked up before may stand for
// other faces since.
std::atomic<unsigned long> gRegistrations{0};

// The faces this thread looked up lately, by the name as asked (a screen
// asks for the same few names again and again); forgotten when fonts are
// registered. Plain data, so that it needs no tearing down when the thread
// ends; longer names are looked up every time.
struct RecentFace {
  // Not terminated by a null: the length says where the name ends, and a name of 32 bytes fills
  // the array.
  char name[32];
  unsigned char length;
  // Names that were not found are remembered as well, so asking again for an unknown font needs no
  // lock either.
  bool found;
  Face face;
};
struct RecentFaces {
  std::array<RecentFace, 16> faces;
  // The slots form a ring: count is how many are filled, at most 16, and next is the one to write.
  size_t count = 0, next = 0;
  unsigned long registrations = 0;
};
thread_local RecentFaces tRecentFaces;

}  // namespace

Font::Font(std::string name, const std::string* family, bool bold, bool condensed, double size)
    : name_(std::move(name)), family_(family), bold_(bold), condensed_(condensed), size_(sanitizedSize(size)) {}

Font Font::systemFont(double size) { return Font("System", sansFamily(), false, false, size); }
Font Font::boldSystemFont(double size) { return Font("System-Bold", sansFamily(), true, false, size); }

std::optional<Font> Font::fontWithName(std::string_view name, double size) {
  RecentFaces& recent = tRecentFaces;
  // Read before the index is searched. If a file is registered in between, the new entry is stored
  // under the old count and is dropped at the next call; reading the count afterwards could keep
  // an outdated face.
  const unsigned long registrations = gRegistrations.load(std::memory_order_acquire);
  if (recent.registrations != registrations) {
    recent.count = recent.next = 0;
    recent.registrations = registrations;
  }
  const RecentFace* known = nullptr;
  for (size_t i = 0; i < recent.count && !known; ++i) {
    const RecentFace& r = recent.faces[i];
    // Compared as asked, with case: "Menlo" and "menlo" take a slot each, though they lead to the
    // same face.
    if (std::string_view(r.name, r.length) == name) known = &r;
  }
  if (!known) {
    std::optional<Face> face;
    {
      std::lock_guard lock(graphics_internal::textMutex());
      FontSystem& fs = fontSystem();
      // The face is copied out while the lock is held; its family pointer stays valid after that,
      // as family names are never removed.
      if (auto it = fs.names.find(lower(name)); it != fs.names.end()) face = it->second;
    }
    // A name over 32 bytes would overrun the slot, so it is answered straight from the index.
    if (name.size() > sizeof(RecentFace::name)) {
      if (!face) return std::nullopt;
      return Font(std::string(name), face->family, face->bold, face->condensed, size);
    }
    // Once all 16 slots are filled, the oldest entry is overwritten: after slot 15 comes slot 0.
    RecentFace& slot = recent.faces[recent.next];
    recent.next = (recent.next + 1) % recent.faces.size();
    recent.count = std::min(recent.count + 1, recent.faces.size());
    std::copy(name.begin(), name.end(), slot.name);
    slot.length = static_cast<unsigned char>(name.size());
    slot.found = face.has_value();
    slot.face = face.value_or(Face{});
    known = &slot;
  }
  if (!known->found) return std::nullopt;
  return Font(std::string(name), known->face.family, known->face.bold, known->face.condensed, size);
}

Font Font::preferredFontForTextStyle(TextStyle) { return systemFont(17); }

// Goes through the constructor so that the new size is sanitized too. The constructor takes no
// slant, which is therefore carried over by hand.
Font Font::withSize(double size) const {
  Font f(name_, family_, bold_, condensed_, size);
  f.italic_ = italic_;
  return f;
}

// The name stays as it was asked for, and equality compares names: "Menlo" made bold does not
// equal the font "Menlo-Bold", though family and traits agree.
Font Font::withBold(bool bold) const {
  Font f = *this;
  f.bold_ = bold;
  return f;
}

Font Font::withItalic(bool italic) const {
  Font f = *this;
  f.italic_ = italic;
  return f;
}

unsigned long Font::registrationCount() { return gRegistrations.load(std::memory_order_acquire); }

std::vector<std::string> Font::registerFontFile(const std::string& path, ErrorPtr* error) {
  // Held to the end, so no other thread can search the index or use the map under this mutex
  // between the steps below.
  std::lock_guard lock(graphics_internal::textMutex());
  FontSystem& fs = fontSystem();
  std::vector<std::string> families;
  if (FcConfigAppFontAddFile(fs.config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
    families = indexFonts(fs, path);
    gRegistrations.fetch_add(1, std::memory_order_acq_rel);
    // Pango keeps fonts it has already matched; without this call the map would go on answering
    // from the old configuration.
    pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(fs.map));
    graphics_internal::forgetTextLayouts();
  }
  // A file that could not be added and one whose fonts name no family end alike: an empty list,
  // and an error if the caller wants one.
  if (families.empty() && error)
    *error = Error::make("PlatformFontErrorDomain", 1, "No font could be read from " + path + ".");
  return families;
}

// Loads every listed face through pango and cairo, because a file that could be read when it was
// added may fail to open later. It stops at the first problem; the loop condition ends the search,
// so the context is still released.
std::optional<std::string> Font::unusableFonts() {
  std::lock_guard lock(graphics_internal::textMutex());
  FontSystem& fs = fontSystem();
  FcFontSet* set = FcConfigGetFonts(fs.config, FcSetApplication);
  if (!set || set->nfont == 0) return std::string("no font file could be read (from ") + kFontDirectory + ")";
  PangoContext* context = graphics_internal::newTextContext();
  std::optional<std::string> problem;
  for (int i = 0; i < set->nfont && !problem; ++i) {
    FcPattern* face = set->fonts[i];
    FcChar8* file = nullptr;
    FcChar8* family = nullptr;
    if (FcPatternGetString(face, FC_FILE, 0, &file) != FcResultMatch ||
        FcPatternGetString(face, FC_FAMILY, 0, &family) != FcResultMatch)
      continue;
    // The description is built from the pattern's own traits, with the same limits for bold and
    // condensed as in indexFonts.
    int weight = FC_WEIGHT_REGULAR, width = FC_WIDTH_NORMAL, slant = FC_SLANT_ROMAN;
    FcPatternGetInteger(face, FC_WEIGHT, 0, &weight);
    FcPatternGetInteger(face, FC_WIDTH, 0, &width);
    FcPatternGetInteger(face, FC_SLANT, 0, &slant);
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, reinterpret_cast<const char*>(family));
    pango_font_description_set_weight(d, weight >= FC_WEIGHT_BOLD ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_stretch(d, width < FC_WIDTH_NORMAL ? PANGO_STRETCH_CONDENSED : PANGO_STRETCH_NORMAL);
    pango_font_description_set_style(d, slant == FC_SLANT_ROMAN ? PANGO_STYLE_NORMAL : PANGO_STYLE_OBLIQUE);
    pango_font_description_set_absolute_size(d, 12 * PANGO_SCALE);
    PangoFont* font = pango_font_map_load_font(fs.map, context, d);
    pango_font_description_free(d);
    // The scaled font is borrowed from the pango font, so its status must be read before that font
    // is released.
    cairo_scaled_font_t* scaled =
        font && PANGO_IS_CAIRO_FONT(font) ? pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(font)) : nullptr;
    if (!scaled || cairo_scaled_font_status(scaled) != CAIRO_STATUS_SUCCESS)
      problem = std::string("the font file ") + reinterpret_cast<const char*>(file) + " cannot be opened";
    if (font) g_object_unref(font);
  }
  g_object_unref(context);
  return problem;
}

#ifdef YS_ADDRESS_SANITIZER
// Fontconfig links its patterns and value lists by offsets rather than
// pointers, so the leak checker cannot follow them from the font map (which
// lives as long as the process) and reports every font it read as lost.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the leak checker calls
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace graphics_internal {

// Recursive, so a function that holds it may call another that locks it again on the same thread.
// It is never destroyed, as threads may still set text while the process ends.
std::recursive_mutex& textMutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}

// Takes no lock itself: unusableFonts calls it with the text mutex held. The caller owns the
// context and releases it with g_object_unref.
PangoContext* newTextContext() {
  FontSystem& fs = fontSystem();
  PangoContext* context = pango_font_map_create_context(fs.map);
  pango_cairo_context_set_font_options(context, fs.options);
  pango_cairo_context_set_resolution(context, 72);  // one point per unit
  // Keeps fractional glyph positions; rounding them would undo the unhinted metrics set in the
  // font options.
  pango_context_set_round_glyph_positions(context, FALSE);
  // Pango would otherwise take the language from the process's locale, which can change the choice
  // of glyphs and fonts.
  pango_context_set_language(context, pango_language_from_string("nb"));
  pango_context_set_base_dir(context, PANGO_DIRECTION_LTR);
  return context;
}

// The caller frees the description. Sizes are in pango units, 1024 to the point: 17 points become
// 17408, and a size of 0 becomes 1.
PangoFontDescription* fontDescription(const Font& font) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, font.familyName().c_str());
  pango_font_description_set_weight(d, font.isBold() ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_stretch(d, font.isCondensed() ? PANGO_STRETCH_CONDENSED : PANGO_STRETCH_NORMAL);
  pango_font_description_set_style(d, font.isItalic() ? PANGO_STYLE_OBLIQUE : PANGO_STYLE_NORMAL);
  // A size of nothing still needs a font: the smallest pango has.
  pango_font_description_set_absolute_size(d, std::max(1.0, font.pointSize() * PANGO_SCALE));
  return d;
}

}  // namespace graphics_internal
}  // namespace platform
