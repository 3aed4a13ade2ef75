/*
 * Turns starting at login on and off by writing or deleting one desktop entry, and reads that
 * entry back to tell whether it is in force. Enabling, disabling and checking all ask
 * AutostartEntryPath, which reads the environment afresh on each call. The program path is written
 * in two forms: DesktopExecArgument quotes it for the command line, while EscapeValue alone serves
 * the plain string value.
 */
#include "services/autostart.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/text.h"
#include "platform/paths.h"

namespace tarvel::services {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryName = "tarvel.desktop";

// $XDG_CONFIG_HOME when set to an absolute path (the rules say to ignore a relative one), else
// ~/.config.
std::string ConfigHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.config";
}

// The escapes every string value of a desktop entry needs.
std::string EscapeValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string AutostartEntryPath() { return ConfigHome() + "/autostart/" + kEntryName; }

// An entry counts as on unless a switch in its main group says otherwise, so missing keys mean on.
// Keys of other groups, such as a desktop action's, are skipped.
bool IsAutostartEnabled() {
    std::ifstream in(AutostartEntryPath());
    if (!in) return false;
    bool inMainGroup = false;
    std::string line;
    while (std::getline(in, line)) {
        line = std::string(common::Trim(line));
        if (!line.empty() && line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Both views point into line and hold only until the next line is read. The split is at
        // the first "=", so a value may contain more of them.
        const std::string_view key = common::Trim(std::string_view(line).substr(0, eq));
        const std::string_view value = common::Trim(std::string_view(line).substr(eq + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return true;
}

vocabulary::Result EnableAutostart(const std::string& program) {
    const fs::path path = AutostartEntryPath();
    std::error_code ec;
    // A folder that already exists is not an error here.
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        return vocabulary::Result::Failed("cannot create " + path.parent_path().string() + ": " + ec.message());
    }
    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=Tarvel\n"
          << "Comment=Tarvel proxy client, started with the desktop\n"
          << "Exec=" << DesktopExecArgument(program) << "\n"
          << "TryExec=" << EscapeValue(program) << "\n"
          << "Icon=tarvel\n"
          << "Terminal=false\n"
          << "X-GNOME-Autostart-enabled=true\n";
    // Written beside the entry and renamed over it, so the desktop never reads half a file.
    const fs::path temporary = path.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << entry.str();
        // Flushing before the test brings out errors of the buffered write, such as a full disk,
        // while they can still be reported. The block then closes the file before the rename.
        out.flush();
        if (!out) {
            fs::remove(temporary, ec);
            return vocabulary::Result::Failed("cannot write " + temporary.string());
        }
    }
    // Both names are in one folder and so on one filesystem, which lets rename replace the old
    // entry in a single step.
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return vocabulary::Result::Failed("cannot replace " + path.string() + ": " + ec.message());
    }
    return vocabulary::Result::Ok();
}

vocabulary::Result DisableAutostart() {
    std::error_code ec;
    // A missing file does not set ec, so disabling twice succeeds both times.
    fs::remove(AutostartEntryPath(), ec);
    if (ec) {
        return vocabulary::Result::Failed("cannot remove " + AutostartEntryPath() + ": " + ec.message());
    }
    return vocabulary::Result::Ok();
}

std::string AutostartProgram() {
    const char* launcher = std::getenv("TARVEL_LAUNCHER");
    // A relative launcher path is passed over, since its meaning would depend on the working
    // directory at login.
    if (launcher && launcher[0] == '/') return launcher;
    const std::string self = platform::ExecutablePath();
    return self.empty() ? platform::ProgramFolder() + "tarvel" : self;
}

// Works in two layers, and the order matters: quoting for the command line first, then the escapes
// of a string value, which double each backslash that quoting added. So a$b becomes "a\$b" and is
// stored as "a\\$b", and a single backslash in the argument ends up as four.
std::string DesktopExecArgument(const std::string& argument) {
    // "%" starts a field code anywhere on the line, so it is doubled in every case.
    static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument needs the quotes, or it would vanish from the line. "%" alone does not
    // call for them: 100% becomes 100%%.
    const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string::npos;
    std::string out;
    if (quote) out += '"';
    for (char c : argument) {
        if (c == '%') {
            out += "%%";
        } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    if (quote) out += '"';
    return EscapeValue(out);
}

}  // namespace tarvel::services
