// Country list and search, proxy lists, extraction and the local API list against the simulated
// service.
#include <gtest/gtest.h>

#include "api/catalogue.h"
#include "common/text.h"
#include "api/endpoints.h"
#include "api/envelope.h"
#include "model_sim.h"
#include "services/ciphers.h"

namespace tarvel::core {
namespace {

using testing::Code;
using testing::Key;
using testing::ReleaseAndWait;

// Fixture for the list tests: it adds the form parameters, a way to delay an answer and a short
// form for comparing regions to the simulated service's fixture.
class CatalogueSim : public testing::CModelSim {
protected:
    // The five parameters of a proxy list request. The default size "0" lists proxies without
    // using up quota; the local API tests pass a count to ask for that many.
    static ParamMap ListParams(const std::string& country = "", const std::string& ip = "", const std::string& size = "0") {
        return {{"status", "1"}, {"country_code", country}, {"product_type", "25"}, {"size", size}, {"ip", ip}};
    }
    // Holds back the service's answer on one path, so a test can hand over further requests while
    // the first is still under way.
    static void Slow(const char* path, int ms) {
        Json::Value o;
        o["path"] = path;
        o["delay_ms"] = ms;
        Next(o);
    }
    // Keeps the order of the regions, so comparing two results checks the order as well as the
    // content.
    static std::vector<std::string> Codes(const std::vector<RegionRecord>& regions) {
        std::vector<std::string> codes;
        for (const auto& r : regions) codes.push_back(r.code);
        return codes;
    }
};

TEST_F(CatalogueSim, CountryListFillsRegionsAndSearchFollowsTheBox) {
    MakeModel();
    SignIn();
    const std::vector<RegionRecord> all = model_->ShownCountries();
    ASSERT_EQ(all.size(), 14u);
    EXPECT_EQ(all[0], (RegionRecord{"", "US", "United States", "", "", ""}));
    // One country answer is stored under two kinds, and both must hold the same text.
    EXPECT_EQ(model_->GetValue(RequestKind::kCountryList, ValueMode::kWholeText, ""), model_->GetValue(RequestKind::kCountryListCopy, ValueMode::kWholeText, ""));

    // "ch" and "CH" keep the countries whose name or code holds those letters, in list order.
    model_->FilterRegions(RequestKind::kSearchCountries, "cH", "", "");
    const std::vector<RegionRecord> shown = model_->ShownCountries();
    std::vector<std::string> expected;
    // The expected result is worked out from the full list by the same rule, so the test does not
    // depend on which countries the service offers.
    for (const auto& r : all) {
        if (common::Lower(r.name).find("ch") != std::string::npos || common::Lower(r.code).find("ch") != std::string::npos) {
            expected.push_back(r.code);
        }
    }
    EXPECT_EQ(Codes(shown), expected);
    // These two checks keep the comparison meaningful: the filter must have kept at least CH and
    // must have dropped something.
    EXPECT_NE(std::find(expected.begin(), expected.end(), "CH"), expected.end());
    EXPECT_LT(expected.size(), all.size());

    // Matches by name alone, since no two-letter code can contain this text, and in capitals to
    // show that case is ignored.
    model_->FilterRegions(RequestKind::kSearchCountries, "SWITZERLAND", "", "");
    EXPECT_EQ(Codes(model_->ShownCountries()), std::vector<std::string>{"CH"});
    EXPECT_TRUE(model_->ShownStates().empty());  // nothing fills states or cities
    EXPECT_TRUE(model_->ShownCities().empty());
    model_->FilterRegions(RequestKind::kSearchStates, "", "ohio", "");
    EXPECT_TRUE(model_->ShownStates().empty());

    // The list was down to one country, so getting back the full 14 shows that each search starts
    // from the whole list and not from the last result.
    model_->FilterRegions(RequestKind::kSearchCountries, "", "", "");
    EXPECT_EQ(model_->ShownCountries(), all);
}

TEST_F(CatalogueSim, RefusedCountryListKeepsTheRegions) {
    MakeModel();
    SignIn();
    const auto before = model_->ShownCountries();
    Json::Value o;
    o["path"] = api::path::kCountries;
    // The service answers properly but with a refusing code, which is a different path from a
    // broken connection.
    o["code"] = "500";
    Next(o);
    model_->Login(SignInParams(), {{"bPass", "1"}});  // a new sign-in fetches the list again
    ASSERT_TRUE(WaitForMain(2));
    std::vector<int> codes = NewMainCodes();
    // The country list and the site config may finish in either order, so the codes are sorted;
    // the expected codes must therefore stand in ascending order.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{Code(MainNotify::kCountriesFailed), Code(MainNotify::kSiteConfigOk)}));
    // The refused answer is stored all the same, so the views can read its code, while the shown
    // regions stay as they were.
    EXPECT_EQ(api::AnswerCode(model_->GetValue(RequestKind::kCountryListCopy, ValueMode::kWholeText, "")), "500");
    EXPECT_EQ(model_->ShownCountries(), before);
}

TEST_F(CatalogueSim, ProxyListsAreStoredAndRepeatsIgnored) {
    MakeModel();
    SignIn();
    // The delays keep the first request of each kind running while its repeat is made; without
    // them the first could be finished and the repeat would rightly be sent.
    Slow(api::path::kDatacenterList, 400);
    Slow(api::path::kWhitelistList, 400);
    for (int i = 0; i < 2; ++i) model_->Request(RequestKind::kDatacenterList, ListParams());
    for (int i = 0; i < 2; ++i) model_->Request(RequestKind::kWhitelistList, {{"status", "1"}, {"product_type", "25"}});
    ASSERT_TRUE(WaitForMain(2));
    model_->StopHeartbeat();
    const auto events = mainView_.Events();
    // The counts below are taken after the model's threads have ended, so a repeat that was sent
    // after all would show up in them.
    ASSERT_TRUE(ReleaseAndWait(model_));
    std::vector<int> codes = NewMainCodes();
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{Code(MainNotify::kDatacenterListOk), Code(MainNotify::kWhitelistListOk)}));
    EXPECT_EQ(Requests(api::path::kDatacenterList).size(), 1u);
    EXPECT_EQ(Requests(api::path::kWhitelistList).size(), 1u);

    for (const auto& e : events) {
        // The events can include notifications from signing in, which carry no proxy list to
        // check.
        if (e.code != Code(MainNotify::kDatacenterListOk) && e.code != Code(MainNotify::kWhitelistListOk)) continue;
        std::vector<api::Record> records;
        // Reads the answer as it was when the notification arrived, which also shows that it was
        // stored first.
        ASSERT_TRUE(api::GetNestedRecordList(e.stored.at(Key(e.code == Code(MainNotify::kDatacenterListOk) ? RequestKind::kDatacenterList
                                                                                     : RequestKind::kWhitelistList)), records));
        if (e.code == Code(MainNotify::kDatacenterListOk)) {
            EXPECT_EQ(records.size(), 5u);
            EXPECT_EQ(records[0].at("username"), "tarvel-demo");
            EXPECT_FALSE(records[0].at("ip").empty());
            EXPECT_FALSE(records[0].at("port").empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].at("password"), "px-demo-5521");
            EXPECT_EQ(records[0].at("product_type"), "25");
        }
    }
}

TEST_F(CatalogueSim, ListValuesCannotAddFormFields) {
    MakeModel();
    SignIn();
    // The address contains form separators. Sent unescaped, it would split into three fields and
    // the request would carry 11 pairs instead of 9, with a second country and a second size.
    model_->Request(RequestKind::kDatacenterList, ListParams("US", "1.2&country_code=JP&size=5"));
    ASSERT_TRUE(WaitForMain(1));
    EXPECT_EQ(LastMain().code, Code(MainNotify::kDatacenterListOk));
    const auto requests = Requests(api::path::kDatacenterList);
    ASSERT_EQ(requests.size(), 1u);
    const Json::Value& pairs = requests[0]["form_pairs"];
    ASSERT_EQ(pairs.size(), 9u) << pairs.toStyledString();  // five parameters, four common ones
    EXPECT_EQ(requests[0]["form"]["ip"].asString(), "1.2&country_code=JP&size=5");
    EXPECT_EQ(requests[0]["form"]["country_code"].asString(), "US");
    EXPECT_EQ(requests[0]["form"]["size"].asString(), "0");
    // The quota is the second proof: had size=5 got through as a field of its own, proxies could
    // have been handed out and the number would be below 100.
    EXPECT_EQ(State()["remaining"][testing::kDemoEmail].asInt(), 100);  // nothing was handed out
}

TEST_F(CatalogueSim, ExtractionNotifiesQuotaBeforeFailure) {
    MakeModel();
    SignIn();
    model_->Request(RequestKind::kExtract, {{"db", "1"}, {"code", "US"}, {"id", "1001"}});
    ASSERT_TRUE(WaitForMain(1));
    EXPECT_EQ(NewMainCodes(), std::vector<int>{Code(MainNotify::kExtractOk)});
    EXPECT_EQ(api::AnswerCode(LastMain().stored.at(Key(RequestKind::kExtract))), "200");
    // Extraction values travel enciphered; the service read them back.
    EXPECT_EQ(Requests(api::path::kExtractIp)[0]["form"]["code"].asString(), "US");

    Json::Value empty;
    empty["email"] = testing::kDemoEmail;
    // With nothing remaining, the same request that just succeeded must now fail for lack of
    // quota.
    empty["remaining"] = 0;
    Set(empty);
    model_->Request(RequestKind::kExtract, {{"db", "1"}, {"code", "US"}, {"id", "1001"}});
    // The count includes the earlier success: one event from the first extraction and two from the
    // second. NewMainCodes likewise still returns all three.
    ASSERT_TRUE(WaitForMain(3));
    EXPECT_EQ(NewMainCodes(), (std::vector<int>{Code(MainNotify::kExtractOk), Code(MainNotify::kQuotaUsedUp), Code(MainNotify::kExtractFailed)}));
    const auto events = mainView_.Events();
    // The event before the last is the quota notice; a view that reads the answer on that notice
    // already finds code 156.
    EXPECT_EQ(api::AnswerCode(events[events.size() - 2].stored.at(Key(RequestKind::kExtract))), "156");  // stored before 14
    EXPECT_FALSE(model_->GetValue(RequestKind::kExtract, ValueMode::kTopField, "msg").empty());
}

TEST_F(CatalogueSim, LocalApiListIsRewrittenForTheClient) {
    MakeModel();
    SignIn();
    AskProxyAccount();
    // The key joins the size and the country, "0|US" here, and comes back in the batch so the list
    // can be matched to its request.
    model_->ServeLocalApiList(ListParams("US"), "0|US", "json");
    ASSERT_TRUE(WaitForMain(1));
    EXPECT_EQ(LastMain().code, Code(MainNotify::kLocalApiListOk));
    // The list goes with its notification (one batch each), not through the shared answer slot.
    const auto outcome = model_->TakeOutcome(MainNotify::kLocalApiListOk);
    ASSERT_TRUE(outcome.has_value());
    const auto& batch = outcome->batch;
    ASSERT_TRUE(batch.has_value());
    // Taking the outcome removes it, so a second take finds nothing and one list cannot be used
    // twice.
    EXPECT_FALSE(model_->TakeOutcome(MainNotify::kLocalApiListOk).has_value());
    EXPECT_EQ(batch->key, "0|US");
    EXPECT_EQ(batch->type, "json");
    const std::string rewritten = batch->list;
    // On success the shared slot stays empty; it is used for failures, as
    // LocalApiFailuresAreStoredForTheClient shows.
    EXPECT_EQ(model_->GetValue(RequestKind::kLocalApiList, ValueMode::kWholeText, ""), "");

    Json::Value root;
    ASSERT_TRUE(Json::Reader().parse(rewritten, root));
    ASSERT_TRUE(root["data"].isArray());
    ASSERT_EQ(root["data"].size(), 1u);  // the demo account's one US proxy
    // The values in the rewritten list are still enciphered, so each is decoded before it is
    // compared.
    auto dec = [](const Json::Value& v) { return services::HexXorDecode(v.asString(), services::ServiceKey()); };
    const Json::Value& record = root["data"][0];
    EXPECT_EQ(dec(record["country_code"]), "US");
    EXPECT_EQ(dec(record["key"]), "0|US");
    EXPECT_EQ(dec(record["type"]), "json");
    // The listening address is a single space and the ping is empty, while key and type repeat
    // what the caller passed.
    EXPECT_EQ(dec(record["listenAddr"]), " ");
    EXPECT_EQ(dec(record["ping"]), "");
    EXPECT_NE(dec(record["ip"]), " ");  // the proxy's own address stays
    EXPECT_FALSE(dec(record["ip"]).empty());
    EXPECT_EQ(dec(record["username"]), "tarvel-demo");
}

// The library hands a key over again only when its earlier callers gave up: every request it
// hands over is served, a repeat of a key too, once the key's first request was answered (the views
// answer it when they have bound its list): one key spends one list at a time.
TEST_F(CatalogueSim, LocalApiServesEveryRequestItIsHanded) {
    MakeModel();
    SignIn();
    AskProxyAccount();
    Slow(api::path::kDatacenterList, 500);
    model_->ServeLocalApiList(ListParams("US"), "0|US", "json");
    model_->ServeLocalApiList(ListParams("US"), "0|US", "json");
    model_->ServeLocalApiList(ListParams("GB"), "0|GB", "txt");
    ASSERT_TRUE(WaitForMain(2));  // the first of 0|US and 0|GB; the repeat waits
    // Three requests were handed over but two have reached the service: the repeat of 0|US is held
    // back inside the model, not at the service.
    EXPECT_EQ(Requests(api::path::kDatacenterList).size(), 2u);
    // Answering the key is what releases the waiting repeat; without this call the third
    // notification would not come.
    model_->AnswerLocalApi("0|US", 200, "");
    ASSERT_TRUE(WaitForMain(3));
    // Waiting for the end of the model makes the count final: three requests for three calls, with
    // none dropped and none sent twice.
    ASSERT_TRUE(ReleaseAndWait(model_));
    EXPECT_EQ(Requests(api::path::kDatacenterList).size(), 3u);
    EXPECT_EQ(NewMainCodes(), (std::vector<int>{Code(MainNotify::kLocalApiListOk), Code(MainNotify::kLocalApiListOk),
                                                Code(MainNotify::kLocalApiListOk)}));
}

TEST_F(CatalogueSim, LocalApiFailuresAreStoredForTheClient) {
    MakeModel();
    SignIn();
    AskProxyAccount();
    Json::Value empty;
    empty["email"] = testing::kDemoEmail;
    empty["remaining"] = 2;
    Set(empty);
    model_->ServeLocalApiList(ListParams("US", "", "5"), "5|US", "json");  // more than remains: "156"
    ASSERT_TRUE(WaitForMain(2));
    EXPECT_EQ(NewMainCodes(), (std::vector<int>{Code(MainNotify::kQuotaUsedUp), Code(MainNotify::kLocalApiListFailed)}));
    // Unlike a successful list, a refused one is left in the shared slot, where the views can read
    // its code.
    EXPECT_EQ(api::AnswerCode(model_->GetValue(RequestKind::kLocalApiList, ValueMode::kWholeText, "")), "156");

    Json::Value drop;
    drop["path"] = api::path::kDatacenterList;
    drop["drop"] = true;
    Next(drop);
    // One proxy is within the two that remain, so the failure comes from the dropped connection
    // and not from the quota.
    model_->ServeLocalApiList(ListParams("US", "", "1"), "1|US", "json");
    // One more event, not two: a lost connection brings no quota notice.
    ASSERT_TRUE(WaitForMain(3));
    EXPECT_EQ(LastMain().code, Code(MainNotify::kLocalApiListFailed));
    // Stored before the notification: the failure in words for the views, never curl's text.
    const std::string failure = LastMain().stored.at(Key(RequestKind::kLocalApiList));
    EXPECT_EQ(api::GetTopField(failure, "msg").text,
              "the service at " + Sim().Api() + " closed the connection without an answer")
        << failure;
    EXPECT_EQ(failure.find("url="), std::string::npos) << failure;
    // Searching for an empty text would find it at position 0, so this check also fails if the
    // model holds no token and the search would prove nothing.
    EXPECT_EQ(failure.find(model_->AccessToken()), std::string::npos);
}

}  // namespace
}  // namespace tarvel::core
