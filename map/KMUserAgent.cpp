#include "map/KMUserAgent.h"

#include "map/KMConfiguration.h"
#include "platform/net/URLConnection.h"

std::optional<platform::Data> sendBrandedSynchronousRequest(const platform::URLRequest& request,
                                                            std::shared_ptr<platform::URLResponse>* response,
                                                            platform::ErrorPtr* error) {
  platform::URLRequest branded(request.url(), request.cachePolicy(), request.timeoutInterval());
  branded.setValue(KMConfiguration::sharedInstance()->userAgent(), "User-Agent");
  return platform::URLConnection::sendSynchronousRequest(branded, response, error);
}

std::optional<platform::Data> brandedDataWithContentsOfURL(const platform::URL& url) {
  return sendBrandedSynchronousRequest(platform::URLRequest(url));
}

std::optional<std::string> brandedStringWithContentsOfURL(const platform::URL& url, platform::StringEncoding encoding,
                                                          platform::ErrorPtr* error) {
  auto data = sendBrandedSynchronousRequest(platform::URLRequest(url), nullptr, error);
  if (!data) return std::nullopt;
  return platform::convertToUTF8(data->span(), encoding);
}
