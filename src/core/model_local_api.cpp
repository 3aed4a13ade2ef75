// Answers to local API clients, handed to the local API library on a thread of their own (the
// library's answer path waits between answers).
#include "core/model.h"

namespace tarvel::core {

void CModel::AnswerLocalApi(const std::string& key, const std::string& json) {
    std::shared_ptr<forwarding::CHttpServerOver> localApi = localApi_;
    if (!localApi) return;
    StartThread(answerThread_, [localApi, key, json](std::shared_ptr<CModel>) { localApi->SetJsonData(key, json); });
}

}  // namespace tarvel::core
