/*
 * Builds one Options value from defaults, environment variables and arguments, applied in that
 * order so that the later source wins. ParseOptions drives the work and hands URLs and ports to
 * two strict parsers, which write their results only on success. Problems come back as a message
 * in the error string and nothing is printed here. After a false return the options may be partly
 * filled and should not be used.
 */
#include "options.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace talven_chat {
namespace {

const char kUsage[] =
    R"(usage: talven-chat [options]

Holds a conversation with the model service through libtalven: typed questions, simulated voice
rounds in the RTC stand-in's room, spoken answers and MP3 cues.

Model service
  --model URL            ws://host:port/path or wss://host:port/path   [TALVEN_CHAT_MODEL_URL]
  --model-host HOST      (default 127.0.0.1)
  --model-port N         (default 8765)
  --model-path PATH      (default /ws)
  --tls                  use TLS to the model service
  --auth-token TOKEN     the model service's cookie                  [TALVEN_CHAT_AUTH_TOKEN]
Speech service
  --tts-host HOST[:PORT] sets TALVEN_TTS_HOST (always TLS)                 [TALVEN_TTS_HOST]
  --tts-appid ID         application key                               [TALVEN_CHAT_TTS_APPID]
  --tts-token TOKEN      access key                             [TALVEN_CHAT_TTS_ACCESS_TOKEN]
  --tts-voice VOICE      speaker                                       [TALVEN_CHAT_TTS_VOICE]
Trust
  --ca-file PEM          extra trusted certificates, sets TALVEN_CA_FILE    [TALVEN_CA_FILE]
RTC room (simulated)
  --stop-url URL         the stop-voice-chat endpoint                   [TALVEN_CHAT_STOP_URL]
  --rtc-app-id ID  --room ID  --uid ID  --vek-id ID
Other
  --language TAG         language of the assistant (default zh-CN)
  --record-wav PATH      where speech is recorded when no PulseAudio server answers
  --cue PATH             MP3 that /mp3 plays without a path
  --log PATH             write the library's log lines to PATH
  --work-dir DIR         scratch files (spoken answers of voice rounds); default TMPDIR
  --bot-voice WAV        the bot's voice in the room for every voice round, instead of
                         espeak-ng speaking the answer
  --script               run the scripted session (needs the simulators) and exit
  --help

Secrets are better given through the environment: command lines are visible to other users.
talven-chat never prints them, only whether they are set.
)";

// An unset variable and an empty one both give "", so callers treat an empty value as not given.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Five characters at most keep the sum within an int (99999 at worst). Signs and blanks are
// refused because they are not digits, and 70000 passes the length test but fails the range. The
// caller's port is untouched on failure, which lets it hold a default beforehand.
bool ParsePort(std::string_view text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value <= 0 || value > 65535) return false;
    port = value;
    return true;
}

// ws[s]://host[:port][/path]
bool ParseModelUrl(std::string_view url, Options& options) {
    bool tls = false;
    if (url.starts_with("wss://")) {
        tls = true;
        url.remove_prefix(6);
    } else if (url.starts_with("ws://")) {
        url.remove_prefix(5);
    } else {
        return false;
    }
    // The scheme is gone by now, so the first slash starts the path and the path keeps it. With no
    // slash, substr takes the rest as authority and the path becomes "/", not the "/ws" default of
    // Options.
    const std::size_t slash = url.find('/');
    const std::string_view authority = url.substr(0, slash);
    const std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    std::string_view host = authority;
    // The scheme's usual port stands unless the authority names another one.
    int port = tls ? 443 : 80;
    // An IPv6 address has colons of its own, so it must be in brackets to be told from the port.
    // "[::1]:8765" gives host "::1" without brackets and port 8765; after the closing bracket,
    // nothing but a colon and a valid port may follow.
    if (!authority.empty() && authority.front() == '[') {  // [v6]:port
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !ParsePort(rest.substr(1), port))) {
            return false;
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        // A colon promises a port: "host:" is refused, since ParsePort takes no empty text.
        host = authority.substr(0, colon);
        if (!ParsePort(authority.substr(colon + 1), port)) return false;
    }
    if (host.empty()) return false;
    options.model_host = std::string(host);
    options.model_port = port;
    options.model_path = path;
    options.model_tls = tls;
    return true;
}

}  // namespace

const char* UsageText() {
    return kUsage;
}

// Shows the length alone, enough to notice a truncated or missing value without revealing it.
std::string DescribeSecret(const std::string& secret) {
    return secret.empty() ? "not set" : "set (" + std::to_string(secret.size()) + " bytes)";
}

bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
    // The URL sets host, port, path and TLS together. It is handled before the arguments, so
    // --model-port, for instance, can still replace one part of it.
    if (const std::string url = Env("TALVEN_CHAT_MODEL_URL"); !url.empty()) {
        if (!ParseModelUrl(url, options)) {
            error = "TALVEN_CHAT_MODEL_URL is not a ws:// or wss:// URL";
            return false;
        }
    }
    for (auto [name, field] : {std::pair{"TALVEN_CHAT_AUTH_TOKEN", &options.auth_token},
                               std::pair{"TALVEN_CHAT_TTS_APPID", &options.tts_appid},
                               std::pair{"TALVEN_CHAT_TTS_ACCESS_TOKEN", &options.tts_access_token},
                               std::pair{"TALVEN_CHAT_TTS_VOICE", &options.tts_voice},
                               std::pair{"TALVEN_CHAT_STOP_URL", &options.stop_url}}) {
        // The default of a field survives when its variable is unset or empty.
        if (std::string value = Env(name); !value.empty()) *field = std::move(value);
    }

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option. The value is taken as it stands, even if it starts with dashes.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = std::string(arg) + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on after --help, so a bad option elsewhere on the line still ends in an
            // error instead of the usage text.
            options.show_help = true;
        } else if (arg == "--script") {
            options.script = true;
        } else if (arg == "--tls") {
            // Changes the TLS flag but not the port. Order counts: a later --model replaces the
            // flag with that of its own scheme.
            options.model_tls = true;
        } else if (arg == "--model") {
            if (!value(text)) return false;
            if (!ParseModelUrl(text, options)) {
                error = "--model: not a ws:// or wss:// URL";
                return false;
            }
        } else if (arg == "--model-port") {
            if (!value(text)) return false;
            if (!ParsePort(text, options.model_port)) {
                error = "--model-port: not a port number";
                return false;
            }
        } else {
            // Options that merely store a string share this table of names and member pointers;
            // adding one takes a row here and a line in the usage text. Names must match exactly,
            // so "--room=x" is unknown.
            static const std::pair<const char*, std::string Options::*> kStrings[] = {
                {"--model-host", &Options::model_host},
                {"--model-path", &Options::model_path},
                {"--auth-token", &Options::auth_token},
                {"--tts-host", &Options::tts_host},
                {"--tts-appid", &Options::tts_appid},
                {"--tts-token", &Options::tts_access_token},
                {"--tts-voice", &Options::tts_voice},
                {"--ca-file", &Options::ca_file},
                {"--stop-url", &Options::stop_url},
                {"--rtc-app-id", &Options::rtc_app_id},
                {"--room", &Options::room_id},
                {"--uid", &Options::uid},
                {"--vek-id", &Options::vek_id},
                {"--language", &Options::language},
                {"--record-wav", &Options::record_wav},
                {"--cue", &Options::cue_mp3},
                {"--log", &Options::log_file},
                {"--work-dir", &Options::work_dir},
                {"--bot-voice", &Options::bot_voice_wav},
            };
            bool known = false;
            for (const auto& [name, member] : kStrings) {
                if (arg != name) continue;
                // The value goes straight into the field, replacing what the default or the
                // environment put there; a missing value leaves the field alone.
                if (!value(options.*member)) return false;
                known = true;
                break;
            }
            if (!known) {
                error = "unknown option " + std::string(arg) + " (see --help)";
                return false;
            }
        }
    }
    // Checked after both sources are applied, because an argument can set a field to an empty
    // string, as in --model-host "".
    if (options.model_host.empty() || options.model_path.empty()) {
        error = "the model host and path must not be empty";
        return false;
    }
    if (options.uid.empty() || options.room_id.empty()) {
        error = "the room and user ids must not be empty";
        return false;
    }
    return true;
}

}  // namespace talven_chat
