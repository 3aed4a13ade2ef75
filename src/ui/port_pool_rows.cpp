/*
 * Builds the text rows of the pools and carries out the commands that make and delete one.
 * PoolPageRows turns a snapshot of live pools into rows, each carrying its pool's listen port,
 * member rows included. MakePool hands the work to the model and brings the outcome back to the
 * window's thread as a queued call, while DeletePool calls the model directly; both end in a
 * toast.
 */
#include "ui/port_pool_rows.h"

#include <QMetaObject>
#include <QPointer>
#include <cstdio>

#include "toolkit/host_window.h"
#include "toolkit/toast.h"
#include "toolkit/translator.h"
#include "ui/view_util.h"

namespace tarvel::ui {

namespace {

QString Tr(const QString& source) {
    return toolkit::CTranslatorManager::Instance().Tr(QStringLiteral("page_port_forward_list"), source);
}

}  // namespace

std::string FormatBytes(uint64_t n) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(n);
    size_t unit = 0;
    // 1023 stays in bytes, while 1536 is divided once and prints as "1.5 KiB". The second
    // condition stops at the last unit, so larger values stay in TiB.
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
    return text;
}

std::vector<PoolPageRow> PoolPageRows(const std::vector<forwarding::LivePool>& pools) {
    std::vector<PoolPageRow> rows;
    for (const auto& p : pools) {
        // The pool's own traffic cell is the sum over the engine's members.
        uint64_t down = 0, up = 0;
        for (const auto& m : p.engine.members) {
            down += m.bytesDown;
            up += m.bytesUp;
        }
        PoolPageRow head;
        head.poolPort = p.pool.listenPort;
        // Cells 4 and 7, country and ping, stay empty on the pool's own row.
        head.cells[0] = p.pool.listenAddr;
        head.cells[1] = p.pool.listenPort;
        head.cells[2] = Narrow(Tr(QStringLiteral("Pool %1")).arg(QString::fromStdString(p.engine.strategy)));
        head.cells[3] = Narrow(p.listening ? Tr(QStringLiteral("%1 members")).arg(p.pool.members.size())
                                           : Tr(QStringLiteral("stopped")));
        head.cells[5] = std::to_string(p.engine.open);
        head.cells[6] = FormatBytes(down) + " / " + FormatBytes(up);
        rows.push_back(std::move(head));
        // Configured members and the engine's live figures are paired by index, so both lists must
        // be in the same order. The shorter list ends the loop: with three configured members and
        // two live ones, a listening pool's head says 3 members and two rows follow.
        for (size_t i = 0; i < p.pool.members.size() && i < p.engine.members.size(); ++i) {
            const auto& m = p.pool.members[i];
            const auto& s = p.engine.members[i];
            PoolPageRow row;
            row.poolPort = p.pool.listenPort;
            row.member = int(i);
            row.cells[1] = "  └ " + m.memberPort;
            row.cells[2] = Narrow(s.up ? Tr(QStringLiteral("up")) : Tr(QStringLiteral("down")));
            row.cells[3] = m.ip;
            row.cells[4] = m.country;
            row.cells[5] = std::to_string(s.open);
            row.cells[6] = FormatBytes(s.bytesDown) + " / " + FormatBytes(s.bytesUp);
            // A negative latency means there is no figure to show, and the cell stays empty.
            if (s.latencyMs >= 0) row.cells[7] = std::to_string(s.latencyMs) + " ms";
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

std::string StrategyOfCommand(int id) {
    static const char* const kStrategies[] = {"rr", "ha", "lha", "dh"};
    // Command 11 gives index 0, "rr", and 13 gives index 2, "lha"; 10 and 15 fall outside the
    // table and give "". The table's order must match the menu's ids.
    const int at = id - kMenuStrategyFirst;
    return at >= 0 && at < 4 ? kStrategies[at] : std::string();
}

void MakePool(toolkit::CHostWnd* owner, const std::vector<std::string>& ports, const std::string& strategy,
              std::function<void()> then) {
    auto model = Model();
    if (!model) return;
    QPointer<toolkit::CHostWnd> guard(owner);
    // The result and the pool arrive as references, so the queued call below captures copies that
    // outlive this callback.
    auto done = [guard, then = std::move(then)](const vocabulary::Result& result, const forwarding::Pool& made) {
        if (!guard) return;
        // Queued to the window's thread; dropped with the window if it goes first.
        QMetaObject::invokeMethod(
            guard.data(),
            [guard, result, made, then] {
                if (!guard) return;
                // The toast goes to the window's own owner when it has one, otherwise to the
                // window itself.
                toolkit::CHostWnd* toastOwner = guard->Owner() ? guard->Owner() : guard.data();
                toolkit::ShowToast(toastOwner,
                                   result ? Tr(QStringLiteral("Pool %1 made over %2 proxies"))
                                                .arg(QString::fromStdString(made.Listen()))
                                                .arg(made.members.size())
                                          : Tr(QStringLiteral("No pool was made: %1")).arg(Widen(result.Error())));
                if (then) then();
            },
            Qt::QueuedConnection);
    };
    // False means the model did not take the job; this path shows its own toast and does not run
    // then().
    if (!model->MakePool(ports, strategy, std::move(done))) {
        toolkit::ShowToast(owner, Tr(QStringLiteral("No pool was made: %1")).arg(Tr(QStringLiteral("the client is shutting down"))));
    }
}

void DeletePool(toolkit::CHostWnd* owner, const std::string& port) {
    auto model = Model();
    if (!model) return;
    model->Pools().Delete(port);
    toolkit::ShowToast(owner->Owner() ? owner->Owner() : owner,
                       Tr(QStringLiteral("Pool %1 deleted")).arg(QString::fromStdString(port)));
}

}  // namespace tarvel::ui
