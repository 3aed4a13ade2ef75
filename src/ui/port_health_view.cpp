/*
 * Turns the health record of a bound port into a dot colour, a tooltip line and the text of the
 * Ping cell. The functions only read the LivePort they are given and keep no state, so calls with
 * the same snapshot agree with each other. A port without a health record is a normal input.
 */
#include "ui/port_health_view.h"

#include "toolkit/translator.h"

namespace tarvel::ui {

namespace {

QString Tr(const char* text) {
    return toolkit::CTranslatorManager::Instance().Tr(QStringLiteral("page_port_forward_list"), QString::fromUtf8(text));
}

}  // namespace

QColor HealthColour(const forwarding::LivePort& port) {
    // A port without a record is treated as kUnknown and gets the grey below the switch.
    switch (port.health ? port.health->state : forwarding::Health::kUnknown) {
        case forwarding::Health::kOk: return QColor(0x2E, 0xB6, 0x7D);
        case forwarding::Health::kFailing: return QColor(0xF2, 0xA9, 0x3B);
        case forwarding::Health::kDead: return QColor(0xE5, 0x48, 0x4D);
        case forwarding::Health::kUnknown: break;
    }
    return QColor(0xB8, 0xBC, 0xC8);
}

QString HealthTip(const forwarding::LivePort& port) {
    if (!port.health || port.health->checkedAtMs == 0) return Tr("Proxy not checked yet");
    const forwarding::HealthRecord& h = *port.health;
    if (h.state == forwarding::Health::kOk)
        return Tr("Proxy working: %1 ms (average %2 ms)").arg(h.lastMs).arg(h.avgMs);
    // Both texts take the error as %1 and the failure count as %2, so one call below fills either.
    const char* head = h.state == forwarding::Health::kDead ? "Proxy dead: %1 (%2 failed checks)"
                                                              : "Proxy failing: %1 (%2 failed checks)";
    return Tr(head).arg(Tr(h.lastError.c_str())).arg(h.failures);
}

std::string PingText(const forwarding::LivePort& port) {
    // A check result stands once a check has run; a latency test done by hand shows until then.
    if (port.health && port.health->checkedAtMs > 0) {
        // A check without an error but with a negative time gives no answer here and falls through
        // to the manual latency test.
        if (port.health->lastError.empty() && port.health->lastMs >= 0) return std::to_string(port.health->lastMs) + " ms";
        if (!port.health->lastError.empty()) return "failed";
    }
    if (port.latency) return port.latency->ok ? std::to_string(port.latency->ms) + " ms" : "failed";
    return {};
}

}  // namespace tarvel::ui
