/*
 * Builds the line of pairs for a hit and the GET or POST request that carries such text.
 * parametersForHit and encodeParameter both write through appendPair, which does the escaping and
 * the separators, so they hand it raw names and values. The two request methods take finished
 * text, parse the URL first and then fill in what baseRequest returns. The state is the user agent
 * and the clock, and building a line or a request changes neither.
 */
#include "analytics/ANLRequestBuilder.h"

#include <cmath>

#include "analytics/ANLCompressionUtil.h"
#include "analytics/ANLFields.h"
#include "analytics/ANLHitUtil.h"
#include "analytics/ANLLogger.h"
#include "analytics/ANLStringUtil.h"
#include "platform/core/Format.h"

namespace {

// A field without the "&" stays off the wire. The cache buster is turned away too, because
// parametersForHit appends it last under the name "z".
bool isSent(std::string_view field) { return !field.empty() && field.front() == '&' && field != kANLCacheBuster; }

// "name=value" (or the name alone) with the name's "&" dropped, after a "&"
// when the line has pairs already.
void appendPair(std::string& line, std::string_view name, std::string_view value) {
  // An empty line means a first pair, which takes no separator. The "&" added here is raw, while
  // one inside a value becomes "%26", so a reader can split the line at each "&".
  if (!line.empty()) line += '&';
  if (!name.empty() && name.front() == '&') name.remove_prefix(1);
  ANLStringUtil::appendPercentEncoded(line, name);
  if (value.empty()) return;
  line += '=';
  ANLStringUtil::appendPercentEncoded(line, value);
}

}  // namespace

ANLRequestBuilder::ANLRequestBuilder(platform::ClockPtr clock)
    : userAgent_(ANLHitUtil::userAgentString()), clock_(std::move(clock)) {}

std::optional<std::string> ANLRequestBuilder::parameterValueToString(const platform::Value& value) const {
  if (const std::string* text = value.asString()) return *text;
  if (const platform::Number* number = value.asNumber()) return number->description();
  return std::nullopt;
}

std::string ANLRequestBuilder::encodeParameter(std::string_view name, std::string_view value) const {
  std::string pair;
  appendPair(pair, name, value);
  return pair;
}

std::vector<std::string> ANLRequestBuilder::encodeParameters(const platform::Dictionary& parameters) const {
  std::vector<std::string> pairs;
  pairs.reserve(parameters.size());
  for (const auto& [field, value] : parameters) {
    if (!isSent(field)) continue;
    if (auto text = parameterValueToString(value)) pairs.push_back(encodeParameter(field, *text));
  }
  return pairs;
}

std::string ANLRequestBuilder::parametersForHit(const platform::Dictionary& hit) const {
  const platform::Value& parameters = hit["parameters"];
  const platform::Date* timestamp = hit["timestamp"].asDate();
  const platform::Date now = clock_->date();
  // The clock is read once, so a hit without a timestamp gets the very instant used as now. With a
  // timestamp at second 1000.5 and a clock at 1003, the line has "ht=1000500&qt=2500".
  const platform::Date hitTime = timestamp ? *timestamp : now;
  std::string line;
  line.reserve(512);
  if (const platform::Dictionary* fields = parameters.asDictionary()) {
    for (const auto& [field, value] : *fields) {
      if (!isSent(field)) continue;
      // Text is appended straight from the dictionary, where parameterValueToString would copy
      // each string first. Values of other kinds leave nothing in the line.
      if (const std::string* text = value.asString()) {
        appendPair(line, field, *text);
      } else if (const platform::Number* number = value.asNumber()) {
        appendPair(line, field, number->description());
      }
    }
  }
  // A time before 1970, or no time at all, has no millisecond count to send.
  const double ms = std::floor(hitTime.secondsSince1970() * 1000.0);
  // The cast is defined only for values that fit 64 unsigned bits, so the bound sits just under
  // 2^64, about 1.845e19. NaN fails the comparisons and is sent as 0 too.
  appendPair(line, "ht", ANLStringUtil::uintString(ms > 0 && ms < 1.8e19 ? static_cast<uint64_t>(ms) : 0));
  const int64_t queued = ANLHitUtil::millisecondsElapsedFrom(hitTime, now);
  if (queued > 0) appendPair(line, "qt", ANLStringUtil::uintString(static_cast<uint64_t>(queued)));
  if (auto z = parameterValueToString(parameters[kANLCacheBuster])) appendPair(line, "z", *z);
  return line;
}

platform::URLRequest ANLRequestBuilder::baseRequest() const {
  platform::URLRequest request;
  request.setValue(platform::format("%@; charset=%@", "application/x-www-form-urlencoded", "UTF-8"), "Content-Type");
  request.setValue(userAgent_, "User-Agent");
  request.setCachePolicy(platform::URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData);
  return request;
}

std::optional<platform::URLRequest> ANLRequestBuilder::requestGetUrl(std::string_view url,
                                                                     std::string_view payload) const {
  ANLLogVerbose("building URLRequest for %@", url);
  // The payload goes in as it is, so it must be percent-encoded already. The "?" is put in
  // unconditionally, so the URL must come without a query.
  auto parsed = platform::URL::parse(platform::format("%@?%@", url, payload));
  if (!parsed) return std::nullopt;
  platform::URLRequest request = baseRequest();
  request.setHTTPMethod("GET");
  request.setURL(std::move(*parsed));
  return request;
}

std::optional<platform::URLRequest> ANLRequestBuilder::requestPostUrl(std::string_view url, std::string_view payload,
                                                                      uint64_t compression) const {
  ANLLogVerbose("building URLRequest for %@", url);
  auto parsed = platform::URL::parse(url);
  if (!parsed) return std::nullopt;
  platform::URLRequest request = baseRequest();
  request.setHTTPMethod("POST");
  platform::Data body = platform::Data::fromString(payload);
  if (compression == kANLRequestGzip || compression == kANLRequestDeflate) {
    auto compressed = compression == kANLRequestGzip ? ANLCompressionUtil::gai_dataByGzippingData(body)
                                                     : ANLCompressionUtil::gai_dataByDeflatingData(body);
    if (!compressed) return std::nullopt;
    body = std::move(*compressed);
    request.setValue(compression == kANLRequestGzip ? "gzip" : "deflate", "Content-Encoding");
  }
  // The length is taken after compression, so it counts the bytes sent, and before the move below,
  // after which the body's size can't be relied on.
  request.setValue(std::to_string(body.size()), "Content-Length");
  request.setHTTPBody(std::move(body));
  request.setURL(std::move(*parsed));
  return request;
}
