/*
 * Turns handled exceptions into dictionaries, holds a few of them and posts them together as JSON.
 * logHandledException builds the record and then decides by the clock whether sendBatchLocked
 * runs; sendBatch skips that decision. The waiting records and the time of the last send change
 * together under mutex_, which stays held while a record is built and while the request is handed
 * over. Code reached from there must not call back into the same handler, since the mutex is not
 * recursive.
 */
#include "crashclient/CRExceptionHandler.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

#include "crashclient/CRConnectionHandler.h"
#include "crashclient/CRMainImage.h"
#include "crashclient/CRNewBreadcrumbs.h"
#include "crashclient/CRRequest.h"

// The facts about the main image are read once here and reused for each batch; an image without a
// UUID is reported with an empty text.
CRExceptionHandler::CRExceptionHandler(std::string appID, std::string libVersion, std::string deviceID,
                                       std::weak_ptr<CRVigilDelegate> vigilDelegate, std::string baseURL,
                                       platform::ClockPtr clock)
    : appID_(std::move(appID)),
      libVersion_(std::move(libVersion)),
      deviceID_(std::move(deviceID)),
      vigilDelegate_(std::move(vigilDelegate)),
      baseURL_(std::move(baseURL)),
      binaryImageUUID_(main_image_uuid_string().value_or("")),
      binaryImageName_(main_image_name()),
      binaryImageArch_(main_image_arch()),
      clock_(std::move(clock)) {}

platform::Array unsymbolized_stack_strings(const platform::NamedException& exception) {
  const std::vector<uintptr_t>& stack = exception.callStackReturnAddresses();
  platform::ArrayBuilder out;
  if (stack.empty()) return out.build();
  std::vector<void*> frames(stack.size());
  for (size_t i = 0; i < stack.size(); ++i) frames[i] = reinterpret_cast<void*>(stack[i]);  // NOLINT
  // backtrace_symbols returns one block that holds both the pointers and the texts, so the texts
  // are copied out and a single free releases everything. If it returns null, each address still
  // gets an empty text, which keeps the array as long as the stack.
  char** symbols = backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
  for (size_t i = 0; i < stack.size(); ++i) out.add(symbols != nullptr ? std::string(symbols[i]) : std::string());
  std::free(symbols);  // NOLINT(cppcoreguidelines-no-malloc): backtrace_symbols allocates with malloc
  return out.build();
}

platform::Array unsymbolized_stack_frames(const platform::NamedException& exception) {
  const std::vector<uintptr_t>& stack = exception.callStackReturnAddresses();
  platform::ArrayBuilder out;
  for (size_t i = 0; i < stack.size(); ++i) {
    Dl_info info{};
    // Addresses outside a known image are left out, but "index" keeps the position in the full
    // stack: if the second of three is skipped, the frames carry 0 and 2.
    if (dladdr(reinterpret_cast<void*>(stack[i]), &info) == 0 || info.dli_fbase == nullptr) continue;  // NOLINT
    auto ip = static_cast<uint64_t>(stack[i]);
    auto base = reinterpret_cast<uint64_t>(info.dli_fbase);
    std::string file = info.dli_fname != nullptr ? info.dli_fname : "";
    platform::DictionaryBuilder frame;
    frame.set("instruction_pointer", ip);
    // Only the part after the last slash is kept; a name without a slash stays whole.
    frame.set("image_name", file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1));
    frame.set("image_base_address", base);
    // With the image at 0x1000 and the address 0x1450 the offset is 0x450, which does not depend
    // on where the image was loaded.
    frame.set("offset", ip - base);
    frame.set("index", static_cast<uint32_t>(i));
    // dladdr leaves dli_saddr null when no symbol fits the address; the frame then has no symbol
    // keys.
    if (info.dli_saddr != nullptr) {
      auto symbol = reinterpret_cast<uint64_t>(info.dli_saddr);
      frame.set("symbol", info.dli_sname != nullptr ? info.dli_sname : "");
      frame.set("symbol_address", symbol);
      // Left out when the address is exactly the symbol's start; the test also keeps the unsigned
      // subtraction from wrapping.
      if (symbol < ip) frame.set("symbol_offset", ip - symbol);
    }
    out.add(frame.build());
  }
  return out.build();
}

platform::Dictionary CRExceptionHandler::makeExceptionDictFromException(const platform::NamedException& exception,
                                                                        const platform::Value& breadcrumbs,
                                                                        const platform::Dictionary& appState) const {
  // Building a record also leaves an error breadcrumb, so each call has an effect beyond its
  // result.
  CRNewBreadcrumbs::leaveErrorBreadcrumb(exception.name(), exception.reason());
  platform::DictionaryBuilder record;
  record.set("library_version", libVersion_);
  record.set("state", appState);
  record.set("unsymbolized_stacktrace", unsymbolized_stack_strings(exception));
  record.set("unsymbolized_stacktrace_dicts", unsymbolized_stack_frames(exception));
  record.set("exception_name", exception.name());
  record.set("exception_reason", exception.reason());
  record.set("threads", platform::Array());
  if (!breadcrumbs.isNil()) record.set("breadcrumbs", breadcrumbs);
  return record.build();
}

bool CRExceptionHandler::logHandledException(const platform::NamedException& exception,
                                             const platform::Value& breadcrumbs, const platform::Dictionary& appState) {
  std::lock_guard lock(mutex_);
  // With five records waiting, the new exception gets neither a record nor a breadcrumb, but the
  // time check below still runs and can send those five.
  if (batchedExceptions_.size() < kMaxBatched) {
    batchedExceptions_.emplace_back(makeExceptionDictFromException(exception, breadcrumbs, appState));
  }
  // The first exception after start goes at once.
  if (!lastSendTime_ || clock_->now() - *lastSendTime_ > platform::Clock::seconds(kSendInterval)) {
    sendBatchLocked();
    return true;
  }
  return false;
}

void CRExceptionHandler::sendBatch() {
  // Sends without looking at the interval, even when no record waits, and starts the minute anew.
  std::lock_guard lock(mutex_);
  sendBatchLocked();
}

// The caller must hold mutex_. logHandledException already does, so it calls this and not
// sendBatch, which would lock a second time.
void CRExceptionHandler::sendBatchLocked() {
  platform::DictionaryBuilder body;
  body.set("app_id", appID_);
  body.set("library_version", libVersion_);
  body.set("hashed_device_id", deviceID_);
  body.set("binary_image_uuid", binaryImageUUID_);
  body.set("binary_image_name", binaryImageName_);
  body.set("binary_image_architecture", binaryImageArch_);
  body.set("exceptions", platform::Array(batchedExceptions_));
  CRRequest request(baseURL_, std::string(kEndpoint), kCRRequestJSON);
  request.setPayload(body.build());
  CRConnectionHandler::handlerWithDelegate(vigilDelegate_)->sendRequest(request.getURLRequest());
  batchedExceptions_.clear();
  lastSendTime_ = clock_->now();
}

size_t CRExceptionHandler::batchedCount() const {
  std::lock_guard lock(mutex_);
  return batchedExceptions_.size();
}
