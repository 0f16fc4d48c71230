#pragma once
// HTTP requests that carry the engine's user agent
// (KMConfiguration::sharedInstance()->userAgent(), read as each request is
// built). The synchronous ones block the calling thread (downloads call them
// from background threads); the asynchronous one runs on the calling thread's
// run loop and blocks nothing. The HTTP status is not examined.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/runtime/Clock.h"
#include "platform/text/StringEncoding.h"
#include "platform/text/URL.h"

/// Sends a new GET request with only the given request's URL, cache policy
/// and time-out (its other header fields, method and body stay behind) and
/// the "User-Agent" field. The data, or nothing; `response` and `error` as
/// the platform's synchronous send fills them. The time-out runs on `clock`
/// (nil: the real clock). With `maximumLength`, a body announced or grown
/// beyond it ends the load: nothing, the response, and an error of
/// kURLErrorDomain, code kKMURLErrorDataLengthExceedsMaximum.
std::optional<platform::Data> sendBrandedSynchronousRequest(const platform::URLRequest& request,
                                                            std::shared_ptr<platform::URLResponse>* response = nullptr,
                                                            platform::ErrorPtr* error = nullptr,
                                                            platform::ClockPtr clock = nullptr,
                                                            std::optional<size_t> maximumLength = std::nullopt);

/// What a branded load brought: the body (none on failure), the response
/// (when one came) and the error (none on success).
struct KMBrandedAnswer {
  std::optional<platform::Data> data;
  std::shared_ptr<platform::URLResponse> response;
  platform::ErrorPtr error;
};

/// Starts the GET that sendBrandedSynchronousRequest sends, on the calling
/// thread's run loop in `mode`, and answers its connection (cancel() stops
/// the transfer; `done` is then not called). `done` is called once on that
/// thread when the load has ended, with what it brought.
platform::URLConnectionPtr startBrandedRequest(const platform::URLRequest& request, platform::ClockPtr clock,
                                               std::optional<size_t> maximumLength,
                                               std::function<void(KMBrandedAnswer)> done,
                                               std::string_view mode = platform::kDefaultRunLoopMode);

/// The URL error of a body beyond the maximum length.
inline constexpr long kKMURLErrorDataLengthExceedsMaximum = -1103;

/// The body of a GET of the URL (default cache policy and time-out), or nothing on failure.
std::optional<platform::Data> brandedDataWithContentsOfURL(const platform::URL& url);

/// The body of a GET of the URL decoded from the encoding as UTF-8 text;
/// nothing when no data came (`error` tells why) or it does not decode. The
/// time-out runs on `clock` (nil: the real clock); `maximumLength` bounds the
/// body as for sendBrandedSynchronousRequest.
std::optional<std::string> brandedStringWithContentsOfURL(const platform::URL& url, platform::StringEncoding encoding,
                                                          platform::ErrorPtr* error = nullptr,
                                                          platform::ClockPtr clock = nullptr,
                                                          std::optional<size_t> maximumLength = std::nullopt);
