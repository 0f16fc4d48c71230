#pragma once
// Decoding of the named HTML entities that the guide service leaves in
// object titles.

#include <string>
#include <string_view>

/// The text with each named entity of the table (quot, apos, amp, lt, gt and
/// the Latin-1 letters and signs) replaced by its character, one entity after
/// the other in the table's order over the whole text. "&amp;" comes third,
/// so "&amp;lt;" becomes "<". Numeric references and other entities stay.
std::string stringByDecodingHTMLEntities(std::string_view text);
