// Form bodies of the service's requests: the caller's parameters in key order, then the common
// parameters that tie every request to the device, the program version and the session.
#pragma once

#include <map>
#include <string>

namespace tarvel::api {

// Sent in ascending byte order of the keys.
using ParamMap = std::map<std::string, std::string>;

// Percent-encodes the characters that would change how a form body is read ("&", "=", "+", "%",
// "#", blanks and control bytes), so a value can never add or replace a field. Any other text,
// hexadecimal ciphers included, is returned byte for byte.
std::string EscapeFormValue(const std::string& value);

// "mask=" + HexXorEncode(device id) + "&platform=" + HexXorEncode("4") + "&version=" +
// HexXorEncode(version) + "&access_token=" + the token as stored. Device id and version are UTF-8.
std::string CommonParamsText(const std::string& deviceId, const std::string& version, const std::string& accessToken);

// key=value& for every parameter, then the common parameters. encipher: values go out as
// HexXorEncode under the service key; otherwise as they are (escaped where needed).
std::string FormBody(const ParamMap& params, bool encipher, const std::string& commonParams);

}  // namespace tarvel::api
