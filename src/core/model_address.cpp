// The machine's addresses as the model offers them: the local API port and address.
#include <algorithm>

#include "api/endpoints.h"
#include "core/model.h"
#include "services/network_identity.h"

namespace tarvel::core {

uint16_t ChooseLocalApiPort(const std::vector<uint16_t>& tcpPorts, const std::vector<uint16_t>& udpPorts,
                            uint16_t from) {
    for (uint32_t p = from; p <= 65534; ++p) {
        const auto port = static_cast<uint16_t>(p);
        if (!std::binary_search(tcpPorts.begin(), tcpPorts.end(), port) &&
            !std::binary_search(udpPorts.begin(), udpPorts.end(), port)) {
            return port;
        }
    }
    return 0;
}

void CModel::RefreshLocalAddress() {
    session_.SetLocalIp(services::FindLocalIp());
}

}  // namespace tarvel::core
