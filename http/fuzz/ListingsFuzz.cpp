// libFuzzer target for the object store's and the cloud files' XML answers:
// the same bytes are read as a bucket listing, a service listing, a container
// listing and an object listing, as each request reads its answer. An answer
// naming the store's "RequestTimeout" code is left out: the request would try
// again over the network.
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/CloudFiles/NRCloudFilesContainerXMLParserDelegate.h"
#include "http/CloudFiles/NRCloudFilesObjectRequest.h"
#include "http/S3/NRS3BucketRequest.h"
#include "http/S3/NRS3ServiceRequest.h"

namespace {

// The requests with their answer handed in, as the transfer would.
template <class Request>
class Answered : public Request {
 public:
  using Request::Request;
  void answer(const platform::Data& body) {
    this->setResponseHeaders(platform::Dictionary{{"Content-Type", platform::Value("application/xml")}});
    this->setResponseData(body);
  }
  void readXML() { this->parseResponseXML(); }
};

const platform::URL kURL = *platform::URL::parse("http://127.0.0.1:9/listing");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::Data body(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)NRCloudFilesContainerXMLParserDelegate::containersFromListing(body);
  auto objects = std::make_shared<Answered<NRCloudFilesObjectRequest>>(kURL);
  objects->answer(body);
  (void)objects->objects();

  if (text.find("RequestTimeout") != std::string_view::npos) return 0;
  auto bucket = std::make_shared<Answered<NRS3BucketRequest>>(kURL);
  bucket->answer(body);
  bucket->readXML();
  (void)bucket->objects(), (void)bucket->commonPrefixes(), (void)bucket->isTruncated(), (void)bucket->error();
  auto service = std::make_shared<Answered<NRS3ServiceRequest>>(kURL);
  service->answer(body);
  service->readXML();
  for (const auto& b : service->buckets()) (void)b.description();
  return 0;
}
