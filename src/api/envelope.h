// Readers of the service's answer envelope {"code","msg","data","request_id","time"}. String
// values inside objects of the top level ("data") are hex-XOR enciphered under the service key.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarvel::api {

// found: text is the value; not found: text is the reason ("Json is empty", "No such field").
struct FieldResult {
    bool found = false;
    std::string text;
};

// One JSON object read flat: strings deciphered, numbers and booleans as text, the rest skipped.
using Record = std::map<std::string, std::string>;

// A top-level scalar member, as text.
FieldResult GetTopField(const std::string& answer, const std::string& key);
// A scalar member of any top-level object, deciphered (numbers included, as their text).
FieldResult GetDataField(const std::string& answer, const std::string& key);
// Every object element of every top-level array (records is replaced). found when at least one
// record was read.
bool GetRecordList(const std::string& answer, std::vector<Record>& records);
// The records in the arrays of the first top-level object (in name order) that holds any.
bool GetNestedRecordList(const std::string& answer, std::vector<Record>& records);

// The top-level "code" as text, empty when missing or when the answer is not JSON.
std::string AnswerCode(const std::string& answer);
inline bool IsSuccess(const std::string& answer) { return AnswerCode(answer) == "200"; }

}  // namespace tarvel::api
