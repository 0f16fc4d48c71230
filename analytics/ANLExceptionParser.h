#pragma once
// Short descriptions of exceptions for exception hits: the exception's name
// and, after "\nTrace:", the symbols of its call stack one a line.
//
//   ANLExceptionParser::exceptionDescription(e, 150);
//   // "KMAbstractMethodInvocation\nTrace:\nKMTileSource::imageForTile\n..."

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"

class ANLExceptionParser {
 public:
  ANLExceptionParser() = delete;

  /// The name, then the symbols of the call stack from its third frame on
  /// (the first two are the exception's own making), at most `maxLength`
  /// characters (0: no limit).
  static std::string exceptionDescription(const platform::NamedException& exception, uint64_t maxLength);
  static std::string exceptionDescription(std::string_view name, const std::vector<std::string>& callStackSymbols,
                                          uint64_t maxLength);
  /// The symbol of a call-stack line ("3   ysportal   0x... ORXMapView::load + 52"):
  /// its fourth piece when the fifth is "+", else the fourth and fifth joined
  /// by a space; nothing for a line of four pieces or fewer, or a frame of the
  /// exception machinery.
  static std::optional<std::string> symbolFromStackFrame(std::string_view frame);
};
