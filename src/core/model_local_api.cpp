// Answers to local API clients, handed to the local API library on a thread of their own (the
// library's answer path waits between answers).
#include "core/model.h"

namespace tarvel::core {

void CModel::AnswerLocalApi(const std::string& key, int status, const std::string& text) {
    // The answered request's ports are relays now (or were never taken): no longer promised.
    ReleasePromise(key);
    std::shared_ptr<forwarding::CHttpServerOver> localApi = localApi_;
    // The key's turn ends once the library holds the answer, not before: a request of the same
    // key waiting for that turn would otherwise still see its caller waiting and ask the service
    // for a second list, spending IPs nobody receives.
    auto answer = [this, localApi, key, status, text] {
        if (localApi) localApi->Answer(key, status, text);
        EndLocalApiTurn(key);
    };
    if (!Launch([answer](std::stop_token) { answer(); })) answer();
}

}  // namespace tarvel::core
