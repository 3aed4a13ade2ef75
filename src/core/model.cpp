#include "core/model.h"

#include "api/envelope.h"
#include "core/background.h"
#include "platform/port_tables.h"
#include "services/device_identity.h"
#include "services/ini_file.h"

namespace tarvel::core {

std::shared_ptr<CModel> CModel::Create(const std::string& appName, ModelOptions options) {
    return std::make_shared<CModel>(appName, std::move(options));
}

CModel::CModel(const std::string& appName, ModelOptions options) : options_(std::move(options)), appName_(appName) {
    if (options_.firewallTask) StartOperation(firewallThread_, options_.firewallTask);

    deviceId_ = services::DeviceIdentity(appName_).ComputeDeviceId();

    portTable_ = std::make_shared<forwarding::CPortUsedFree>(forwarding::kDefaultFirstPort,
                                                             forwarding::kInitialTableCount);

    localApiPort_ = std::to_string(ChooseLocalApiPort(platform::TcpLocalPorts(), platform::UdpLocalPorts()));
    RefreshLocalAddress();

    localApi_ = options_.localApiLibrary.empty() ? std::make_shared<forwarding::CHttpServerOver>()
                                                 : std::make_shared<forwarding::CHttpServerOver>(options_.localApiLibrary);
    localApi_->RegisterCallback(&LocalApiRequestHandler);
    localApi_->RegisterControl(&LocalApiControlHandler);
    localApi_->StartServing(localApiPort_);

    const int stored = services::CIniFile(false, "config.dat").ReadInt("PortNumber", "n", 0);
    if (auto accepted = forwarding::AcceptStoredPortCount(stored)) portCount_ = *accepted;
}

CModel::~CModel() = default;

void CModel::Shutdown() {
    std::lock_guard hold(threadsMutex_);
    for (std::thread* t : {&loginThread_, &countryThread_, &siteConfigThread_, &publicIpThread_, &answerThread_,
                           &localApiListThread_, &extractThread_, &heartbeatThread_, &logoutThread_, &restoreThread_,
                           &versionThread_, &updateDescriptionThread_, &accountThread_, &firewallThread_,
                           &datacenterThread_, &whitelistThread_}) {
        if (t->joinable()) t->join();
    }
}

bool CModel::StartThread(std::thread& handle, std::function<void(std::shared_ptr<CModel>)> body) {
    std::shared_ptr<CModel> self = shared_from_this();
    std::lock_guard hold(threadsMutex_);
    return StartOperation(handle, [self = std::move(self), body = std::move(body)]() { body(self); });
}

void CModel::StartFlagged(std::atomic<bool>& flag, std::thread& handle,
                          std::function<void(std::shared_ptr<CModel>)> body) {
    if (flag.exchange(true)) return;  // the previous one still runs
    if (!StartThread(handle, std::move(body))) flag.store(false);
}

void CModel::NotifyMain(MainNotify code) {
    if (IView* view = mainView_.load()) view->OnMainNotify(code, 0);
}

void CModel::NotifyLogin(LoginNotify code) {
    if (IView* view = loginView_.load()) view->OnLoginNotify(code, std::string(), 0);
}

void CModel::Request(RequestKind kind, const ParamMap& params) {
    using Self = std::shared_ptr<CModel>;
    switch (kind) {
    case RequestKind::kAccountInfo:
        if (accountInfoRunning_.load()) return;
        RefreshLocalAddress();
        StartFlagged(accountInfoRunning_, accountThread_, [](Self m) { m->RunAccountInfo(); });
        break;
    case RequestKind::kDatacenterList:
        StartFlagged(datacenterRunning_, datacenterThread_, [params](Self m) { m->RunDatacenterList(params); });
        break;
    case RequestKind::kWhitelistList:
        if (whitelistRunning_.load()) return;
        RefreshLocalAddress();
        StartFlagged(whitelistRunning_, whitelistThread_, [params](Self m) { m->RunWhitelistList(params); });
        break;
    case RequestKind::kPublicIp:
        StartThread(publicIpThread_, [](Self m) { m->RunPublicIp(); });
        break;
    case RequestKind::kExtract:
        StartThread(extractThread_, [params](Self m) { m->RunExtract(params); });
        break;
    case RequestKind::kHeartbeat:
        StartThread(heartbeatThread_, [](Self m) { m->RunHeartbeat(); });
        break;
    case RequestKind::kLogout:
        StartThread(logoutThread_, [](Self m) { m->RunLogout(); });
        break;
    case RequestKind::kVersionCheck:
        StartThread(versionThread_, [](Self m) { m->RunVersionCheck(); });
        break;
    case RequestKind::kUpdateDescription: {
        const std::string url = GetValue(RequestKind::kVersionCheck, ValueMode::kDataField, "download_url");
        StartThread(updateDescriptionThread_, [url](Self m) { m->RunUpdateDescription(url); });
        break;
    }
    case RequestKind::kSiteConfig:
        StartSiteConfig();
        break;
    default:
        break;  // sign-in has Login; the country list follows a sign-in
    }
}

void CModel::StoreResponse(RequestKind kind, const std::string& text) {
    std::lock_guard hold(storeMutex_);
    store_[kind] = text;
}

std::string CModel::GetValue(RequestKind kind, ValueMode mode, const std::string& key) {
    std::lock_guard hold(storeMutex_);
    const std::string& text = store_[kind];
    api::FieldResult r;
    switch (mode) {
    case ValueMode::kTopField:
        r = api::GetTopField(text, key);
        break;
    case ValueMode::kDataField:
        r = api::GetDataField(text, key);
        break;
    case ValueMode::kWholeText:
        return text;
    default:
        return {};
    }
    return r.found ? r.text : std::string();
}

std::string CModel::CommonParams() const {
    std::lock_guard hold(stateMutex_);
    return api::CommonParamsText(deviceId_, version_, accessToken_);
}

void CModel::SetVersion(const std::string& version) {
    std::lock_guard hold(stateMutex_);
    version_ = version;
}

void CModel::SetCommandLine(const std::string& commandLine) {
    std::lock_guard hold(stateMutex_);
    commandLine_ = commandLine;
}

void CModel::SetPortRange(uint16_t first, int count) {
    std::lock_guard hold(stateMutex_);
    firstPort_ = first;
    portCount_ = count;
}

namespace {
template <class T>
T Locked(std::mutex& m, const T& value) {
    std::lock_guard hold(m);
    return value;
}
}  // namespace

std::string CModel::CommandLine() const { return Locked(stateMutex_, commandLine_); }
std::string CModel::DeviceId() const { return Locked(stateMutex_, deviceId_); }
std::string CModel::Version() const { return Locked(stateMutex_, version_); }
std::string CModel::AccessToken() const { return Locked(stateMutex_, accessToken_); }
std::string CModel::UserId() const { return Locked(stateMutex_, userId_); }
std::string CModel::LocalApiAddress() const { return Locked(stateMutex_, localApiAddress_); }
std::string CModel::LocalApiPort() const { return Locked(stateMutex_, localApiPort_); }
std::string CModel::LocalIp() const { return Locked(stateMutex_, localIp_); }
uint16_t CModel::FirstPort() const { return Locked(stateMutex_, firstPort_); }
int CModel::PortCount() const { return Locked(stateMutex_, portCount_); }

std::shared_ptr<CController> CController::Instance() {
    static const std::shared_ptr<CController> instance(new CController());
    return instance;
}

std::shared_ptr<CModel> CController::Model() const {
    std::lock_guard hold(mutex_);
    return model_;
}

void CController::SetModel(std::shared_ptr<CModel> model) {
    std::lock_guard hold(mutex_);
    model_ = std::move(model);
}

}  // namespace tarvel::core
