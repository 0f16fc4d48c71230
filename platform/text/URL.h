#pragma once
// URLs after RFC 3986: parsing that refuses illegal characters, the
// components, relative resolution, and percent-escaping.
//
//   auto base = URL::parse("https://example.org/a/b?x=1");
//   auto next = URL::parse("../c", *base);       // https://example.org/c
//   next->host();                                  // "example.org"
//
// A URL is an immutable value holding its (resolved) text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/StringEncoding.h"

namespace platform {

class URL {
 public:
  /// The empty relative reference.
  URL() = default;

  /// A URL or relative reference; nothing when the text holds a character
  /// that is not allowed where it stands (space, quote, "<", non-ASCII, a
  /// second "#", "[" outside a host, "%" without two hex digits, ...), a
  /// malformed host or a port that is not a number up to 65535.
  static std::optional<URL> parse(std::string_view string);
  /// The reference resolved against the base (RFC 3986 section 5.2, strict:
  /// a reference with a scheme is taken as it is). A base without a scheme
  /// leaves the reference unresolved.
  static std::optional<URL> parse(std::string_view reference, const URL& base);
  /// What parse gives for this URL's text followed by `tail`. A tail that
  /// only lengthens the query (the URL has a query and no fragment, the tail
  /// no "#") is checked alone rather than the whole text read again.
  std::optional<URL> followedBy(std::string_view tail) const;
  /// "file://" followed by the absolute path, escaped; a trailing "/" when
  /// the path names a folder. A relative path (an empty one too) is taken
  /// from the current folder at the time of the call; empty when the current
  /// folder cannot be had.
  static URL fileURL(std::string_view path, bool isDirectory = false);

  /// The whole text.
  const std::string& absoluteString() const { return text_; }
  bool empty() const { return text_.empty(); }
  /// Has a scheme.
  bool isAbsolute() const { return scheme_.present; }

  /// As written ("HTTP" stays "HTTP"); empty when there is none.
  std::string_view scheme() const { return part(scheme_); }
  /// Percent-decoded user and password of the authority; nothing when absent.
  std::optional<std::string> user() const;
  std::optional<std::string> password() const;
  /// The host as written, without the brackets of an IP literal; empty when none.
  std::string_view host() const { return part(host_); }
  bool hasAuthority() const { return authority_.present; }
  /// The port, when one is written.
  std::optional<int> port() const;
  /// The path percent-decoded, without a trailing "/" (except the path "/");
  /// the path as written when it does not decode to UTF-8.
  std::string path() const;
  /// The path exactly as written.
  std::string_view percentEncodedPath() const { return part(path_); }
  /// Without the "?"/"#"; nothing when the URL has none.
  std::optional<std::string> query() const;
  std::optional<std::string> fragment() const;
  /// Everything after "scheme:".
  std::string_view resourceSpecifier() const;

  /// The last component of the decoded path, its extension, its components.
  std::string lastPathComponent() const;
  std::string pathExtension() const;
  std::vector<std::string> pathComponents() const;

  /// The URL with the escaped component added to its path (query and fragment kept).
  URL appendingPathComponent(std::string_view component) const;
  /// The URL with the last path component removed (query and fragment dropped).
  URL deletingLastPathComponent() const;
  /// The URL with "." and ".." segments of its path resolved.
  URL standardized() const;
  /// Without the fragment.
  URL withoutFragment() const;

  bool isFileURL() const;

  friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

 private:
  struct Range {
    size_t begin = 0;
    size_t length = 0;
    bool present = false;
  };
  std::string_view part(const Range& r) const {
    return r.present ? std::string_view(text_).substr(r.begin, r.length) : std::string_view();
  }
  static std::optional<URL> build(std::string text);
  struct Parts;
  static std::string compose(const Parts& p);
  Parts parts() const;

  std::string text_;
  Range scheme_, authority_, userinfo_, host_, port_, path_, query_, fragment_;
};

/// Percent-escapes the UTF-8 bytes of the text that are not legal in a URL
/// (controls, space, non-ASCII, and " % < > [ \ ] ^ ` { | }), leaving the
/// reserved characters (: / ? # @ ! $ & ' ( ) * + , ; =) as they are. ASCII
/// characters in `alsoEscape` are escaped as well, those in `leaveUnescaped`
/// never are. Escapes are "%" and two upper-case hex digits.
std::string addingPercentEscapes(std::string_view text, std::string_view alsoEscape = {},
                                 std::string_view leaveUnescaped = {});
/// The same over the bytes of the text in the encoding; nothing when the text
/// cannot be written in it.
std::optional<std::string> addingPercentEscapes(std::string_view text, StringEncoding encoding,
                                                std::string_view alsoEscape = {}, std::string_view leaveUnescaped = {});
/// Escapes every byte except the unreserved characters (A-Z a-z 0-9 - . _ ~),
/// for a name or value inside a query.
std::string addingPercentEscapesForQueryComponent(std::string_view text);
/// Decodes "%XX" escapes; nothing when an escape is malformed or the bytes are
/// not valid UTF-8 (or not valid in the encoding).
std::optional<std::string> removingPercentEscapes(std::string_view text, StringEncoding encoding = kUTF8StringEncoding);

}  // namespace platform
