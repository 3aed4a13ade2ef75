// What the forwarding session needs of the application model, kept narrow so that forwarding
// builds and is tested without the model's headers. CModelForwarding adapts any model class with
// these operations (the client's model) without this folder naming it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "forwarding/port_table.h"
#include "forwarding/saved_forwards.h"

#include "forwarding/local_api_binding.h"
#include "vocabulary/vocabulary.h"

namespace tarvel::forwarding {

class IForwardingModel {
public:
    using TextMap = std::map<std::string, std::string>;
    virtual ~IForwardingModel() = default;

    virtual void Request(vocabulary::RequestKind kind, const TextMap& params) = 0;
    virtual std::string GetValue(vocabulary::RequestKind kind, vocabulary::ValueMode mode, const std::string& key) = 0;
    // Adds the records of recordsJson completed with fields to the saved forwards.
    virtual void SaveForward(const std::string& recordsJson, const TextMap& fields) = 0;
    // Restarts the signed-in account's saved forwards.
    virtual void RestoreSavedForwards() = 0;
    // Answers the local program waiting under key with an HTTP status and a text.
    virtual void AnswerLocalApi(const std::string& key, int status, const std::string& text) = 0;
    // Whether a local program still waits for the answer under key.
    virtual bool LocalApiAwaited(const std::string& key) = 0;
    // Copies the model's range into its port table, fills the table when empty, and returns the
    // lowest free port of the range ("" when none).
    virtual std::string FirstFreePort() = 0;
    virtual void ApplyPortEntry(const TextMap& entry) = 0;
    virtual std::string LocalIp() = 0;
    virtual std::string LocalApiAddress() = 0;
    virtual uint16_t FirstPort() = 0;
    virtual int PortCount() = 0;

    // The batch forms. A model that keeps a port table and a file overrides them to look at the
    // system once and write once; these forms give the same results one step at a time.
    // One look at the system's tables over the model's range.
    virtual PortAvailability ScanPortRange() {
        const uint16_t first = FirstPort();
        return ScanPorts(first, RangeEnd(first, PortCount()));
    }
    // Adds complete records, newest first, to the saved forwards.
    virtual void SaveForwardBatch(std::vector<ForwardRecord> newest) {
        for (auto it = newest.rbegin(); it != newest.rend(); ++it) SaveForward(OneRecordJson(*it), *it);
    }
    virtual void ApplyPortEntries(const std::vector<TextMap>& entries) {
        for (const auto& entry : entries) ApplyPortEntry(entry);
    }
};

// The one adapter: each operation of the interface written once more, as a call on the model.
template <class Model>
class CModelForwarding : public IForwardingModel {
public:
    explicit CModelForwarding(std::shared_ptr<Model> model) : model_(std::move(model)) {}

    void Request(vocabulary::RequestKind kind, const TextMap& params) override { model_->Request(kind, params); }
    std::string GetValue(vocabulary::RequestKind kind, vocabulary::ValueMode mode, const std::string& key) override {
        return model_->GetValue(kind, mode, key);
    }
    void SaveForward(const std::string& recordsJson, const TextMap& fields) override {
        model_->SaveForward(recordsJson, fields);
    }
    void RestoreSavedForwards() override { model_->RestoreSavedForwards(); }
    void AnswerLocalApi(const std::string& key, int status, const std::string& text) override {
        model_->AnswerLocalApi(key, status, text);
    }
    bool LocalApiAwaited(const std::string& key) override { return model_->LocalApiAwaited(key); }
    std::string FirstFreePort() override { return model_->FirstFreePort(); }
    void ApplyPortEntry(const TextMap& entry) override { model_->ApplyPortEntry(entry); }
    std::string LocalIp() override { return model_->LocalIp(); }
    std::string LocalApiAddress() override { return model_->LocalApiAddress(); }
    uint16_t FirstPort() override { return model_->FirstPort(); }
    int PortCount() override { return model_->PortCount(); }
    PortAvailability ScanPortRange() override { return model_->ScanPortRange(); }
    void SaveForwardBatch(std::vector<ForwardRecord> newest) override { model_->SaveForwardBatch(std::move(newest)); }
    void ApplyPortEntries(const std::vector<TextMap>& entries) override { model_->ApplyPortEntries(entries); }

protected:
    std::shared_ptr<Model> model_;
};

}  // namespace tarvel::forwarding
