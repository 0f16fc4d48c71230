// Hit builders, campaign fields, enhanced-ecommerce objects and usage codes.

#include <gtest/gtest.h>

#include <limits>

#include "analytics/ANLDictionaryBuilder.h"
#include "analytics/ANLEcommerceFields.h"
#include "analytics/ANLEcommerceProduct.h"
#include "analytics/ANLEcommerceProductAction.h"
#include "analytics/ANLEcommercePromotion.h"
#include "analytics/ANLFields.h"
#include "analytics/ANLUsageTracker.h"
#include "analytics/tests/ANLTestSupport.h"

namespace {

using platform::Dictionary;
using platform::Value;

// The null object, which marks a field that is present without a value; a nil Value() is what the
// setters are given to get it.
const Value kNull = Value::null();

}  // namespace

// Compares whole dictionaries, so a field too many fails the test as a missing one does.
TEST(ANLDictionaryBuilder, Factories) {
  // NaN is still a Number, so it is expected as the text "nan" and not as the null object.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    ANLDictionaryBuilder builder;
    Dictionary expected;
  };
  // Arguments left out as Value() are expected as null fields, not as absent ones. A number field
  // takes numbers alone: 14 becomes "14", while the text "14" becomes null.
  const Case cases[] = {
      {"app view", ANLDictionaryBuilder::createAppView(), {{"&t", "screenview"}}},
      {"screen view", ANLDictionaryBuilder::createScreenView(), {{"&t", "screenview"}}},
      {"event",
       ANLDictionaryBuilder::createEventWithCategory("kart", "zoom", "inn", 14),
       {{"&t", "event"}, {"&ec", "kart"}, {"&ea", "zoom"}, {"&el", "inn"}, {"&ev", "14"}}},
      {"event without label and value",
       ANLDictionaryBuilder::createEventWithCategory("kart", "zoom", Value(), Value()),
       {{"&t", "event"}, {"&ec", "kart"}, {"&ea", "zoom"}, {"&el", kNull}, {"&ev", kNull}}},
      {"event with a text for its value",
       ANLDictionaryBuilder::createEventWithCategory("a", "b", "c", "14"),
       {{"&t", "event"}, {"&ec", "a"}, {"&ea", "b"}, {"&el", "c"}, {"&ev", kNull}}},
      {"event with numbers that are no numbers",
       ANLDictionaryBuilder::createEventWithCategory("a", "b", "c", nan),
       {{"&t", "event"}, {"&ec", "a"}, {"&ea", "b"}, {"&el", "c"}, {"&ev", "nan"}}},
      {"fatal exception",
       ANLDictionaryBuilder::createExceptionWithDescription("Krasj", true),
       {{"&t", "exception"}, {"&exd", "Krasj"}, {"&exf", "1"}}},
      {"exception",
       ANLDictionaryBuilder::gai_exceptionWithDescription("Feil", false),
       {{"&t", "exception"}, {"&exd", "Feil"}, {"&exf", "0"}}},
      {"item",
       ANLDictionaryBuilder::createItemWithTransactionId("T-7", "Kart 1:50 000", "K-50", "kart", 249.5, 2, "NOK"),
       {{"&t", "item"},
        {"&ti", "T-7"},
        {"&in", "Kart 1:50 000"},
        {"&ic", "K-50"},
        {"&iv", "kart"},
        {"&ip", "249.5"},
        {"&iq", "2"},
        {"&cu", "NOK"}}},
      {"social",
       ANLDictionaryBuilder::createSocialWithNetwork("Fjellnett", "del", "https://ut.example/tur/7"),
       {{"&t", "social"}, {"&sn", "Fjellnett"}, {"&sa", "del"}, {"&st", "https://ut.example/tur/7"}}},
      {"timing",
       ANLDictionaryBuilder::createTimingWithCategory("last", int64_t{1534}, "fliser", Value()),
       {{"&t", "timing"}, {"&utc", "last"}, {"&utt", "1534"}, {"&utv", "fliser"}, {"&utl", kNull}}},
      {"transaction",
       ANLDictionaryBuilder::createTransactionWithId("T-7", "Turbutikken", 499, 99.75, 0, "NOK"),
       {{"&t", "transaction"},
        {"&ti", "T-7"},
        {"&ta", "Turbutikken"},
        {"&tr", "499"},
        {"&tt", "99.75"},
        {"&ts", "0"},
        {"&cu", "NOK"}}},
  };
  // The builders were made along with the table, so only build() runs here; the case name tells
  // which row failed.
  for (const Case& c : cases) EXPECT_EQ(c.builder.build(), c.expected) << c.name;
}

TEST(ANLDictionaryBuilder, FieldsAndWarnings) {
  anltest::ScopedLogger log;
  ANLDictionaryBuilder builder;
  // Three outcomes in one chain: a text is stored, a nil value is stored as null, and a nil key
  // stores nothing but logs a warning. The chain goes on after the refused call.
  builder.set("Kart", kANLScreenName).set(Value(), kANLAppName).set("ignored", std::nullopt);
  EXPECT_EQ(builder.get(kANLScreenName), "Kart");
  EXPECT_EQ(builder.get(kANLAppName), std::nullopt);  // null: no warning
  EXPECT_EQ(builder.get("&missing"), std::nullopt);
  EXPECT_EQ(log->count("warning", "nil key not allowed in setString"), 1u);

  // Texts and nulls are taken over; the number and the array are left out, with one warning for
  // each.
  builder.setAll({{"&cd1", "vinter"}, {"&cm1", 3}, {"&aip", kNull}, {"&cd2", Value(platform::Array{})}});
  EXPECT_EQ(log->count("warning", "Unexpected value type: Number"), 1u);
  EXPECT_EQ(log->count("warning", "Unexpected value type: Array"), 1u);
  // Straight to the logger: no common prefix.
  EXPECT_EQ(log->lines().back().second, "Unexpected value type: Array");
  // "&cm1" and "&cd2" are missing because setAll refused them, while the two fields set one by one
  // before it are still there.
  EXPECT_EQ(builder.build(), (Dictionary{{"&cd", "Kart"}, {"&an", kNull}, {"&cd1", "vinter"}, {"&aip", kNull}}));

  // A value that is not text answers nothing, with a warning.
  builder.set(42, "&cm2");
  // The single setter took 42 without complaint; it is reading it back as text that is refused and
  // logged.
  EXPECT_EQ(builder.get("&cm2"), std::nullopt);
  EXPECT_EQ(log->count("warning", "Unexpected type in Builder: Number"), 1u);
}

TEST(ANLDictionaryBuilder, CampaignParametersFromUrl) {
  const char* campaignFields[] = {"&gclid", "&dclid", "&gmob_t", "&cs",    "&cm",  "&cn",
                                  "&ck",    "&cc",    "&ci",     "&aclid", "&anid"};
  ANLDictionaryBuilder builder;
  // Set beforehand to show that parsing replaces the whole campaign: the URL has no utm_campaign,
  // so "&cn" must end up null.
  builder.set("sommer", "&cn");
  builder.setCampaignParametersFromUrl("ysportal://kart?utm_source=nyhets%20brev");
  Dictionary hit = builder.build();
  // As many as campaignFields has entries: parameters missing from the URL still get their field,
  // and nothing else is added.
  EXPECT_EQ(hit.size(), 11u);
  for (const char* field : campaignFields) {
    // Only utm_source was given, and its "%20" comes out as a space.
    EXPECT_EQ(hit[field], std::string_view(field) == "&cs" ? Value("nyhets brev") : kNull) << field;
  }

  // Without a "?", the whole text is the query; every parameter lands in its field.
  builder.setCampaignParametersFromUrl(
      "gclid=g&dclid=d&gmob_t=m&utm_source=s&utm_medium=me&utm_campaign=c&utm_term=t&utm_content=co&utm_id=i"
      "&aclid=a&anid=an&other=x");
  hit = builder.build();
  // In the order of campaignFields, so that the two arrays pair up by index: entry 3 is "&cs" with
  // "s" from utm_source, entry 8 is "&ci" with "i" from utm_id.
  const char* values[] = {"g", "d", "m", "s", "me", "c", "t", "co", "i", "a", "an"};
  for (size_t i = 0; i < std::size(campaignFields); ++i) EXPECT_EQ(hit[campaignFields[i]], Value(values[i]));
  EXPECT_FALSE(hit.contains("&other"));

  // A parameter that does not decode counts as missing; the others stay.
  builder.setCampaignParametersFromUrl("https://ut.example/?utm_source=%FF&utm_medium=e-post");
  hit = builder.build();
  EXPECT_EQ(hit["&cs"], kNull);
  EXPECT_EQ(hit["&cm"], Value("e-post"));
}

TEST(ANLDictionaryBuilder, EcommerceFields) {
  // A field name may come with or without its "&"; it is stripped because the prefix brings its
  // own, as "&pr" + 1 + "cd3" shows below.
  EXPECT_EQ(ANLEcommerceFields::stripAmpersandIfPresent("&cd3"), "cd3");
  EXPECT_EQ(ANLEcommerceFields::stripAmpersandIfPresent("nm"), "nm");
  EXPECT_EQ(ANLEcommerceFields::productFieldForIndex(2, "nm"), "&pr2nm");
  EXPECT_EQ(ANLEcommerceFields::productFieldForIndex(1, "&cd3"), "&pr1cd3");
  // Without a field name only the prefix with its index is left.
  EXPECT_EQ(ANLEcommerceFields::productFieldForIndex(4, std::nullopt), "&pr4");
  EXPECT_EQ(ANLEcommerceFields::impressionListForIndex(1), "&il1");
  // List prefix, then "pi" with the product's place in the list, then the field: "&il1" + "pi2" +
  // "id".
  EXPECT_EQ(ANLEcommerceFields::productImpressionForList("&il1", 2, "id"), "&il1pi2id");
  EXPECT_EQ(ANLEcommerceFields::promotionForIndex(1, "cr"), "&promo1cr");

  auto product = std::make_shared<ANLEcommerceProduct>();
  product->setId("K-50").setName("Kart").setBrand("Fjellkart").setCategory("kart").setVariant("laminert");
  // The nil price must still appear in the result, as a null "&pr2pr".
  product->setPrice(Value()).setQuantity(2).setCouponCode("VINTER").setPosition(1);
  // The index of a custom dimension or metric becomes part of the field name: 3 gives "cd3", 2
  // gives "cm2". The second setName replaces the first name and does not add another field.
  product->setCustomDimension(3, "sør").setCustomMetric(2, 1.5).setName("Kart 1:50 000");
  EXPECT_EQ(product->buildWithIndex(2), (Dictionary{{"&pr2id", "K-50"},
                                                    {"&pr2nm", "Kart 1:50 000"},
                                                    {"&pr2br", "Fjellkart"},
                                                    {"&pr2ca", "kart"},
                                                    {"&pr2va", "laminert"},
                                                    {"&pr2pr", kNull},
                                                    {"&pr2qt", "2"},
                                                    {"&pr2cc", "VINTER"},
                                                    {"&pr2ps", "1"},
                                                    {"&pr2cd3", "sør"},
                                                    {"&pr2cm2", "1.5"}}));
  // The same product builds under another prefix, so its fields are held without an index and get
  // their full names only when built.
  EXPECT_EQ(product->buildWithListIndex(1, 2)["&il1pi2cd3"], Value("sør"));
  EXPECT_TRUE(ANLEcommerceProduct().buildWithIndex(1).empty());

  auto promotion = std::make_shared<ANLEcommercePromotion>();
  promotion->setId("P1").setName("Vinterfjell").setCreative("banner").setPosition(3);
  // The position is expected here as the number 3, whereas the product's position above is
  // expected as the text "1".
  EXPECT_EQ(promotion->buildWithIndex(1),
            (Dictionary{{"&promo1id", "P1"}, {"&promo1nm", "Vinterfjell"}, {"&promo1cr", "banner"}, {"&promo1ps", 3}}));

  ANLEcommerceProductAction action;
  action.setAction(kANLPAPurchase).setTransactionId("T-7").setAffiliation("Turbutikken").setRevenue(1499);
  action.setTax(299.8).setShipping(Value()).setCouponCode("VINTER").setCheckoutStep(2).setCheckoutOption("Vipps");
  // The text "x" is no number, so it turns the revenue of 1499 set above into null; the earlier
  // value does not survive a bad one.
  action.setProductActionList("Søk").setProductListSource("forside").setNumber("x", "&tr");
  EXPECT_EQ(action.build(), (Dictionary{{"&pa", "purchase"},
                                        {"&ti", "T-7"},
                                        {"&ta", "Turbutikken"},
                                        {"&tr", kNull},
                                        {"&tt", "299.8"},
                                        {"&ts", kNull},
                                        {"&tcc", "VINTER"},
                                        {"&cos", "2"},
                                        {"&col", "Vipps"},
                                        {"&pal", "Søk"},
                                        {"&pls", "forside"}}));

  // Each object names the setter that was called in its warning, which is why one uses setNumber
  // and the other setString.
  anltest::ScopedLogger log;
  product->setNumber(1, std::nullopt);
  promotion->setString("x", std::nullopt);
  EXPECT_EQ(log->count("warning", "nil key not allowed in setNumber"), 1u);
  EXPECT_EQ(log->count("warning", "nil key not allowed in setString"), 1u);
}

TEST(ANLDictionaryBuilder, BuildsEcommerceHits) {
  // A product with an id and nothing else adds one field, so the expected dictionary shows just
  // the numbering.
  auto product = [](const char* id) {
    auto p = std::make_shared<ANLEcommerceProduct>();
    p->setId(id);
    return p;
  };
  auto promotion = std::make_shared<ANLEcommercePromotion>();
  promotion->setName("Vinterfjell");
  auto action = std::make_shared<ANLEcommerceProductAction>();
  action->setAction(kANLPADetail);

  ANLDictionaryBuilder builder = ANLDictionaryBuilder::createScreenView();
  builder.set("view", kANLPromotionAction);
  builder.addProduct(product("A")).addProduct(product("B")).addPromotion(promotion).setProductAction(action);
  // Lists are numbered from 1 in the order their names first appear, and products count from 1
  // within each list. "L1-2" comes after "Nær deg" but joins "Søk" again, giving "&il1pi2id".
  builder.addProductImpression(product("L1-1"), "Søk", "søkefelt");
  builder.addProductImpression(product("L2-1"), "Nær deg", std::nullopt);
  // The list has its source from the first impression, so this one has no effect.
  builder.addProductImpression(product("L1-2"), "Søk", "ignored");
  // A missing name makes a list of its own with an empty name; a missing source leaves "&il3ls"
  // out altogether.
  builder.addProductImpression(product("L3-1"), std::nullopt, std::nullopt);
  // Without a product nothing is added, not even the list: there is no "&il4nm" in the result.
  builder.addProductImpression(nullptr, "Tom", "x");
  EXPECT_EQ(builder.build(), (Dictionary{{"&t", "screenview"},
                                         {"&promoa", "view"},
                                         {"&pa", "detail"},
                                         {"&pr1id", "A"},
                                         {"&pr2id", "B"},
                                         {"&promo1nm", "Vinterfjell"},
                                         {"&il1nm", "Søk"},
                                         {"&il1ls", "søkefelt"},
                                         {"&il1pi1id", "L1-1"},
                                         {"&il1pi2id", "L1-2"},
                                         {"&il2nm", "Nær deg"},
                                         {"&il2pi1id", "L2-1"},
                                         {"&il3nm", ""},
                                         {"&il3pi1id", "L3-1"}}));
  // Objects are held, not copied: a change after adding shows in the next build.
  promotion->setCreative("banner");
  EXPECT_EQ(builder.build()["&promo1cr"], Value("banner"));
}

TEST(ANLUsageTracker, CodesCollectedUntilTheNextHit) {
  // The collection is shared by the whole process, so codes left by earlier tests are thrown away
  // first.
  ANLUsageTracker::getUsageSequence();
  EXPECT_EQ(ANLUsageTracker::getUsageSequence(), "");

  ANLDictionaryBuilder::createScreenView();
  ANLUsageTracker::trackAction("send:");
  // The factory recorded the "9" itself; the "L" comes from the call above.
  EXPECT_EQ(ANLUsageTracker::getUsageSequence(), ".9L");
  ANLUsageTracker::trackAction("send:");
  // Only the code recorded since the last reading, with a "." of its own.
  EXPECT_EQ(ANLUsageTracker::getUsageSequence(), ".L");

  ANLDictionaryBuilder builder = ANLDictionaryBuilder::createAppView();
  builder.set("x", "&cd").setAll({}).get("&cd");
  builder.setCampaignParametersFromUrl("");
  // None of these calls may add a code, unlike createExceptionWithDescription and set, which
  // record "h" and "A".
  ANLDictionaryBuilder::gai_exceptionWithDescription("x", true).gai_set("y", "&cd").build();
  builder.addProduct(std::make_shared<ANLEcommerceProduct>()).build();
  // "-" from createAppView, then "A", "B" and "C" from set, setAll and get, and "D" from the
  // campaign call, which counts even with an empty text. The builder's get records "C", not the
  // "J" of "get:".
  EXPECT_EQ(ANLUsageTracker::getUsageSequence(), ".-ABCD");

  // These 21 rows and the seven codes seen above (9, L, -, A, B, C, D) cover the tracker's 28.
  const std::pair<const char*, char> table[] = {
      {"createEventWithCategory:action:label:value:", 'y'},
      {"createExceptionWithDescription:withFatal:", 'h'},
      {"createItemWithTransactionId:name:sku:category:price:quantity:currencyCode:", 'z'},
      {"createSocialWithNetwork:action:target:", 'k'},
      {"createTimingWithCategory:interval:name:label:", 'j'},
      {"createTransactionWithId:affiliation:revenue:tax:shipping:currencyCode:", 'g'},
      {"trackerWithName:trackingId:", 'n'},
      {"get:", 'J'},
      {"set:value:", 'K'},
      {"setTrackUncaughtExceptions:", 'e'},
      {"trackUncaughtExceptions", 'f'},
      {"defaultTracker", 'o'},
      {"setDefaultTracker:", 'p'},
      {"setOptOut:", 'q'},
      {"optOut", 'r'},
      {"dispatch", 's'},
      {"setDispatchInterval:", 't'},
      {"setDryRun:", '2'},
      {"dryRun", '3'},
      {"setLogger:", '4'},
      {"removeTrackerByName:", '7'},
  };
  // The "." stands once before the whole sequence, not before each code.
  std::string expected = ".";
  for (const auto& [selector, code] : table) {
    ANLUsageTracker::trackAction(selector);
    expected += code;
  }
  ANLUsageTracker::trackAction("dispatchWithCompletionHandler:");  // no code
  // Names are compared with case, so this is not "dispatch" and adds nothing.
  ANLUsageTracker::trackAction("Dispatch");
  EXPECT_EQ(ANLUsageTracker::getUsageSequence(), expected);
  // The factories record theirs too.
  ANLDictionaryBuilder::createEventWithCategory("a", "b", "c", 1);
  ANLDictionaryBuilder::createExceptionWithDescription("a", false);
  ANLDictionaryBuilder::createItemWithTransactionId("a", "b", "c", "d", 1, 1, "e");
  ANLDictionaryBuilder::createSocialWithNetwork("a", "b", "c");
  ANLDictionaryBuilder::createTimingWithCategory("a", 1, "b", "c");
  ANLDictionaryBuilder::createTransactionWithId("a", "b", 1, 1, 1, "c");
  // One code for each of the six factories, in the order they were called; making the builder is
  // enough, as none of them is built.
  EXPECT_EQ(ANLUsageTracker::getUsageSequence(), ".yhzkjg");
}
