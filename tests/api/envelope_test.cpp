#include "api/envelope.h"

#include <gtest/gtest.h>

#include "services/ciphers.h"

namespace tarvel::api {
namespace {

std::string Enc(const std::string& text) { return services::HexXorEncode(text, services::ServiceKey()); }

struct TopCase {
    const char* answer;
    const char* key;
    bool found;
    const char* text;
};

TEST(Envelope, TopFieldCases) {
    const TopCase cases[] = {
        {R"({"code":200,"msg":"ok"})", "code", true, "200"},
        {R"({"code":"200","msg":"ok"})", "code", true, "200"},
        {R"({"code":-5})", "code", true, "-5"},
        {R"({"code":true})", "code", true, "1"},
        {R"({"code":false})", "code", true, "0"},
        {R"({"code":1.5})", "code", true, "1.500000"},
        {R"({"code":4294967296})", "code", true, "4294967296.000000"},
        {R"({"data":{"code":"200"}})", "code", false, "Json is empty"},
        {R"({"code":200})", "msg", false, "No such field"},
        {R"({"code":200,"msg":""})", "msg", false, "No such field"},
        {R"({"code":null,"list":[1]})", "code", false, "Json is empty"},
        {"<html>Bad gateway</html>", "code", false, "Json is empty"},
        {"", "code", false, "Json is empty"},
        {"[1,2]", "code", false, "Json is empty"},
    };
    for (const TopCase& c : cases) {
        const FieldResult r = GetTopField(c.answer, c.key);
        EXPECT_EQ(r.found, c.found) << c.answer;
        EXPECT_EQ(r.text, c.text) << c.answer;
    }
}

TEST(Envelope, DataFieldIsDecipheredWhateverItsKind) {
    const std::string answer = R"({"code":200,"data":{"email":")" + Enc("demo@tarvel.test") +
                               R"(","count":"4142","odd":123,"even":1234,"empty":"","nested":{"x":"41"}}})";
    EXPECT_EQ(GetDataField(answer, "email").text, "demo@tarvel.test");
    EXPECT_TRUE(GetDataField(answer, "email").found);
    // A number's decimal text is decoded too: an odd count of digits gives nothing, an even one
    // decodes like any other hexadecimal text.
    EXPECT_EQ(GetDataField(answer, "odd").text, "");
    EXPECT_TRUE(GetDataField(answer, "odd").found);
    EXPECT_EQ(GetDataField(answer, "even").text, services::HexXorDecode("1234", services::ServiceKey()));
    EXPECT_FALSE(GetDataField(answer, "empty").found);
    EXPECT_FALSE(GetDataField(answer, "nested").found);
    EXPECT_FALSE(GetDataField(answer, "code").found);  // top-level scalars are not data
    EXPECT_EQ(GetDataField("not json", "email").text, "No such field");
}

TEST(Envelope, LaterObjectOverwritesEarlierMemberOfSameName) {
    const std::string answer = R"({"a":{"v":")" + Enc("first") + R"("},"b":{"v":")" + Enc("second") + R"("}})";
    EXPECT_EQ(GetDataField(answer, "v").text, "second");
}

TEST(Envelope, RecordKeepsScalarsDropsTheRest) {
    const std::string answer = R"({"code":200,"list":[{"ip":")" + Enc("1.2.3.4") +
                               R"(","port":8080,"ok":true,"tags":[1],"o":{},"n":null},{"tags":[]},7,{"ip":")" +
                               Enc("5.6.7.8") + R"("}]})";
    std::vector<Record> records;
    ASSERT_TRUE(GetRecordList(answer, records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (Record{{"ip", "1.2.3.4"}, {"port", "8080"}, {"ok", "1"}}));
    EXPECT_EQ(records[1], (Record{{"ip", "5.6.7.8"}}));
    EXPECT_FALSE(GetRecordList(R"({"code":200,"list":[]})", records));
    EXPECT_TRUE(records.empty());
}

TEST(Envelope, NestedListComesFromFirstObjectThatHoldsRecords) {
    // "a" (first by name) holds no record; "data" does, in two arrays read in name order.
    const std::string answer = R"({"code":200,"a":{"x":[1,2]},"data":{"zz":[{"ip":")" + Enc("2.2.2.2") +
                               R"("}],"list":[{"ip":")" + Enc("1.1.1.1") + R"("}],"total":2},"z":{"l":[{"ip":")" +
                               Enc("9.9.9.9") + R"("}]}})";
    std::vector<Record> records;
    ASSERT_TRUE(GetNestedRecordList(answer, records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("ip"), "1.1.1.1");
    EXPECT_EQ(records[1].at("ip"), "2.2.2.2");
    EXPECT_FALSE(GetNestedRecordList(R"({"code":156,"msg":"quota"})", records));
    EXPECT_FALSE(GetNestedRecordList("garbage", records));
}

TEST(Envelope, AnswerCode) {
    EXPECT_EQ(AnswerCode(R"({"code":200})"), "200");
    EXPECT_TRUE(IsSuccess(R"({"code":"200"})"));
    EXPECT_FALSE(IsSuccess(R"({"code":"221"})"));
    EXPECT_EQ(AnswerCode("url=https://x, error info=..."), "");
}

}  // namespace
}  // namespace tarvel::api
