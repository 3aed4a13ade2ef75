/*
 * Asks the model to switch the system proxy and puts the outcome into words in the current
 * language. SwitchSystemProxy starts the job; the model's callback queues a call to the window's
 * thread, where SystemProxyToast words the change and then() runs. An empty port means off, both
 * in the request and in the texts.
 */
#include "ui/system_proxy_switch.h"

#include <QMetaObject>
#include <QPointer>

#include "toolkit/host_window.h"
#include "toolkit/toast.h"
#include "toolkit/translator.h"
#include "ui/view_util.h"

namespace tarvel::ui {

namespace {

QString Tr(const QString& source) {
    return toolkit::CTranslatorManager::Instance().Tr(QStringLiteral("common"), source);
}

QString PlaceText(const std::string& place) {
    static const std::string kFile = "environment file ";
    // rfind with position 0 is a prefix test. Only the fixed words go through the language table;
    // the rest of the place, such as "/a/b" from "environment file /a/b", is filled in as it came.
    if (place.rfind(kFile, 0) == 0) return Tr(QStringLiteral("environment file %1")).arg(Widen(place.substr(kFile.size())));
    return Tr(Widen(place));  // "GNOME settings", "KDE settings"
}

QString PlacesText(const forwarding::SystemProxyChange& change) {
    QStringList places;
    for (const auto& place : change.places) places << PlaceText(place);
    return places.join(QStringLiteral(", "));
}

}  // namespace

QString SystemProxyToast(const std::string& port, const forwarding::SystemProxyChange& change) {
    // Failure is tested first, so the texts below speak only of a switch that succeeded.
    if (!change.result) return Tr(QStringLiteral("The system proxy was not changed: %1")).arg(Widen(change.result.Error()));
    // Both parts are filled in one pass, so a "%1" inside a place's name is left alone.
    if (!port.empty()) return Tr(QStringLiteral("Port %1 is the system proxy: %2")).arg(Widen(port), PlacesText(change));
    // Switched off with no places listed means there is nothing to name as put back.
    if (change.places.empty()) return Tr(QStringLiteral("System proxy: off"));
    return Tr(QStringLiteral("The system proxy is off; put back: %1")).arg(PlacesText(change));
}

QString SystemProxyItemText(const std::string& portInUse) {
    return portInUse.empty() ? Tr(QStringLiteral("System proxy: off"))
                             : Tr(QStringLiteral("System proxy: port %1")).arg(Widen(portInUse));
}

void SwitchSystemProxy(toolkit::CHostWnd* owner, const std::string& port, std::function<void()> then) {
    auto model = Model();
    if (!model) return;
    QPointer<toolkit::CHostWnd> guard(owner);
    // The port and the change are copied into the queued call, which runs after this callback has
    // returned.
    auto done = [guard, port, then = std::move(then)](const forwarding::SystemProxyChange& change) {
        if (!guard) return;
        // Queued to the window's thread; dropped with the window if it goes first.
        QMetaObject::invokeMethod(
            guard.data(),
            [guard, port, change, then] {
                if (!guard) return;
                toolkit::CHostWnd* toastOwner = guard->Owner() ? guard->Owner() : guard.data();
                toolkit::ShowToast(toastOwner, SystemProxyToast(port, change));
                if (then) then();
            },
            Qt::QueuedConnection);
    };
    // When the model does not take the job, the toast is shown here and then() is not run.
    if (!model->SwitchSystemProxy(port, std::move(done))) {
        toolkit::ShowToast(owner, Tr(QStringLiteral("The system proxy was not changed: %1"))
                                      .arg(Tr(QStringLiteral("the client is shutting down"))));
    }
}

}  // namespace tarvel::ui
