/*
 * Runs Linux programs from a Windows process by packing arguments and environment into the flat
 * strings CreateProcessA takes, and gets results back through files. RunLinuxProgram makes a
 * scratch folder, wraps the caller's argv in a small /bin/sh script, starts that through
 * StartProgram and polls for the script's status file. Output is read only once a status has
 * appeared, and the folder is removed before the function returns.
 */
#include "linux_host_win32.h"

#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

namespace talven::testing {
namespace {

std::string Quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are escaped, as is the quote; elsewhere they are literal.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // The closing quote comes next, so trailing backslashes are doubled; a single one would escape
    // that quote and run this argument into the next.
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

std::string CommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) line += ' ';
        line += Quoted(arg);
    }
    return line;
}

// Windows treats environment names without regard to case, so Path in `extra` has to replace PATH.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// This process's environment with `extra` ("NAME=value") added or replacing, as a block for
// CreateProcessA.
std::string EnvironmentBlockWith(const std::vector<std::string>& extra) {
    std::string block;
    char* strings = GetEnvironmentStringsA();
    // The strings lie back to back, each with its own NUL, and an empty string ends them.
    for (const char* entry = strings; entry && *entry; entry += std::strlen(entry) + 1) {
        const std::string_view text(entry);
        // Entries such as "=C:=C:\dir" keep the '=' that starts them.
        const std::string_view name = text.substr(0, text.find('=', 1));
        bool overridden = false;
        for (const std::string& item : extra) {
            if (SameName(std::string_view(item).substr(0, item.find('=')), name)) overridden = true;
        }
        if (!overridden) block.append(text).push_back('\0');
    }
    if (strings) FreeEnvironmentStringsA(strings);
    for (const std::string& item : extra) block.append(item).push_back('\0');
    block.push_back('\0');
    return block;
}

}  // namespace

bool StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    std::string command = CommandLine(argv);
    std::string environment = EnvironmentBlockWith(extra_env);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // With no application name given, the program is taken from the first token of the command
    // line. The zero flags mean that the environment block is read as ANSI text, which matches how
    // it was built.
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, environment.data(),
                        nullptr, &startup, &process)) {
        return false;
    }
    // Closing the handles does not end the process; a null one is skipped.
    if (process.hThread) CloseHandle(process.hThread);
    if (process.hProcess) CloseHandle(process.hProcess);
    return true;
}

namespace {

// Reads a file's first integer, once it is there.
std::optional<int> ReadStatus(const std::filesystem::path& file) {
    std::ifstream in(file);
    int status = 0;
    if (in >> status) return status;
    return std::nullopt;
}

}  // namespace

std::string CreateScratchFolder(std::string_view prefix) {
    // TMPDIR first: the Linux peers share these folders and understand only its Linux paths.
    std::error_code error;
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path base =
        tmp && *tmp ? std::filesystem::path(tmp) : std::filesystem::temp_directory_path(error);
    if (error) return {};
    std::random_device seed;
    std::mt19937 random(seed());
    // create_directory returns false for a name that already exists, so a clash just draws another
    // number.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = std::string(prefix) + "-" + std::to_string(random() % 1000000);
        const std::string candidate = base.generic_string() + "/" + name;
        if (std::filesystem::create_directory(candidate, error)) {
            return candidate;
        }
    }
    return {};
}

int RunLinuxProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                    std::chrono::milliseconds timeout, const std::string& log_file,
                    std::string* output) {
    const std::string folder = CreateScratchFolder("talven-run");
    if (folder.empty() || argv.empty()) return -1;
    const std::string status_file = folder + "/status";
    const std::string output_file = folder + "/stdout";
    const std::string log = log_file.empty() ? "/dev/null" : log_file;
    // The script stores its first three arguments and shifts them away, so "$@" is the caller's
    // argv and the shell does not parse it again. The extra "sh" fills $0. The status is written
    // under a temporary name and then renamed, so the polling loop cannot read a half-written
    // number.
    std::vector<std::string> wrapped = {
        "/bin/sh",
        "-c",
        "s=$1 o=$2 l=$3; shift 3; \"$@\" </dev/null >>\"$o\" 2>>\"$l\"; "
        "echo $? >\"$s.tmp\" && mv \"$s.tmp\" \"$s\"",
        "sh",
        status_file,
        output ? output_file : log,
        log};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    // A shell reports 0 to 255, so -1 cannot be mistaken for a program's own status.
    int status = -1;
    if (StartProgram(wrapped, extra_env)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (const std::optional<int> done = ReadStatus(status_file)) {
                status = *done;
                break;
            }
            Sleep(20);
        }
    }
    if (output && status != -1) {
        std::ifstream in(output_file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        *output = text.str();
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}

}  // namespace talven::testing
