// One bound port as the proxy of the whole desktop, and the user's own settings always put back.
//
// Three places are changed when they are present: the GNOME proxy settings (org.gnome.system.proxy,
// read by the desktops and programs that use GIO) through `gsettings`; KDE Plasma's kioslaverc
// "Proxy Settings" through kwriteconfig6/kwriteconfig5 and kreadconfig6/kreadconfig5; and an
// environment file (${XDG_CONFIG_HOME:-~/.config}/tarvel/proxy.env) that shells can source.
//
// Before the first change the previous value of every key touched (or that it was at its default,
// or absent) is saved in one file (0600, replaced atomically). Switching to another port keeps that
// file's values: they are the user's, never ours. Switching off puts every key back and removes the
// file only once everything was put back; a file found at start (the client crashed or was killed
// while the switch was on) is put back by Recover. Every tool runs with an argument vector, never
// through a shell.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vocabulary/result.h"

namespace tarvel::forwarding {

// Where the switch reads and writes.
struct SystemProxyPlaces {
    std::string savedFile;   // the user's previous values while the switch is on
    // The configuration folder, without a final "/"; empty: ${XDG_CONFIG_HOME:-$HOME/.config} of
    // this process's environment when the switch is turned on. Putting back uses the files saved.
    std::string configHome;
    // The tools' folders; empty: this process's PATH.
    std::string path;
    // programFolder + "system_proxy.json", the configuration folder and tools of the environment.
    static SystemProxyPlaces ForProgramFolder(const std::string& programFolder);
};

// What one switch did: the places set (or put back), in words for the user ("GNOME settings",
// "KDE settings", "environment file /home/u/.config/tarvel/proxy.env").
struct SystemProxyChange {
    vocabulary::Result result = vocabulary::Result::Ok();
    std::vector<std::string> places;
    // "GNOME settings, KDE settings and environment file ..."
    std::string PlacesText() const;
};

class CSystemProxy {
public:
    explicit CSystemProxy(SystemProxyPlaces places);
    CSystemProxy(const CSystemProxy&) = delete;
    CSystemProxy& operator=(const CSystemProxy&) = delete;

    // Points every place present at 127.0.0.1:port (SOCKS and HTTP), saving the user's values first
    // when the switch was off. Nothing is changed when they cannot be saved; a place that cannot be
    // set undoes the others and fails.
    SystemProxyChange On(const std::string& port);
    // Puts back every saved value; the saved file goes once all were put back. Ok and no places
    // when the switch was off.
    SystemProxyChange Off();
    // Off when port is the port in use (it was unbound or released); none otherwise.
    std::optional<SystemProxyChange> PortGone(const std::string& port);
    // At start: a saved file left by a copy that ended without switching off is put back. None when
    // there was none; otherwise what was put back (or why not: the file then stays for the next try).
    std::optional<SystemProxyChange> Recover();
    // The port in use, "" when the switch is off.
    std::string Port() const;
    // Calls onChange (any thread) after each switch that changed or put back something.
    void SetOnChange(std::function<void()> onChange);

private:
    SystemProxyChange OffLocked();

    const SystemProxyPlaces places_;
    mutable std::mutex mutex_;
    std::string port_;  // "" while off
    std::function<void()> onChange_;
};

// The no-proxy list every place gets: the loopback names and the private (LAN) ranges.
const std::vector<std::string>& SystemProxyBypass();

// A PAC script sending every host but the loopback and LAN ones through SOCKS5 (then SOCKS4) on
// 127.0.0.1:port, falling back to a direct connection; port "" sends everything direct.
std::string ProxyAutoConfig(const std::string& port);

// The local API's answer for /api/sysproxy ("port=N" or "off=1"): bound tells whether a port is
// bound by this client. Status and JSON body.
struct SystemProxyAnswer {
    int status = 200;
    std::string body;
};
SystemProxyAnswer ServeSystemProxy(CSystemProxy& proxy, const std::string& query,
                                   const std::function<bool(const std::string& port)>& bound);

}  // namespace tarvel::forwarding
