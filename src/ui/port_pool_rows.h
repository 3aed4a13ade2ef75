// The port forward page's pool ports: the rows of each pool (its own row, then one row per
// member with the member's live columns), the menus that make and delete pools, and making one
// from the bound rows the user selected without blocking the window.
#pragma once

#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "forwarding/pools.h"

namespace tarvel::toolkit {
class CHostWnd;
}

namespace tarvel::ui {

// One row of the page that belongs to a pool.
struct PoolPageRow {
    std::string poolPort;  // the pool's listen port
    int member = -1;       // -1: the pool's own row; else the member's place
    // The page's eight columns: local IP, port, state, bind IP, country, open, down / up, ping.
    std::string cells[8];
};

// A byte count for a column ("512 B", "1.5 MiB").
std::string FormatBytes(uint64_t n);

// The rows of the pools, in pool order, each pool's row followed by its members' rows.
std::vector<PoolPageRow> PoolPageRows(const std::vector<forwarding::LivePool>& pools);

// Menu command ids of the page's menus beside the row menu's own (smenu:menu_port_row holds
// kMenuMakePool; smenu:menu_pool_strategy the strategies; smenu:menu_pool_row a pool's commands).
inline constexpr int kMenuMakePool = 6;
inline constexpr int kMenuStrategyFirst = 11;  // rr, ha, lha, dh: 11 to 14
inline constexpr int kMenuPoolCopyAddress = 21, kMenuPoolDelete = 22;
// The strategy of a strategy menu command ("" for another id).
std::string StrategyOfCommand(int id);

// Makes a pool over ports with strategy on one of the model's threads; a toast on owner says what
// became of it and then() runs on the window's thread. Nothing happens once owner is gone.
void MakePool(toolkit::CHostWnd* owner, const std::vector<std::string>& ports, const std::string& strategy,
              std::function<void()> then = {});
// Deletes the pool listening on port and says so in a toast on owner.
void DeletePool(toolkit::CHostWnd* owner, const std::string& port);

}  // namespace tarvel::ui
