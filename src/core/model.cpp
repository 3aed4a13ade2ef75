#include "core/model.h"

#include "api/envelope.h"
#include "api/transport.h"
#include "platform/port_tables.h"
#include "services/device_identity.h"
#include "services/ini_file.h"

namespace tarvel::core {

std::shared_ptr<CModel> CModel::Create(const std::string& appName, ModelOptions options) {
    return std::make_shared<CModel>(appName, std::move(options));
}

CModel::CModel(const std::string& appName, ModelOptions options)
    : portTable_(std::make_shared<forwarding::CPortUsedFree>(forwarding::kDefaultFirstPort,
                                                            forwarding::kInitialTableCount)),
      options_(std::move(options)),
      appName_(appName) {}

CModel::~CModel() { Shutdown(); }

void CModel::Start() {
    std::call_once(startOnce_, [this] {
        if (options_.firewallTask) Launch([task = options_.firewallTask](std::stop_token) { task(); });

        const std::string deviceId = services::DeviceIdentity(appName_).ComputeDeviceId();
        const std::string apiPort =
            std::to_string(ChooseLocalApiPort(platform::TcpLocalPorts(), platform::UdpLocalPorts()));
        {
            std::lock_guard hold(stateMutex_);
            deviceId_ = deviceId;
            localApiPort_ = apiPort;
        }
        RefreshLocalAddress();

        localApi_ = options_.localApiLibrary.empty()
                        ? std::make_shared<forwarding::CHttpServerOver>()
                        : std::make_shared<forwarding::CHttpServerOver>(options_.localApiLibrary);
        localApi_->RegisterCallback(&LocalApiRequestHandler);
        localApi_->RegisterControl(&LocalApiControlHandler);
        localApi_->StartServing(apiPort);

        const int stored = services::CIniFile(false, "config.dat").ReadInt("PortNumber", "n", 0);
        if (auto accepted = forwarding::AcceptStoredPortCount(stored)) {
            std::lock_guard hold(stateMutex_);
            portCount_ = *accepted;
        }
    });
}

void CModel::Shutdown() {
    executor_.Stop();
    StopHeartbeat();
    executor_.Join();
    if (localApi_) localApi_->StopServing();
}

void CModel::StopHeartbeat() {
    std::lock_guard hold(heartbeatMutex_);
    heartbeatStop_.request_stop();
    heartbeatStop_ = std::stop_source();
}

bool CModel::Launch(std::function<void(std::stop_token)> body) {
    return executor_.Start([body = std::move(body)](std::stop_token stop) {
        api::CExchangeStopScope exchanges(stop);
        body(stop);
    });
}

void CModel::StartFlagged(std::atomic<bool>& flag, std::function<void()> body) {
    if (flag.exchange(true)) return;  // the previous one still runs
    if (!Launch([body = std::move(body)](std::stop_token) { body(); })) flag.store(false);
}

IView* CModel::Notified(const std::atomic<IView*>& slot) const {
    return executor_.Stopped() ? nullptr : slot.load();
}

void CModel::NotifyMain(MainNotify code) {
    if (IView* view = Notified(mainView_)) view->OnMainNotify(code, 0);
}

void CModel::NotifyLogin(LoginNotify code) {
    if (IView* view = Notified(loginView_)) view->OnLoginNotify(code, std::string(), 0);
}

void CModel::Request(RequestKind kind, const ParamMap& params) {
    switch (kind) {
    case RequestKind::kAccountInfo:
        if (accountInfoRunning_.load()) return;
        RefreshLocalAddress();
        StartFlagged(accountInfoRunning_, [this] { RunAccountInfo(); });
        break;
    case RequestKind::kDatacenterList:
        StartFlagged(datacenterRunning_, [this, params] { RunDatacenterList(params); });
        break;
    case RequestKind::kWhitelistList:
        if (whitelistRunning_.load()) return;
        RefreshLocalAddress();
        StartFlagged(whitelistRunning_, [this, params] { RunWhitelistList(params); });
        break;
    case RequestKind::kPublicIp:
        Launch([this](std::stop_token) { RunPublicIp(); });
        break;
    case RequestKind::kExtract:
        Launch([this, params](std::stop_token) { RunExtract(params); });
        break;
    case RequestKind::kHeartbeat: {
        std::stop_token beat;
        {
            std::lock_guard hold(heartbeatMutex_);
            beat = heartbeatStop_.get_token();
        }
        Launch([this, beat](std::stop_token stop) { RunHeartbeat(stop, beat); });
        break;
    }
    case RequestKind::kLogout:
        Launch([this](std::stop_token) { RunLogout(); });
        break;
    case RequestKind::kVersionCheck:
        Launch([this](std::stop_token) { RunVersionCheck(); });
        break;
    case RequestKind::kUpdateDescription: {
        const std::string url = GetValue(RequestKind::kVersionCheck, ValueMode::kDataField, "download_url");
        Launch([this, url](std::stop_token) { RunUpdateDescription(url); });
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
