// The services' logs of what they were asked keep the last requests only: a
// guide that runs for hours asks for tiles by the ten thousand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "localservices/LocalServices.h"
#include "testsupport/Command.h"

using localservices::LocalServices;

TEST(RequestLogTest, EachLogKeepsItsLastRequestsOldestFirst) {
  LocalServices services(LocalServices::Options{
      .fixtures = std::make_shared<const localservices::Fixtures>(localservices::Fixtures::generated(5)),
      .keptRequests = 3});
  const auto hosts = services.start();
  // Five of each, in one curl run: base tiles (refused, a row beyond the
  // grid: nothing to draw, logged all the same) and hits posted to the sink.
  const std::string tiles = "http://" + hosts.guide.tileCache.substr(0, hosts.guide.tileCache.find('/')) +
                            "/c/gatekeeper/gk/gk.open_gmaps?layers=topo2&zoom=1&y=9&x=";
  std::string requests = "curl";
  for (int i = 0; i < 5; ++i) requests += " -s -o /dev/null '" + tiles + std::to_string(i) + "' --next";
  for (int i = 0; i < 5; ++i)
    requests += " -s -o /dev/null --cacert '" + hosts.caFile + "' -d hit=" + std::to_string(i) + " '" + hosts.sink +
                "/collect'" + (i < 4 ? " --next" : "");
  ASSERT_EQ(testsupport::runCommand(requests).second, 0);

  std::vector<std::string> asked, taken;
  for (const auto& r : services.requests(LocalServices::Route::BaseTiles))
    asked.push_back(r.query.substr(r.query.size() - 3));
  for (const auto& r : services.sinkRequests()) taken.push_back(r.body);
  EXPECT_EQ(asked, (std::vector<std::string>{"x=2", "x=3", "x=4"}));
  EXPECT_EQ(taken, (std::vector<std::string>{"hit=2", "hit=3", "hit=4"}));
}
