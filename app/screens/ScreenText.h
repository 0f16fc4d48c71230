#pragma once
// Fonts and glyph texts the guide's screens share.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Color.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/Text.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/TableView.h"
#include "platform/ui/views/View.h"
#include "platform/ui/views/WebView.h"

namespace screens {

/// The named font at the size; the system font when the name is unknown.
platform::Font namedFont(std::string_view name, double size);
/// The face of a filter row's name: "Menlo-bold" while its switch is on, "Menlo" when off, at 12 points.
platform::Font switchLabelFont(bool on);
/// The text in the icon font at the size and colour.
platform::AttributedString iconText(std::string_view text, double size, const platform::Color& color);
/// One code point of the icon font at the size and colour.
platform::AttributedString glyph(char32_t codePoint, double size, const platform::Color& color);

/// A notice in place of a table's rows, as its footer: `text` in centred
/// lines of the screens' small face, the table's width and `height` high,
/// in `label` (made on first use). Nothing takes the notice away.
void showTableNotice(platform::TableView& table, std::shared_ptr<platform::Label>& label,
                     const std::optional<std::string>& text, double height);

/// A page's web view of the frame, growing with its parent, added to the parent.
std::shared_ptr<platform::WebView> addWebView(platform::View& parent, const platform::Rect& frame);
/// A page going away: the web view tells it nothing more and stops loading.
void releaseWebView(const std::shared_ptr<platform::WebView>& webView);

/// "Ingen kontakt med tjenesten": the guide service cannot be reached.
void showNoContactAlert();

/// An alert with an "OK" button: its title and message.
struct AlertText {
  std::string_view title;
  std::string_view message;
};
/// The store of saved pages could not be read at start: it was damaged and
/// is kept aside (new saves work), or it cannot be opened at all, for the
/// reason each of the others says (then nothing can be saved in this run).
inline constexpr AlertText kSavedPagesUnreadable{
    "Nedlastingene kan ikke leses",
    "Filen med nedlastingene dine er skadet. Den er tatt vare på, men sidene i den kan ikke vises. Sider du laster "
    "ned nå, lagres som før."};
inline constexpr AlertText kSavedPagesDamagedAndKept{
    "Nedlastingene kan ikke leses",
    "Filen med nedlastingene dine (Documents/YS_1_2.sqlite) er skadet, og den kunne ikke flyttes til side. Den er "
    "ikke endret. Nye sider kan ikke lagres."};
inline constexpr AlertText kSavedPagesNotAFile{
    "Nedlastingene kan ikke leses",
    "Der filen med nedlastingene dine skal ligge (Documents/YS_1_2.sqlite), ligger noe som ikke er en fil, for "
    "eksempel en mappe. Flytt det bort og start Ysportal på nytt. Til da kan nye sider ikke lagres."};
inline constexpr AlertText kSavedPagesNotWritable{
    "Nedlastingene kan ikke leses",
    "Ysportal har ikke tilgang til å skrive i filen med nedlastingene dine (Documents/YS_1_2.sqlite) eller i mappen "
    "den ligger i. Gi tilgang og start Ysportal på nytt. Til da kan nye sider ikke lagres."};
inline constexpr AlertText kSavedPagesInUse{
    "Nedlastingene kan ikke leses",
    "Filen med nedlastingene dine er i bruk av et annet program. Start Ysportal på nytt når det er avsluttet. Til "
    "da kan nye sider ikke lagres."};
inline constexpr AlertText kSavedPagesOtherVersion{
    "Nedlastingene kan ikke leses",
    "Filen med nedlastingene dine (Documents/YS_1_2.sqlite) er laget av en annen versjon av Ysportal og kan ikke "
    "leses av denne. Den er ikke endret. Nye sider kan ikke lagres."};
inline constexpr AlertText kSavedPagesUnavailable{
    "Nedlastingene kan ikke leses",
    "Filen med nedlastingene dine (Documents/YS_1_2.sqlite) kan ikke åpnes. Den er ikke endret. Nye sider kan ikke "
    "lagres."};
/// A saved page whose file is missing, empty or damaged, and that cannot be
/// fetched again now.
inline constexpr AlertText kSavedPageUnreadable{
    "Kan ikke vise siden",
    "Den lagrede kopien av denne siden kan ikke leses. Koble til internett for å hente siden på nytt."};
/// A page could not be saved.
inline constexpr AlertText kCannotSave{"Kan ikke laste ned",
                                       "Siden kunne ikke lagres på telefonen. Ingenting er endret."};
/// A saved page could not be deleted (its deletion could not be saved).
inline constexpr AlertText kCannotDelete{"Kan ikke slette",
                                         "Siden kunne ikke slettes fra telefonen. Ingenting er endret."};
void showAlert(const AlertText& alert);

/// One step of a spinning glyph: a quarter turn of the view in half a second
/// with the options' curve (with exactly the ease-out curve: back upright).
/// When the step has finished, the next: linear while `spinning` answers
/// true, else one ease-out step back upright (unless this one was it).
/// `spinning` answering nothing (its owner is gone) ends the chain.
void spin(const std::weak_ptr<platform::View>& view, std::function<std::optional<bool>()> spinning, unsigned options);

}  // namespace screens
