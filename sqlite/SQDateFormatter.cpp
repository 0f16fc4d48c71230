/*
 * Lets a connection store dates as patterned text by putting the platform's pattern formatter
 * behind the SQDateFormatter interface.
 */
#include "sqlite/SQDateFormatter.h"

#include "platform/text/DateFormatter.h"
#include "sqlite/SQDatabase.h"

namespace {

/// The platform's pattern formatter as a connection's date formatter.
class PatternDateFormatter final : public SQDateFormatter {
 public:
  explicit PatternDateFormatter(platform::DateFormatter formatter) : formatter_(std::move(formatter)) {}

  std::string stringFromDate(platform::Date date) const override { return formatter_.string(date); }
  std::optional<platform::Date> dateFromString(std::string_view text) const override { return formatter_.date(text); }

 private:
  platform::DateFormatter formatter_;
};

}  // namespace

std::shared_ptr<SQDateFormatter> SQDatabase::storeableDateFormat(std::string_view format) {
  // Locale and zone are fixed so that the stored text does not vary with the device's settings and
  // text written on one device parses on another.
  return std::make_shared<PatternDateFormatter>(platform::DateFormatter(std::string(format), "en_US", "GMT"));
}
