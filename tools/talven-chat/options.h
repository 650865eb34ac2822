// Command line and environment of talven-chat.
#pragma once

#include <string>

namespace talven_chat {

struct Options {
    // Model service.
    std::string model_host = "127.0.0.1";
    int model_port = 8765;
    std::string model_path = "/ws";
    bool model_tls = false;
    std::string auth_token;  // the model service's cookie; never printed

    // Speech service.
    std::string tts_host;  // TALVEN_TTS_HOST when set here
    std::string tts_appid = "talven-chat";
    std::string tts_access_token = "talven-chat";  // never printed
    std::string tts_voice;

    std::string ca_file;  // TALVEN_CA_FILE when set here

    // RTC room and its stop endpoint.
    std::string rtc_app_id = "talven-chat";
    std::string room_id = "room-1";
    std::string uid = "user-1";
    std::string vek_id = "vek-1";
    std::string stop_url;

    std::string language;       // AIConfig language; empty: the library's default
    std::string record_wav;     // virtual device recording, when no PulseAudio answers
    std::string cue_mp3;        // played by /mp3 without a path and by the script
    std::string log_file;       // library log lines; empty: none
    std::string work_dir;       // spoken answers of voice rounds go here
    std::string bot_voice_wav;  // fed to the room as the bot's answer; empty: espeak-ng speaks it
    bool script = false;        // run the scripted session instead of reading stdin
    bool show_help = false;
};

// Fills `options` from the environment, then the arguments (which win). False, with a message in
// `error`, on an unknown option or a malformed value.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);

const char* UsageText();

// "set (N bytes)" or "not set": how a secret is shown.
std::string DescribeSecret(const std::string& secret);

}  // namespace talven_chat
