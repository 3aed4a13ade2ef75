// Answers to local API clients, handed to the local API library on a thread of their own (the
// library's answer path waits between answers).
#include "core/model.h"

namespace tarvel::core {

void CModel::AnswerLocalApi(const std::string& key, int status, const std::string& text) {
    // The answered request's ports are relays now (or were never taken): no longer promised.
    ReleasePromisedPorts(key);
    if (AnswerPoolRequest(key, status, text)) return;
    std::shared_ptr<forwarding::CHttpServerOver> localApi = localApi_;
    if (!localApi) return;
    Launch([localApi, key, status, text](std::stop_token) { localApi->Answer(key, status, text); });
}

}  // namespace tarvel::core
