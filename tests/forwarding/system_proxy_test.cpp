// The system proxy switch against the real settings tools, each in a private store: gsettings on
// a key file under a temporary XDG_CONFIG_HOME, kwriteconfig5/kreadconfig5 on a temporary
// kioslaverc, and the environment file beside them. The PAC script goes through a real PAC engine.
#include "forwarding/system_proxy.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/command.h"
#include "support/env_override.h"
#include "support/proxy_settings.h"
#include "support/temp_folder.h"

namespace tarvel::forwarding {
namespace {

using tarvel::testing::CEnvOverride;
using tarvel::testing::CTempFolder;

const char* const kGnomeKeys[][2] = {
    {"org.gnome.system.proxy", "mode"},        {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy.socks", "host"},  {"org.gnome.system.proxy.socks", "port"},
    {"org.gnome.system.proxy.http", "host"},   {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},  {"org.gnome.system.proxy.https", "port"},
};
const char* const kKdeKeys[] = {"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "NoProxyFor"};

using tarvel::testing::FileOrAbsent;

std::string RunTool(const std::string& program, const std::vector<std::string>& args) {
    const auto out = platform::RunProgram(program, args);
    EXPECT_TRUE(out.Succeeded()) << program << " " << (args.empty() ? "" : args[0]) << ": " << out.err;
    return out.out;
}

class SystemProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"gsettings", "kwriteconfig5", "kreadconfig5"}) {
            ASSERT_TRUE(platform::RunProgram(tool, {"--help"}).started) << tool << " is missing: scripts/install-deps.sh";
        }
        std::filesystem::create_directories(home_.File("program"));
        places_.savedFile = home_.File("program/system_proxy.json");
        places_.configHome = home_.WithoutSlash();
    }

    // The user's own manual proxy, set before the client changes anything: mode, HTTP and the
    // ignore list set, SOCKS left at its default; KDE with a manual HTTP proxy, no SOCKS key, and
    // another group that must stay; an environment file of the user's own.
    void SetUsersOwnSettings() {
        Gset("org.gnome.system.proxy", "mode", "'manual'");
        Gset("org.gnome.system.proxy.http", "host", "'proxy.example.org'");
        Gset("org.gnome.system.proxy.http", "port", "3128");
        Gset("org.gnome.system.proxy", "ignore-hosts", "['localhost', 'intranet.example']");
        Kset("ProxyType", "1");
        Kset("httpProxy", "http://proxy.example.org 3128");
        Kset("NoProxyFor", "intranet.example");
        RunTool("kwriteconfig5", {"--file", Kioslaverc(), "--group", "General", "--key", "Other", "kept"});
        std::filesystem::create_directories(home_.File("tarvel"));
        std::ofstream(EnvFile(), std::ios::binary) << "# mine\nexport http_proxy=http://proxy.example.org:3128\n";
    }

    void Gset(const char* schema, const char* key, const std::string& value) { RunTool("gsettings", {"set", schema, key, value}); }
    std::string Gget(const char* schema, const char* key) {
        std::string v = RunTool("gsettings", {"get", schema, key});
        if (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    }
    void Kset(const char* key, const std::string& value) {
        RunTool("kwriteconfig5", {"--file", Kioslaverc(), "--group", "Proxy Settings", "--key", key, value});
    }
    std::string Kget(const char* key) {
        std::string v = RunTool("kreadconfig5", {"--file", Kioslaverc(), "--group", "Proxy Settings", "--key", key,
                                             "--default", "<absent>"});
        if (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    }
    std::string Kioslaverc() const { return home_.File("kioslaverc"); }
    std::string EnvFile() const { return home_.File("tarvel/proxy.env"); }
    std::string GnomeStore() const { return home_.File("glib-2.0/settings/keyfile"); }

    // Everything a user could see of their settings: every key's value, which GNOME keys hold a
    // value of the user's own (the key file's lines; empty groups left by a reset say nothing),
    // and the KDE and environment files byte for byte.
    std::map<std::string, std::string> Snapshot() {
        std::map<std::string, std::string> shot;
        for (const auto& k : kGnomeKeys) shot[std::string(k[0]) + " " + k[1]] = Gget(k[0], k[1]);
        for (const char* key : kKdeKeys) shot[std::string("kde ") + key] = Kget(key);
        std::ifstream store(GnomeStore());  // none yet: no value of the user's own
        std::string line, group, userValues;
        while (std::getline(store, line)) {
            if (!line.empty() && line[0] == '[') {
                group = line;
            } else if (!line.empty()) {
                userValues += group + line + "\n";
            }
        }
        shot["gnome user values"] = userValues;
        shot["kioslaverc"] = FileOrAbsent(Kioslaverc());
        shot["proxy.env"] = FileOrAbsent(EnvFile());
        return shot;
    }

    void ExpectOurs(const std::string& port) {
        EXPECT_EQ(Gget("org.gnome.system.proxy", "mode"), "'manual'");
        for (const char* schema : {"org.gnome.system.proxy.socks", "org.gnome.system.proxy.http",
                                   "org.gnome.system.proxy.https"}) {
            EXPECT_EQ(Gget(schema, "host"), "'127.0.0.1'") << schema;
            EXPECT_EQ(Gget(schema, "port"), port) << schema;
        }
        const std::string ignore = Gget("org.gnome.system.proxy", "ignore-hosts");
        for (const char* host : {"'localhost'", "'127.0.0.0/8'", "'::1'", "'192.168.0.0/16'", "'10.0.0.0/8'"})
            EXPECT_NE(ignore.find(host), std::string::npos) << host << " not in " << ignore;
        EXPECT_EQ(Kget("ProxyType"), "1");
        EXPECT_EQ(Kget("socksProxy"), "socks://127.0.0.1 " + port);
        EXPECT_EQ(Kget("httpProxy"), "http://127.0.0.1 " + port);
        EXPECT_EQ(Kget("httpsProxy"), "http://127.0.0.1 " + port);
        EXPECT_NE(Kget("NoProxyFor").find("192.168.0.0/16"), std::string::npos);
        const std::string env = FileOrAbsent(EnvFile());
        EXPECT_NE(env.find("export all_proxy=socks5://127.0.0.1:" + port + "\n"), std::string::npos) << env;
        EXPECT_NE(env.find("export http_proxy=http://127.0.0.1:" + port + "\n"), std::string::npos) << env;
        EXPECT_NE(env.find("export no_proxy=localhost,127.0.0.0/8,::1,"), std::string::npos) << env;
    }

    CTempFolder home_;
    CEnvOverride config_{"XDG_CONFIG_HOME", home_.WithoutSlash()};
    CEnvOverride backend_{"GSETTINGS_BACKEND", "keyfile"};
    CEnvOverride bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    SystemProxyPlaces places_;
};

// On: every place holds our port, the saved file is private. A second switch to another port
// keeps the user's values, so off puts back exactly what the user had, byte for byte: values set,
// keys at their default (reset, not set to the default value) and keys absent.
TEST_F(SystemProxyTest, OnSetsOursAndOffPutsBackEveryKeyByteForByte) {
    SetUsersOwnSettings();
    const auto before = Snapshot();
    ASSERT_NE(before.at("gnome user values").find("host='proxy.example.org'"), std::string::npos);
    ASSERT_EQ(before.at("kde socksProxy"), "<absent>");

    CSystemProxy proxy(places_);
    const SystemProxyChange on = proxy.On("30001");
    ASSERT_TRUE(on.result) << on.result.Error();
    EXPECT_EQ(on.places, (std::vector<std::string>{"GNOME settings", "KDE settings", "environment file " + EnvFile()}));
    EXPECT_EQ(proxy.Port(), "30001");
    ExpectOurs("30001");
    struct stat st {};
    ASSERT_EQ(::stat(places_.savedFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const SystemProxyChange again = proxy.On("30002");
    ASSERT_TRUE(again.result) << again.result.Error();
    ExpectOurs("30002");

    const SystemProxyChange off = proxy.Off();
    ASSERT_TRUE(off.result) << off.result.Error();
    EXPECT_EQ(off.places.size(), 3u) << off.PlacesText();
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(proxy.Port(), "");
    EXPECT_FALSE(std::filesystem::exists(places_.savedFile));
    // Off again changes nothing and says so.
    const SystemProxyChange offAgain = proxy.Off();
    EXPECT_TRUE(offAgain.result);
    EXPECT_TRUE(offAgain.places.empty());
}

// A user who never touched the settings: everything is back at its default and absent, and the
// environment file the client made is gone.
TEST_F(SystemProxyTest, DefaultsAndAbsentKeysStayDefaultAndAbsent) {
    const auto before = Snapshot();
    ASSERT_EQ(before.at("proxy.env"), "<absent>");
    CSystemProxy proxy(places_);
    ASSERT_TRUE(proxy.On("30005").result);
    ExpectOurs("30005");
    ASSERT_TRUE(proxy.Off().result);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(Snapshot().at("gnome user values"), "");
}

// Released or unbound: only the port in use switches off.
TEST_F(SystemProxyTest, OnlyThePortInUseGoingSwitchesOff) {
    SetUsersOwnSettings();
    const auto before = Snapshot();
    CSystemProxy proxy(places_);
    ASSERT_TRUE(proxy.On("30010").result);
    EXPECT_FALSE(proxy.PortGone("30011").has_value());
    ExpectOurs("30010");
    const auto gone = proxy.PortGone("30010");
    ASSERT_TRUE(gone.has_value());
    EXPECT_TRUE(gone->result) << gone->result.Error();
    EXPECT_EQ(Snapshot(), before);
}

// Something that is not a port number, or saved values that cannot be written: nothing is changed.
TEST_F(SystemProxyTest, NothingChangesWhenThePreviousValuesCannotBeSaved) {
    SetUsersOwnSettings();
    const auto before = Snapshot();
    places_.savedFile = home_.File("no-such-folder/system_proxy.json");
    CSystemProxy proxy(places_);
    for (const char* notAPort : {"", "0", "65536", "3128 ", "1;2", "'x'"}) EXPECT_FALSE(proxy.On(notAPort).result) << notAPort;
    EXPECT_EQ(Snapshot(), before);
    const SystemProxyChange on = proxy.On("30020");
    EXPECT_FALSE(on.result);
    EXPECT_NE(on.result.Error().find("could not be saved"), std::string::npos) << on.result.Error();
    EXPECT_EQ(proxy.Port(), "");
    EXPECT_EQ(Snapshot(), before);
}

// A place that cannot be set (the KDE file is a folder): what was set already is put back and
// the switch fails; nothing is left half done and no saved file stays behind.
TEST_F(SystemProxyTest, APlaceThatCannotBeSetUndoesTheOthers) {
    SetUsersOwnSettings();
    std::filesystem::remove(Kioslaverc());
    std::filesystem::create_directories(Kioslaverc());
    const std::string mode = Gget("org.gnome.system.proxy", "mode");
    const std::string host = Gget("org.gnome.system.proxy.http", "host");
    CSystemProxy proxy(places_);
    const SystemProxyChange on = proxy.On("30030");
    EXPECT_FALSE(on.result);
    EXPECT_NE(on.result.Error().find("the previous settings were put back"), std::string::npos) << on.result.Error();
    EXPECT_EQ(Gget("org.gnome.system.proxy", "mode"), mode);
    EXPECT_EQ(Gget("org.gnome.system.proxy.http", "host"), host);
    EXPECT_EQ(Gget("org.gnome.system.proxy.socks", "port"), "0");
    EXPECT_EQ(proxy.Port(), "");
    EXPECT_FALSE(std::filesystem::exists(places_.savedFile));
}

// A process killed with SIGKILL while the switch is on: the next start finds the saved values
// and puts them back. The saved values of a run that was killed are never taken for the user's.
TEST_F(SystemProxyTest, AfterAKillTheNextStartPutsBackTheSettings) {
    SetUsersOwnSettings();
    const auto before = Snapshot();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CSystemProxy proxy(places_);
        const bool on = bool(proxy.On("30040").result);
        const char c = on ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(c, '1') << "the child could not switch on";
    ExpectOurs("30040");

    // A switch before the recovery (a start that skipped it) still keeps the user's values.
    CSystemProxy early(places_);
    ASSERT_TRUE(early.On("30041").result);
    CSystemProxy next(places_);
    const auto recovered = next.Recover();
    ASSERT_TRUE(recovered.has_value());
    EXPECT_TRUE(recovered->result) << recovered->result.Error();
    EXPECT_EQ(recovered->places.size(), 3u);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_FALSE(std::filesystem::exists(places_.savedFile));
    EXPECT_FALSE(CSystemProxy(places_).Recover().has_value());  // nothing left to put back
}

// The local API's answers: a port that is not bound, a bad query, on and off.
TEST_F(SystemProxyTest, LocalApiAnswers) {
    CSystemProxy proxy(places_);
    const auto bound = [](const std::string& port) { return port == "30050"; };
    struct Case {
        const char* query;
        int status;
    } cases[] = {{"port=30051", 404}, {"port=x", 400}, {"port=030050", 400}, {"port=70000", 400},
                 {"", 400},           {"off=2", 400},  {"port=30050&off=1", 400}};
    for (const Case& c : cases) EXPECT_EQ(ServeSystemProxy(proxy, c.query, bound).status, c.status) << c.query;
    EXPECT_EQ(proxy.Port(), "");

    const auto on = ServeSystemProxy(proxy, "port=30050", bound);
    ASSERT_EQ(on.status, 200) << on.body;
    Json::Value root;
    std::istringstream(on.body) >> root;
    EXPECT_EQ(root["systemProxy"].asInt(), 30050);
    ASSERT_EQ(root["set"].size(), 3u);
    EXPECT_EQ(root["set"][0].asString(), "GNOME settings");
    EXPECT_EQ(proxy.Port(), "30050");

    const auto off = ServeSystemProxy(proxy, "off=1", bound);
    ASSERT_EQ(off.status, 200) << off.body;
    std::istringstream(off.body) >> root;
    EXPECT_EQ(root["systemProxy"].asString(), "off");
    EXPECT_EQ(root["restored"].size(), 3u);
    EXPECT_EQ(proxy.Port(), "");
}

// Without GNOME's or KDE's tools only the environment file is set.
TEST_F(SystemProxyTest, OnlyThePlacesPresentAreSet) {
    CTempFolder bin;
    places_.path = bin.WithoutSlash();
    CSystemProxy proxy(places_);
    const SystemProxyChange on = proxy.On("30060");
    ASSERT_TRUE(on.result) << on.result.Error();
    EXPECT_EQ(on.places, std::vector<std::string>{"environment file " + EnvFile()});
    EXPECT_EQ(Gget("org.gnome.system.proxy", "mode"), "'none'");
    ASSERT_TRUE(proxy.Off().result);
    EXPECT_FALSE(std::filesystem::exists(EnvFile()));
}

// The PAC script as a browser's PAC engine reads it: public hosts through the port, loopback
// and LAN direct; with no port in use everything direct.
TEST(ProxyAutoConfig, ARealPacEngineSendsPublicHostsThroughThePortAndTheLanDirect) {
    CTempFolder folder;
    struct Case {
        const char* port;
        const char* host;
        const char* expected;
    } cases[] = {
        {"30070", "www.example.com", "SOCKS5 127.0.0.1:30070; SOCKS 127.0.0.1:30070; DIRECT"},
        {"30070", "93.184.216.34", "SOCKS5 127.0.0.1:30070; SOCKS 127.0.0.1:30070; DIRECT"},
        {"30070", "localhost", "DIRECT"},
        {"30070", "127.0.0.1", "DIRECT"},
        {"30070", "192.168.1.20", "DIRECT"},
        {"30070", "10.1.2.3", "DIRECT"},
        {"30070", "172.20.0.5", "DIRECT"},
        {"30070", "172.32.0.5", "SOCKS5 127.0.0.1:30070; SOCKS 127.0.0.1:30070; DIRECT"},
        {"30070", "printer", "DIRECT"},
        {"", "www.example.com", "DIRECT"},
    };
    const char* const script =
        "import sys, pacparser\n"
        "pacparser.init()\n"
        "pacparser.parse_pac_file(sys.argv[1])\n"
        "print(pacparser.find_proxy('http://' + sys.argv[2] + '/', sys.argv[2]))\n";
    for (const Case& c : cases) {
        const std::string pac = folder.File(std::string("p") + c.port + ".pac");
        std::ofstream(pac) << ProxyAutoConfig(c.port);
        const auto out = platform::RunProgram("/usr/bin/python3", {"-c", script, pac, c.host});
        ASSERT_TRUE(out.Succeeded()) << "python3-pacparser: " << out.err;
        EXPECT_EQ(out.out, std::string(c.expected) + "\n") << c.host << " with port '" << c.port << "'";
    }
}

}  // namespace
}  // namespace tarvel::forwarding
