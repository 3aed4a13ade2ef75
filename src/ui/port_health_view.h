// How the port forward page shows a bound port's health: a coloured dot, its reason in the row's
// tooltip, and the Ping column kept current from the checks.
#pragma once

#include <QColor>
#include <QString>
#include <string>

#include "forwarding/port_control.h"

namespace tarvel::ui {

// Grey until checked, green ok, amber failing, red dead.
QColor HealthColour(const forwarding::LivePort& port);
// The tooltip line of the port's health, in the window's language ("" until checked).
QString HealthTip(const forwarding::LivePort& port);
// The Ping cell: the newest of the latency test and the last check ("12 ms", "failed"), "" when
// neither has a result.
std::string PingText(const forwarding::LivePort& port);

}  // namespace tarvel::ui
