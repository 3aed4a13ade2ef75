/*
 * Makes one local port the proxy of the GNOME settings, KDE's kioslaverc and an environment file,
 * and later puts the user's own values back. On captures the old values into one JSON file before
 * it changes a place, and that file alone drives every restore. Off and Recover both go through
 * OffLocked, which reads the file, runs RestoreAll and removes the file only when all of it
 * succeeded. The mutex is held during a whole switch and released before the change callback runs.
 * The last functions build the PAC script and answer the local API on top of the same class.
 */
#include "forwarding/system_proxy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <json/json.h>

#include "forwarding/port_control.h"
#include "platform/command.h"
#include "platform/file_write.h"
#include "services/logger.h"

namespace tarvel::forwarding {

namespace {

using vocabulary::Result;

// These names reach the user: they go into SystemProxyChange::places, the log lines and the API's
// JSON.
constexpr char kGnomePlace[] = "GNOME settings";
constexpr char kKdePlace[] = "KDE settings";
constexpr char kKdeGroup[] = "Proxy Settings";
// kreadconfig's answer for a key the file does not have (its --default); no real value looks so.
constexpr char kAbsentMark[] = "tarvel:absent:7c41e0d9";
// The limit holds for each tool run, not for a whole switch. CaptureGnome alone starts sixteen
// runs, two for each of its eight keys.
constexpr auto kToolLimit = std::chrono::seconds(10);

// The keys set, in the order they are set; they are put back in the reverse order, so that the
// mode (set last) is the user's again before anything else changes.
struct GnomeKey {
    const char* schema;
    const char* key;
};
// The mode comes last so that the desktop turns to manual only when hosts, ports and the ignore
// list are already in place. CaptureGnome saves the keys in this order and RestoreGnome walks them
// backwards, so a new key belongs before the mode.
constexpr GnomeKey kGnomeKeys[] = {
    {"org.gnome.system.proxy.socks", "host"}, {"org.gnome.system.proxy.socks", "port"},
    {"org.gnome.system.proxy.http", "host"},  {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"}, {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy", "ignore-hosts"}, {"org.gnome.system.proxy", "mode"},
};
// ProxyType is last for the same reason as GNOME's mode: it is what makes KDE use the other four.
constexpr const char* kKdeKeys[] = {"httpProxy", "httpsProxy", "socksProxy", "NoProxyFor", "ProxyType"};

// An unset variable and an empty one both give "", so callers need only one test.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The full path of an executable named name in the folders of path ("a:b:c"), "" when none.
std::string FindTool(const std::string& name, const std::string& path) {
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // An empty entry, as in "/usr/bin::/bin", is skipped instead of being taken as the current
        // folder.
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + name;
        struct stat st {};
        // The regular-file test matters because a folder usually passes the X_OK check too. stat
        // follows symbolic links, so a link to an executable counts.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Removes one newline at most, the one a tool ends its output with, so that a value's own trailing
// newlines survive.
std::string WithoutFinalNewline(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A tool's failure in one sentence.
std::string ToolFailure(const std::string& what, const platform::ProgramOutput& out) {
    // The order matters: a program that did not start or was stopped by the limit has no exit code
    // worth showing.
    if (!out.started) return what + " could not start: " + out.error;
    if (out.timedOut) return what + " did not end in time";
    std::string err = WithoutFinalNewline(out.err);
    // Only the first line of the error output is kept, so the message stays one sentence when it
    // is joined with others.
    if (const size_t nl = err.find('\n'); nl != std::string::npos) err.resize(nl);
    return what + " failed (exit " + std::to_string(out.exitCode) + (err.empty() ? ")" : "): " + err);
}

// Two lowercase digits per byte, high half first: "A\n" becomes "410a". Any bytes can then be kept
// in a JSON string, also those that are not valid UTF-8.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The inverse of Hex. An odd length or any character outside 0-9 and a-f, uppercase included,
// gives none, so damaged text is never written back in part.
std::optional<std::string> Unhex(const std::string& hex) {
    if (hex.size() % 2) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "0a", hi is 0 and lo is 10, which gives byte 10, a newline.
        out += char(hi << 4 | lo);
    }
    return out;
}

std::string Join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
    return out;
}

// ---- GNOME ------------------------------------------------------------------------------------

std::string GnomeValue(const GnomeKey& k, const std::string& port) {
    const std::string key = k.key;
    if (key == "mode") return "'manual'";
    if (key == "host") return "'127.0.0.1'";
    if (key == "port") return port;
    std::string list;
    for (const auto& host : SystemProxyBypass()) list += (list.empty() ? "'" : ", '") + host + "'";
    return "[" + list + "]";
}

// What GNOME's switch needs: the tool, and whether the schema is installed.
std::string GnomeTool(const std::string& path) {
    const std::string tool = FindTool("gsettings", path);
    if (tool.empty()) return {};
    // Listing the keys fails when the schema is not installed, and GNOME is then treated as not
    // present even though the tool is.
    const auto out = platform::RunProgram(tool, {"list-keys", "org.gnome.system.proxy"}, {}, kToolLimit);
    return out.Succeeded() ? tool : std::string();
}

// Each key's current value, and whether it is the schema's default (the value a settings store
// without the user's values gives). The default state is what reset puts back.
std::optional<Json::Value> CaptureGnome(const std::string& tool, std::string* error) {
    Json::Value keys(Json::arrayValue);
    for (const GnomeKey& k : kGnomeKeys) {
        const auto now = platform::RunProgram(tool, {"get", k.schema, k.key}, {}, kToolLimit);
        if (!now.Succeeded()) {
            *error = ToolFailure(std::string("gsettings get ") + k.schema + " " + k.key, now);
            // One unreadable key gives up the whole capture, since a partly saved place could not
            // be fully restored.
            return std::nullopt;
        }
        // The memory backend starts without the user's values, so the same get answers with the
        // schema's default.
        const auto def = platform::RunProgram(tool, {"get", k.schema, k.key}, {"GSETTINGS_BACKEND=memory"}, kToolLimit);
        Json::Value entry;
        entry["schema"] = k.schema;
        entry["key"] = k.key;
        entry["value"] = WithoutFinalNewline(now.out);
        // If the default could not be read, the key counts as set by the user and is restored with
        // its explicit value. A user value equal to the default is restored by reset and reads the
        // same afterwards.
        entry["default"] = def.Succeeded() && def.out == now.out;
        keys.append(entry);
    }
    Json::Value place;
    // The tool's full path is saved with the values, so putting back does not search PATH again
    // and works in a later run with another environment.
    place["tool"] = tool;
    place["keys"] = keys;
    return place;
}

// *written counts the keys set, so that a failure on the first one leaves the place alone.
Result ApplyGnome(const Json::Value& place, const std::string& port, int* written) {
    const std::string tool = place["tool"].asString();
    // Stops at the first key that fails; the keys set before it stay set until On puts them back
    // through RestoreAll.
    for (const GnomeKey& k : kGnomeKeys) {
        const auto out = platform::RunProgram(tool, {"set", k.schema, k.key, GnomeValue(k, port)}, {}, kToolLimit);
        if (!out.Succeeded()) return Result::Failed(ToolFailure(std::string("gsettings set ") + k.schema + " " + k.key, out));
        ++*written;
    }
    return Result::Ok();
}

Result RestoreGnome(const Json::Value& place) {
    const std::string tool = place["tool"].asString();
    const Json::Value& keys = place["keys"];
    std::vector<std::string> failures;
    // The test comes before the decrement, so the unsigned index runs from 7 down to 0 for eight
    // keys, and an empty list does nothing.
    for (Json::ArrayIndex i = keys.size(); i-- > 0;) {
        const Json::Value& e = keys[i];
        const std::string schema = e["schema"].asString(), key = e["key"].asString();
        const auto out = e["default"].asBool()
                             ? platform::RunProgram(tool, {"reset", schema, key}, {}, kToolLimit)
                             : platform::RunProgram(tool, {"set", schema, key, e["value"].asString()}, {}, kToolLimit);
        // A failure does not end the loop: the remaining keys are still tried, and all failures
        // are reported together.
        if (!out.Succeeded()) failures.push_back(ToolFailure("gsettings putting back " + schema + " " + key, out));
    }
    return failures.empty() ? Result::Ok() : Result::Failed(Join(failures, "; "));
}

// ---- KDE --------------------------------------------------------------------------------------

struct KdeTools {
    std::string write, read;
};

KdeTools FindKdeTools(const std::string& path) {
    // Both tools must come from the same version, and 6 is preferred. With kwriteconfig6 but no
    // kreadconfig6, the pair for 5 is tried; without a full pair both paths are "", so callers
    // need to test only one.
    for (const char* version : {"6", "5"}) {
        KdeTools tools{FindTool(std::string("kwriteconfig") + version, path),
                       FindTool(std::string("kreadconfig") + version, path)};
        if (!tools.write.empty() && !tools.read.empty()) return tools;
    }
    return {};
}

std::optional<Json::Value> CaptureKde(const KdeTools& tools, const std::string& file, std::string* error) {
    Json::Value keys(Json::arrayValue);
    for (const char* key : kKdeKeys) {
        const auto out = platform::RunProgram(
            tools.read, {"--file", file, "--group", kKdeGroup, "--key", key, "--default", kAbsentMark}, {}, kToolLimit);
        if (!out.Succeeded()) {
            *error = ToolFailure(std::string("kreadconfig of ") + key, out);
            return std::nullopt;
        }
        const std::string value = WithoutFinalNewline(out.out);
        Json::Value entry;
        entry["key"] = key;
        // A key that is absent must be told apart from one that is present but empty: restoring
        // deletes the first and writes "" to the second.
        if (value == kAbsentMark) {
            entry["absent"] = true;
        } else {
            entry["value"] = value;
        }
        keys.append(entry);
    }
    Json::Value place;
    place["write"] = tools.write;
    place["file"] = file;
    struct stat st {};
    // Lets RestoreKde tell a file that the switch created from one the user already had.
    place["fileExisted"] = ::stat(file.c_str(), &st) == 0;
    place["keys"] = keys;
    return place;
}

Result WriteKdeKey(const Json::Value& place, const std::string& key, const std::optional<std::string>& value) {
    // Each argument is its own string, so the space in the group's name needs no quoting.
    std::vector<std::string> args = {"--file", place["file"].asString(), "--group", kKdeGroup, "--key", key};
    if (value) {
        args.insert(args.end(), {"--", *value});  // a value starting with "-" is not an option
    } else {
        args.push_back("--delete");
    }
    const auto out = platform::RunProgram(place["write"].asString(), args, {}, kToolLimit);
    return out.Succeeded() ? Result::Ok() : Result::Failed(ToolFailure("kwriteconfig of " + key, out));
}

// KDE programs read kioslaverc again when told; without a session bus they read it at their start.
void TellKdeToReread(const std::string& path) {
    const std::string tool = FindTool("dbus-send", path);
    // The signal is best effort: without the tool or a session bus nothing is sent, and its
    // outcome is ignored because the settings are already in the file.
    if (tool.empty() || Env("DBUS_SESSION_BUS_ADDRESS").empty()) return;
    platform::RunProgram(tool, {"--session", "--type=signal", "/KIO/Scheduler",
                                "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"},
                         {}, std::chrono::seconds(2));
}

std::string KdeValue(const std::string& key, const std::string& port) {
    if (key == "ProxyType") return "1";  // manual
    if (key == "httpProxy" || key == "httpsProxy") return "http://127.0.0.1 " + port;
    if (key == "socksProxy") return "socks://127.0.0.1 " + port;
    // What remains is NoProxyFor. A new entry in kKdeKeys needs its own case above, or it would
    // get the bypass list as its value.
    return Join(SystemProxyBypass(), ",");
}

Result ApplyKde(const Json::Value& place, const std::string& port, const std::string& path, int* written) {
    for (const char* key : kKdeKeys) {
        // On a failure this returns before the signal below; RestoreKde sends one after it has
        // undone the keys.
        if (Result r = WriteKdeKey(place, key, KdeValue(key, port)); !r) return r;
        ++*written;
    }
    TellKdeToReread(path);
    return Result::Ok();
}

Result RestoreKde(const Json::Value& place, const std::string& path) {
    const Json::Value& keys = place["keys"];
    std::vector<std::string> failures;
    for (Json::ArrayIndex i = keys.size(); i-- > 0;) {
        const Json::Value& e = keys[i];
        // No value makes WriteKdeKey delete the key.
        const std::optional<std::string> value =
            e["absent"].asBool() ? std::nullopt : std::optional<std::string>(e["value"].asString());
        if (Result r = WriteKdeKey(place, e["key"].asString(), value); !r) failures.push_back(r.Error());
    }
    // A file that was not there before and holds nothing now goes again.
    struct stat st {};
    const std::string file = place["file"].asString();
    // Only an empty file is removed, and only after every key went back, so anything another
    // program wrote there meanwhile is kept. Saved data without "fileExisted" also leaves the file
    // alone.
    if (failures.empty() && place.isMember("fileExisted") && !place["fileExisted"].asBool() &&
        ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        ::unlink(file.c_str());
    }
    // Sent after failures too, since some of the keys may have changed.
    TellKdeToReread(path);
    return failures.empty() ? Result::Ok() : Result::Failed(Join(failures, "; "));
}

// ---- the environment file --------------------------------------------------------------------

// The whole file; "" with *exists false when there is none, none when it cannot be read.
std::optional<std::string> ReadWhole(const std::string& file, bool* exists) {
    *exists = false;
    struct stat st {};
    // Only a missing file counts as empty. Any other error, such as a folder that may not be
    // entered, gives none, so that an existing file is not mistaken for an absent one.
    if (::stat(file.c_str(), &st) != 0) return errno == ENOENT ? std::optional<std::string>(std::string()) : std::nullopt;
    *exists = true;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file is no error: the copy inserts nothing and the result is "" with *exists true.
    if (in.bad()) return std::nullopt;
    return text.str();
}

std::optional<Json::Value> CaptureEnvFile(const std::string& file, std::string* error) {
    bool exists = false;
    const auto content = ReadWhole(file, &exists);
    if (!content) {
        *error = "cannot read " + file + ": " + std::strerror(errno);
        return std::nullopt;
    }
    Json::Value place;
    place["file"] = file;
    place["existed"] = exists;
    // Without "content" the file did not exist; an empty file is saved as "content" with "".
    if (exists) place["content"] = Hex(*content);
    return place;
}

std::string EnvFileText(const std::string& port) {
    // Here host and port are joined by a colon, unlike KDE's form. Each variable is written in
    // lower and upper case because programs differ in which one they read.
    const std::string http = "http://127.0.0.1:" + port, socks = "socks5://127.0.0.1:" + port;
    const std::string bypass = Join(SystemProxyBypass(), ",");
    return "# Written by Tarvel while port " + port +
           " is the system proxy; put back when the switch is turned off.\n"
           "export http_proxy=" + http + "\nexport https_proxy=" + http + "\nexport all_proxy=" + socks +
           "\nexport no_proxy=" + bypass + "\nexport HTTP_PROXY=" + http + "\nexport HTTPS_PROXY=" + http +
           "\nexport ALL_PROXY=" + socks + "\nexport NO_PROXY=" + bypass + "\n";
}

Result ApplyEnvFile(const Json::Value& place, const std::string& port) {
    const std::string file = place["file"].asString();
    std::error_code ec;
    // A folder that already exists is no error here. RestoreEnvFile removes only the file, so a
    // folder made here stays.
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    if (ec) return Result::Failed("cannot make the folder of " + file + ": " + ec.message());
    return platform::ReplaceFile(file, EnvFileText(port), 0644, false);
}

Result RestoreEnvFile(const Json::Value& place) {
    const std::string file = place["file"].asString();
    if (!place["existed"].asBool()) {
        // A file that is already gone is the wanted state, so restoring twice succeeds.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            return Result::Failed("cannot remove " + file + ": " + std::strerror(errno));
        return Result::Ok();
    }
    // Decoded in full before the file is replaced, so damaged saved data leaves the current file
    // as it is.
    const auto content = Unhex(place["content"].asString());
    if (!content) return Result::Failed("the saved content of " + file + " is damaged");
    return platform::ReplaceFile(file, *content, 0644, false);
}

// ---- the saved file ----------------------------------------------------------------------------

std::optional<Json::Value> ReadSaved(const std::string& file, std::string* error) {
    bool exists = false;
    const auto text = ReadWhole(file, &exists);
    if (!text) {
        *error = "cannot read " + file + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Callers must tell three answers apart: none is a failure with *error set, a null value means
    // there is no file and the switch is off, and an object holds the saved values.
    if (!exists) return Json::Value(Json::nullValue);
    Json::Value root;
    std::string parseError;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    // A root that is not an object is refused too, because the callers look up members by name.
    if (!reader->parse(text->data(), text->data() + text->size(), &root, &parseError) || !root.isObject()) {
        *error = file + " is damaged: " + parseError;
        return std::nullopt;
    }
    return root;
}

// Mode 0600 because the text contains the user's earlier settings, including the whole previous
// environment file.
Result WriteSaved(const std::string& file, const Json::Value& root) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = " ";
    return platform::ReplaceFile(file, Json::writeString(builder, root) + "\n", 0600, true);
}

// Puts back every place of saved; the places put back go to change->places.
Result RestoreAll(const Json::Value& saved, const std::string& path, std::vector<std::string>* places) {
    std::vector<std::string> failures;
    // Each Restore call runs as the argument, before this sorts its result. One place that fails
    // therefore does not keep the others from being put back.
    const auto one = [&](const char* name, const std::string& place, Result r) {
        if (r) {
            places->push_back(place);
        } else {
            failures.push_back(std::string(name) + ": " + r.Error());
        }
    };
    // A place that was not captured has no member here and is skipped. This also lets On pass just
    // the places it touched.
    if (saved.isMember("gnome")) one(kGnomePlace, kGnomePlace, RestoreGnome(saved["gnome"]));
    if (saved.isMember("kde")) one(kKdePlace, kKdePlace, RestoreKde(saved["kde"], path));
    if (saved.isMember("env")) {
        const std::string file = saved["env"]["file"].asString();
        one("environment file", "environment file " + file, RestoreEnvFile(saved["env"]));
    }
    return failures.empty() ? Result::Ok() : Result::Failed(Join(failures, "; "));
}

std::string ToolPath(const SystemProxyPlaces& places) { return places.path.empty() ? Env("PATH") : places.path; }

std::string ConfigHome(const SystemProxyPlaces& places) {
    if (!places.configHome.empty()) return places.configHome;
    std::string home = Env("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory specification asks, and the
    // folder under HOME is used.
    if (home.empty() || home.front() != '/') home = Env("HOME") + "/.config";
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
}

}  // namespace

SystemProxyPlaces SystemProxyPlaces::ForProgramFolder(const std::string& programFolder) {
    SystemProxyPlaces places;
    // The folder must already end in "/", since the name is appended directly.
    places.savedFile = programFolder + "system_proxy.json";
    return places;
}

std::string SystemProxyChange::PlacesText() const {
    if (places.empty()) return "nothing";
    std::string out;
    // The last separator is " and ", the earlier ones are commas: three places read "A, B and C",
    // two read "A and B".
    for (size_t i = 0; i < places.size(); ++i) {
        if (i > 0) out += i + 1 == places.size() ? " and " : ", ";
        out += places[i];
    }
    return out;
}

const std::vector<std::string>& SystemProxyBypass() {
    // Built once and kept until the program ends, so the reference stays valid. GNOME, KDE and the
    // environment file all take this list; the PAC script has its own tests for the same ranges
    // and must be changed along with it.
    static const std::vector<std::string> hosts = {"localhost",     "127.0.0.0/8",    "::1",
                                                   "10.0.0.0/8",    "172.16.0.0/12",  "192.168.0.0/16",
                                                   "169.254.0.0/16", "fc00::/7",      "fe80::/10"};
    return hosts;
}

CSystemProxy::CSystemProxy(SystemProxyPlaces places) : places_(std::move(places)) {}

std::string CSystemProxy::Port() const {
    std::lock_guard hold(mutex_);
    return port_;
}

void CSystemProxy::SetOnChange(std::function<void()> onChange) {
    std::lock_guard hold(mutex_);
    onChange_ = std::move(onChange);
}

SystemProxyChange CSystemProxy::On(const std::string& port) {
    SystemProxyChange change;
    // Only a port number goes into the settings' values.
    const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || port[0] == '0' || std::stol(port) > 65535) {
        change.result = Result::Failed("the system proxy was not changed: \"" + port + "\" is not a port number");
        return change;
    }
    // Held while all the tools run, so Port and the other switches wait until this one has ended.
    std::unique_lock hold(mutex_);
    const std::string path = ToolPath(places_);
    std::string error;
    const auto existing = ReadSaved(places_.savedFile, &error);
    if (!existing) {
        change.result = Result::Failed("the system proxy was not changed: " + error);
        return change;
    }
    // The saved values stay the user's: a file already there (the switch is on, or a copy that
    // ended while it was on left it) is kept as it is, only its port changes.
    Json::Value saved = *existing;
    if (saved.isNull()) {
        saved = Json::Value(Json::objectValue);
        // A missing desktop is no error; its place is left out of the file, and later port changes
        // skip it as well until the switch has been off.
        if (const std::string tool = GnomeTool(path); !tool.empty()) {
            if (auto place = CaptureGnome(tool, &error)) {
                saved["gnome"] = *place;
            } else {
                change.result = Result::Failed("the system proxy was not changed: " + error);
                return change;
            }
        }
        if (const KdeTools tools = FindKdeTools(path); !tools.write.empty()) {
            if (auto place = CaptureKde(tools, ConfigHome(places_) + "/kioslaverc", &error)) {
                saved["kde"] = *place;
            } else {
                change.result = Result::Failed("the system proxy was not changed: " + error);
                return change;
            }
        }
        if (auto place = CaptureEnvFile(ConfigHome(places_) + "/tarvel/proxy.env", &error)) {
            saved["env"] = *place;
        } else {
            change.result = Result::Failed("the system proxy was not changed: " + error);
            return change;
        }
    }
    saved["port"] = port;
    // Must come before the first change: if the process ends halfway through, Recover finds the
    // file and can undo what was done.
    if (Result written = WriteSaved(places_.savedFile, saved); !written) {
        change.result = Result::Failed("the system proxy was not changed: the previous settings could not be saved: " +
                                       written.Error());
        return change;
    }

    // The places changed so far (the one that failed too, when it changed something before).
    Json::Value touched(Json::objectValue);
    Result applied = Result::Ok();
    if (saved.isMember("gnome")) {
        int written = 0;
        applied = ApplyGnome(saved["gnome"], port, &written);
        // If GNOME was set and KDE fails on its first key, written is 0 and only GNOME is put
        // back. If KDE fails on its third key, written is 2 and both are.
        if (written > 0) touched["gnome"] = saved["gnome"];
        if (applied) change.places.push_back(kGnomePlace);
    }
    if (applied && saved.isMember("kde")) {
        int written = 0;
        applied = ApplyKde(saved["kde"], port, path, &written);
        if (written > 0) touched["kde"] = saved["kde"];
        if (applied) change.places.push_back(kKdePlace);
    }
    if (applied && saved.isMember("env")) {
        applied = ApplyEnvFile(saved["env"], port);
        if (applied) {
            // Recorded only on success, unlike the desktops, because the environment file is
            // replaced as a whole and not key by key.
            touched["env"] = saved["env"];
            change.places.push_back("environment file " + saved["env"]["file"].asString());
        }
    }
    if (!applied) {
        // Nothing half done: what was set is put back (on a second switch, all of it: the
        // desktop pointed at the earlier port), and the saved file goes when all was.
        std::vector<std::string> restored;
        const Result back = RestoreAll(existing->isNull() ? touched : saved, path, &restored);
        // When putting back fails, the saved file and port_ stay, so a later Off can try again
        // with the same values.
        if (back) {
            ::unlink(places_.savedFile.c_str());
            port_.clear();
        }
        // A failed switch lists no places, whatever was set for a moment.
        change.places.clear();
        change.result = Result::Failed("port " + port + " could not be made the system proxy: " + applied.Error() +
                                       (back ? "; the previous settings were put back"
                                             : "; putting back the previous settings failed too: " + back.Error()));
        TARVEL_LOG(services::log::kError, change.result.Error());
        return change;
    }
    port_ = port;
    TARVEL_LOG(services::log::kInfo, "port " + port + " is the system proxy: set " + change.PlacesText());
    // The callback is copied under the lock and called after it is released. The mutex is not
    // recursive, so a callback that asks for Port would otherwise block forever.
    auto onChange = onChange_;
    hold.unlock();
    if (onChange) onChange();
    return change;
}

// The caller must hold mutex_. The saved file decides whether there is something to undo, not
// port_, so this also serves Recover, where port_ is still "".
SystemProxyChange CSystemProxy::OffLocked() {
    SystemProxyChange change;
    std::string error;
    const auto saved = ReadSaved(places_.savedFile, &error);
    if (!saved) {
        change.result = Result::Failed("the previous proxy settings could not be put back: " + error);
        return change;
    }
    // No file means the switch is already off: the result is Ok with no places.
    if (saved->isNull()) {
        port_.clear();
        return change;
    }
    // Even when this fails, change.places names the places that were put back, and port_ keeps its
    // value because the switch is not fully off.
    if (Result back = RestoreAll(*saved, ToolPath(places_), &change.places); !back) {
        // The file stays: the next switch-off or the next start tries again.
        change.result = Result::Failed("the previous proxy settings were not all put back: " + back.Error());
        TARVEL_LOG(services::log::kError, change.result.Error());
        return change;
    }
    // Only a warning: the user's settings are back by now, so the result stays Ok.
    if (::unlink(places_.savedFile.c_str()) != 0 && errno != ENOENT) {
        TARVEL_LOG(services::log::kWarn, "cannot remove " + places_.savedFile + ": " + std::strerror(errno));
    }
    port_.clear();
    return change;
}

SystemProxyChange CSystemProxy::Off() {
    std::unique_lock hold(mutex_);
    // Taken before OffLocked clears port_, for the log line.
    const std::string was = port_;
    SystemProxyChange change = OffLocked();
    if (change.result && !change.places.empty()) {
        TARVEL_LOG(services::log::kInfo, "the system proxy" + (was.empty() ? std::string() : " (port " + was + ")") +
                                             " is off: put back " + change.PlacesText());
    }
    auto onChange = onChange_;
    hold.unlock();
    // Depends on the places, not on the result, so listeners also hear of a switch-off that put
    // back only some of them.
    if (onChange && !change.places.empty()) onChange();
    return change;
}

std::optional<SystemProxyChange> CSystemProxy::PortGone(const std::string& port) {
    // An empty port is refused first, because it would equal port_ while the switch is off. Port
    // takes and releases the lock itself, so Off can take it again.
    if (port.empty() || Port() != port) return std::nullopt;
    return Off();
}

std::optional<SystemProxyChange> CSystemProxy::Recover() {
    std::unique_lock hold(mutex_);
    // With a port in use, the saved file belongs to the active switch, and restoring it would turn
    // that switch off.
    if (!port_.empty()) return std::nullopt;  // ours, of this run
    struct stat st {};
    if (::stat(places_.savedFile.c_str(), &st) != 0) return std::nullopt;
    SystemProxyChange change = OffLocked();
    if (change.result) {
        TARVEL_LOG(services::log::kWarn, "the last run ended while a port was the system proxy; put back " +
                                             change.PlacesText());
    }
    return change;
}

// A bracketed host loses its brackets first, so "[::1]" is tested as "::1". The IPv6 patterns need
// a colon: "fd12::1" goes direct, while the name "fdroid.example" does not match. The second
// pattern covers fe80 to febf, which is the range fe80::/10. The port is put into the script as
// given, so callers must pass a port number.
std::string ProxyAutoConfig(const std::string& port) {
    std::string script =
        "// Proxy auto-config from the Tarvel client.\n"
        "function FindProxyForURL(url, host) {\n";
    if (port.empty()) return script + "    return \"DIRECT\";\n}\n";
    // Addresses are compared only when the host is written as one, so no name is looked up here.
    script +=
        "    var h = host.toLowerCase();\n"
        "    if (h.charAt(0) == \"[\") h = h.substring(1, h.length - 1);\n"
        "    if (isPlainHostName(h) || h == \"localhost\" || dnsDomainIs(h, \".localhost\") || dnsDomainIs(h, \".local\"))\n"
        "        return \"DIRECT\";\n"
        "    if (/^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$/.test(h) &&\n"
        "        (isInNet(h, \"127.0.0.0\", \"255.0.0.0\") || isInNet(h, \"10.0.0.0\", \"255.0.0.0\") ||\n"
        "         isInNet(h, \"172.16.0.0\", \"255.240.0.0\") || isInNet(h, \"192.168.0.0\", \"255.255.0.0\") ||\n"
        "         isInNet(h, \"169.254.0.0\", \"255.255.0.0\")))\n"
        "        return \"DIRECT\";\n"
        "    if (h == \"::1\" || /^f[cd][0-9a-f]*:/.test(h) || /^fe[89ab][0-9a-f]*:/.test(h))\n"
        "        return \"DIRECT\";\n"
        "    return \"SOCKS5 127.0.0.1:" + port + "; SOCKS 127.0.0.1:" + port + "; DIRECT\";\n}\n";
    return script;
}

namespace {

Json::Value PlacesJson(const SystemProxyChange& change) {
    Json::Value places(Json::arrayValue);
    for (const auto& p : change.places) places.append(p);
    return places;
}

}  // namespace

SystemProxyAnswer ServeSystemProxy(CSystemProxy& proxy, const std::string& query,
                                   const std::function<bool(const std::string& port)>& bound) {
    const std::string off = QueryValue(query, "off"), port = QueryValue(query, "port");
    // off=1 together with a port is not taken as a switch-off; it falls through to the 400 answer.
    if (off == "1" && port.empty()) {
        const SystemProxyChange change = proxy.Off();
        if (!change.result) return {500, ControlErrorJson(500, change.result.Error())};
        Json::Value root;
        root["systemProxy"] = "off";
        root["restored"] = PlacesJson(change);
        return {200, Json::writeString(Json::StreamWriterBuilder(), root)};
    }
    char* end = nullptr;
    // An empty port leaves end null, so the test below must check for it before it reads *end.
    const long number = port.empty() ? 0 : std::strtol(port.c_str(), &end, 10);
    // Turning the number back into text accepts just the plain form: "080" gives 80, which differs
    // from "080", and "+80" or " 80" fail in the same way. Numbers too large for a long are
    // clamped by strtol and fail the range check.
    if (!off.empty() || port.empty() || *end != '\0' || std::to_string(number) != port || number < 1 || number > 65535)
        return {400, ControlErrorJson(400, "give port=N (a bound port, 1 to 65535) or off=1")};
    // Asked before On, so a request for an unbound port leaves the desktop's settings untouched.
    if (!bound(port)) return {404, ControlErrorJson(404, "port " + port + " is not bound")};
    const SystemProxyChange change = proxy.On(port);
    if (!change.result) return {500, ControlErrorJson(500, change.result.Error())};
    Json::Value root;
    root["systemProxy"] = Json::Int(number);
    root["set"] = PlacesJson(change);
    return {200, Json::writeString(Json::StreamWriterBuilder(), root)};
}

}  // namespace tarvel::forwarding
