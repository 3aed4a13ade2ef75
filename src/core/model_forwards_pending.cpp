// Placeholder bodies of the forwarding operations until their own files arrive.
#include "core/model.h"

namespace tarvel::core {

void CModel::ApplyPortEntry(const std::map<std::string, std::string>&) {}
void CModel::SaveForwards(bool, const std::string&, const std::map<std::string, std::string>&) {}
void CModel::ClearForwards() {}
void CModel::RestoreForwards() {}
std::vector<forwarding::PortEntry> CModel::SnapshotPortTable() { return {}; }
std::string CModel::BoundPortsText() { return {}; }
std::string CModel::FirstFreePort() { return {}; }
void CModel::AnswerLocalApi(const std::string&, const std::string&) {}

}  // namespace tarvel::core
