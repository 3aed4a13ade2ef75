// The service's answer envelope {"code", "msg", "data", "request_id", "time"} and the
// enciphering of the string values inside "data".
#pragma once

#include <json/value.h>

#include <string>

namespace tarvel::sim {

// Every string inside value (at any depth) replaced by its hex-XOR form under the service key;
// numbers, booleans and null stay as they are.
Json::Value EncipherStrings(const Json::Value& value);

// The envelope with data enciphered. code is a number (200) or a string ("156").
Json::Value MakeEnvelope(const Json::Value& code, const std::string& msg, const Json::Value& data);

// Compact JSON text, UTF-8 kept as it is.
std::string WriteJson(const Json::Value& value);
// Pretty JSON text for people (the control endpoint).
std::string WriteJsonPretty(const Json::Value& value);
// false (and error set) when text is not one JSON value.
bool ParseJson(const std::string& text, Json::Value* value, std::string* error);

// The code as text: 200 -> "200", "156" -> "156".
std::string CodeText(const Json::Value& code);

}  // namespace tarvel::sim
