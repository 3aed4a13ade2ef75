// The key of a local API list request, shared by the local API library (which merges the callers
// of one key and answers them under it) and the client (which answers under it).
#pragma once

#include <array>
#include <string>

namespace tarvel::common {

// The request's values in the order num, zip, code, state, city, ip, type.
using LocalApiArgs = std::array<std::string, 7>;

// num, then "|" + each later value that is not empty. The values the client passes on (code, ip,
// type) stand alone while none of them before is missing ("3|US|txt" needs code, ip and type;
// "1|US" is num and code); after a missing one they carry their field's name ("3|US|type=txt"),
// and zip, state and city always do ("1|zip=US"), so requests that differ only in which field
// holds a value never share a key. "|", "=" and "%" inside a value are percent-escaped ("%7C",
// "%3D", "%25").
std::string LocalApiKey(const LocalApiArgs& args);

}  // namespace tarvel::common
