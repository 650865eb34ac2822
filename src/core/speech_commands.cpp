// Speech output commands: the speech client, its text, MP3 files through the same player, stop,
// and the application's volume, mute and audio-session appearance.
#include "core/ai_voice_helper.h"

#include "core/callback_scope.h"
#include "core/host_call.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/logger.h"
#include "util/test_point.h"
#include "util/text.h"

#include <algorithm>
#include <utility>

namespace talven {
namespace {

// 100 ms of 48 kHz mono 16-bit audio.
constexpr std::size_t kMp3ChunkBytes = 9600;

}  // namespace

// Detaches the client under the exclusive lock, which waits for every holder of the shared lock,
// such as the pull thread inside FeedPCM. The teardown follows after the lock is released: it
// joins the client's threads, and a callback on one of them that waited for tts_client_mutex would
// otherwise never finish.
void ai_voice_helper::DestroyTTSClient() {
    std::unique_ptr<TTSWrapperByteDance> old;
    {
        std::unique_lock lock(tts_client_mutex);
        old = std::move(tts_client);
        // The old client's callbacks share this flag, so from here on new ones return at once,
        // even if the client itself lives on in the retired list.
        if (tts_client_routing) tts_client_routing->store(false);
        tts_client_routing.reset();
    }
    RetireTTSClient(std::move(old));
}

void ai_voice_helper::RetireTTSClient(std::unique_ptr<TTSWrapperByteDance> client) {
    if (!client) return;
    // Destroying the client from its own callback would make a thread join itself. Inside any
    // other host callback the joined thread could be waiting for that callback to return.
    if (!CallbackScope::Inside(client.get()) && !InsideHostCallback()) {
        client.reset();  // its teardown joins its threads
        return;
    }
    // Replaced from inside a host callback (see RetireLLMClient): only silenced here, destroyed
    // later, off every callback.
    client->Stop();
    std::lock_guard lock(retired_clients_mutex);
    retired_tts_clients.push_back(std::move(client));
}

bool ai_voice_helper::InitializeTTS(const char* appid, const char* access_token,
                                    const char* voice_type) {
    if (!appid || !access_token) {
        Log(LogLevel::ERROR, "[ai_voice_helper] InitializeTTS: invalid params");
        return false;
    }
    if (!alive.load()) {
        // A callback still running while the assistant is destroyed: nothing new is started.
        Log(LogLevel::WARN, "[ai_voice_helper] InitializeTTS: assistant is being destroyed");
        return false;
    }
    DestroyRetiredClients(false);
    // The earlier client is torn down before the new one connects.
    DestroyTTSClient();
    auto client = std::make_unique<TTSWrapperByteDance>(timings_.tts_client);
    // As for the model client: callbacks mark their thread and stop once the client is replaced.
    TTSWrapperByteDance* const raw = client.get();
    // The host sees the client's connection from the start of the set-up on; each report reads
    // the link under the status lock, so reports racing on two threads end in the truth.
    const std::uint64_t status_owner = connection_status.NewOwner();
    client->SetLinkCallback([this, raw, status_owner] {
        const CallbackScope scope(raw);
        if (raw->IsLinkUp()) TALVEN_TEST_POINT("tts.link_up_seen");
        connection_status.ReportLink(TALVEN_CONNECTION_SPEECH, status_owner,
                                     [raw] { return raw->IsLinkUp(); });
    });
    connection_status.Adopt(TALVEN_CONNECTION_SPEECH, status_owner, TALVEN_CONNECTION_CONNECTING);
    connection_status.Flush(TALVEN_CONNECTION_SPEECH);
    // The outcome reaches the host once the call is done with the client (installed, or torn
    // down): told inside the client's set-up, text sent from the callback would find none.
    const ConnectionStatus::DeliveryHold hold(connection_status);
    if (!client->Initialize(appid, access_token, voice_type)) {
        Log(LogLevel::ERROR, "[ai_voice_helper] TTS initialization failed");
        client.reset();  // its threads, and a report of theirs, end first
        connection_status.Report(TALVEN_CONNECTION_SPEECH, status_owner, TALVEN_CONNECTION_FAILED);
        return false;
    }
    auto routing = std::make_shared<std::atomic<bool>>(true);
    client->SetAudioStartCallback([this, raw, routing] {
        if (!routing->load()) return;
        const CallbackScope scope(raw);
        OnAudioStart();
    });
    client->SetPlaybackCompleteCallback([this, raw, routing] {
        if (!routing->load()) return;
        const CallbackScope scope(raw);
        onPCMPlaybackComplete();
    });
    std::unique_ptr<TTSWrapperByteDance> previous;
    {
        std::unique_lock lock(tts_client_mutex);
        // Another thread's InitializeTTS may have installed a client since ours was destroyed.
        previous = std::exchange(tts_client, std::move(client));
        if (tts_client_routing) tts_client_routing->store(false);
        tts_client_routing = std::move(routing);
        // The host's view follows the client in place, also when a set-up started meanwhile
        // (from inside one of our callbacks, say) finished first and is replaced here.
        connection_status.AdoptLink(TALVEN_CONNECTION_SPEECH, status_owner,
                                    [raw] { return raw->IsLinkUp(); });
    }
    RetireTTSClient(std::move(previous));
    connection_status.Flush(TALVEN_CONNECTION_SPEECH);
    CarryMp3DecodingOver();
    tts_initialized.store(true);
    Log(LogLevel::INFO,
        "[ai_voice_helper] Independent TTS initialized, voice_type=", voice_type ? voice_type : "");
    return true;
}

void ai_voice_helper::SendTextToTTS(const char* json) {
    // A reconnection made here is told to the host once the lock below is released.
    const ConnectionStatus::DeliveryHold hold(connection_status);
    std::shared_lock lock(tts_client_mutex);
    if (!tts_client || !tts_initialized.load()) {
        Log(LogLevel::WARN, "[ai_voice_helper] SendTextToTTS: TTS not initialized");
        return;
    }
    Json::Value parsed;
    if (!json || !ParseJson(json, parsed) ||
        !(parsed.isObject() || parsed.isArray() || parsed.isNull())) {
        Log(LogLevel::ERROR, "[ai_voice_helper] SendTextToTTS: invalid JSON");
        return;
    }
    const Json::Value& request = parsed;
    // A number is not text to speak: only strings (and booleans, as jsoncpp writes them) are.
    const std::string text = request.isObject() ? JsonText(request["text"]) : "";
    const std::string emotion = request.isObject() ? JsonText(request["emotion"]) : "";
    if (!emotion.empty()) tts_client->SetContextText(emotion);
    // Before the client arms the completion wait, which may fire at once.
    if (text == "[done]") reply_done_round.store(round_number.load());
    tts_client->OnServerResponse(text);
}

bool ai_voice_helper::PlayMp3File(const char* path) {
    if (!path || !*path) {
        Log(LogLevel::WARN, "[ai_voice_helper] PlayMp3File: empty path");
        return false;
    }
    {
        std::shared_lock lock(tts_client_mutex);
        if (!tts_client || !tts_initialized.load()) {
            Log(LogLevel::WARN,
                "[ai_voice_helper] PlayMp3File: TTS not initialized (PCMPlayer unavailable)");
            return false;
        }
    }
    if (!mp3_decoder) {
        Log(LogLevel::ERROR, "[ai_voice_helper] PlayMp3File: decoder unavailable");
        return false;
    }
    const std::string utf8_path = path;
    // A file still decoding is audio still to come: a reply's completion waits until it is
    // queued, so that everything asked for before it has been heard.
    MarkMp3Decoding(true);
    const bool submitted = mp3_decoder->DecodeAsync(
        Utf8ToWide(utf8_path), 48000, 1, [this, utf8_path](bool ok, const std::vector<char>& pcm) {
            struct Queued {
                ai_voice_helper* self;
                ~Queued() { self->MarkMp3Decoding(false); }
            } queued{this};
            TALVEN_TEST_POINT("mp3.decoded");
            if (!ok || pcm.empty()) {
                Log(LogLevel::ERROR,
                    "[ai_voice_helper] PlayMp3File: decode failed, path=", utf8_path);
                return;
            }
            std::shared_lock lock(tts_client_mutex);
            if (!tts_client) return;
            PCMPlayer& player = tts_client->GetPCMPlayer();
            for (std::size_t pos = 0; pos < pcm.size(); pos += kMp3ChunkBytes) {
                player.Enqueue(pcm.data() + pos, std::min(kMp3ChunkBytes, pcm.size() - pos));
            }
            Log(LogLevel::INFO, "[ai_voice_helper] PlayMp3File: enqueued ", pcm.size(),
                " bytes, path=", utf8_path);
        });
    if (!submitted) {
        MarkMp3Decoding(false);
        Log(LogLevel::ERROR,
            "[ai_voice_helper] PlayMp3File: submit decode task failed, path=", utf8_path);
        return false;
    }
    Log(LogLevel::INFO, "[ai_voice_helper] PlayMp3File: decode task submitted, path=", utf8_path);
    return true;
}

void ai_voice_helper::MarkMp3Decoding(bool started) {
    std::lock_guard decodes(mp3_decodes_mutex);
    // Only the first file to start and the last to be queued change what the player waits for.
    if (started ? mp3_decodes_pending++ != 0 : mp3_decodes_pending-- != 1) return;
    std::shared_lock lock(tts_client_mutex);
    if (!tts_client) return;
    if (started) {
        tts_client->GetPCMPlayer().BeginAudio(PCMPlayer::Source::kFile);
    } else {
        tts_client->GetPCMPlayer().EndOfAudio(PCMPlayer::Source::kFile);
    }
}

void ai_voice_helper::CarryMp3DecodingOver() {
    std::lock_guard decodes(mp3_decodes_mutex);
    if (mp3_decodes_pending == 0) return;
    std::shared_lock lock(tts_client_mutex);
    if (tts_client) tts_client->GetPCMPlayer().BeginAudio(PCMPlayer::Source::kFile);
}

// MP3 files go through the same player, so the state check keeps audio played outside an answer
// out of the round's latency. Repeated starts within a round do no harm, as FirstAudio keeps the
// first figure.
void ai_voice_helper::OnAudioStart() {
    const std::int32_t current = state.load();
    if (current == kModelResponse || current == kTTSPlaying) {
        round_latency.FirstAudio(SteadyNowNs());
        Log(LogLevel::INFO,
            "[ai_voice_helper] RTC first audio frame played, state=", StateName(current));
    }
}

void ai_voice_helper::ResetTTSFirstAudio() {
    std::shared_lock lock(tts_client_mutex);
    if (tts_client) tts_client->ResetFirstAudio();
}

// The client stays installed; only its output is stopped. The shared lock is enough because
// tts_client itself is not changed.
void ai_voice_helper::StopTTS() {
    Log(LogLevel::DEBUG, "[ai_voice_helper] StopTTS called");
    std::shared_lock lock(tts_client_mutex);
    if (tts_client) tts_client->Stop();
}

// Out-of-range values are clamped: 1.7 becomes 1.0 and -0.2 becomes 0.0. Without a client the
// value is not kept for later, so the caller has to set it again after InitializeTTS.
bool ai_voice_helper::SetOutputVolume(float volume) {
    volume = std::clamp(volume, 0.0f, 1.0f);
    std::shared_lock lock(tts_client_mutex);
    if (!tts_client) {
        Log(LogLevel::WARN, "[ai_voice_helper] SetOutputVolume: TTS 尚未初始化，volume=", volume);
        return false;
    }
    const bool ok = tts_client->GetPCMPlayer().SetAppVolume(volume);
    Log(LogLevel::INFO, "[ai_voice_helper] SetOutputVolume(", volume, ") -> ", ok ? "OK" : "FAIL");
    return ok;
}

// Without a client this reports full volume, as GetOutputMute reports unmuted.
float ai_voice_helper::GetOutputVolume() {
    std::shared_lock lock(tts_client_mutex);
    return tts_client ? tts_client->GetPCMPlayer().GetAppVolume() : 1.0f;
}

bool ai_voice_helper::SetOutputMute(bool mute) {
    std::shared_lock lock(tts_client_mutex);
    if (!tts_client) {
        Log(LogLevel::WARN, "[ai_voice_helper] SetOutputMute: TTS 尚未初始化，mute=", mute ? 1 : 0);
        return false;
    }
    const bool ok = tts_client->GetPCMPlayer().SetAppMute(mute);
    Log(LogLevel::INFO, "[ai_voice_helper] SetOutputMute(", mute ? "true" : "false", ") -> ",
        ok ? "OK" : "FAIL");
    return ok;
}

bool ai_voice_helper::GetOutputMute() {
    std::shared_lock lock(tts_client_mutex);
    return tts_client ? tts_client->GetPCMPlayer().GetAppMute() : false;
}

void ai_voice_helper::SetSessionDisplayName(const char* name) {
    if (!name || !*name) return;
    std::shared_lock lock(tts_client_mutex);
    if (!tts_client) {
        Log(LogLevel::WARN, "[ai_voice_helper] SetSessionDisplayName: TTS 尚未初始化");
        return;
    }
    // A name that converts to nothing is dropped, so the current display name is not overwritten
    // with an empty one. SetSessionIconPath treats its path the same way.
    const std::u16string wide = Utf8ToWide(name);
    if (wide.empty()) return;
    tts_client->GetPCMPlayer().SetSessionDisplayName(wide);
    Log(LogLevel::INFO, "[ai_voice_helper] SetSessionDisplayName: ", name);
}

void ai_voice_helper::SetSessionIconPath(const char* path) {
    if (!path || !*path) return;
    std::shared_lock lock(tts_client_mutex);
    if (!tts_client) {
        Log(LogLevel::WARN, "[ai_voice_helper] SetSessionIconPath: TTS 尚未初始化");
        return;
    }
    const std::u16string wide = Utf8ToWide(path);
    if (wide.empty()) return;
    tts_client->GetPCMPlayer().SetSessionIconPath(wide);
    Log(LogLevel::INFO, "[ai_voice_helper] SetSessionIconPath: ", path);
}

void ai_voice_helper::onPCMPlaybackComplete() {
    TALVEN_TEST_POINT("speech.playback_complete");
    const std::int32_t current = state.load();
    Log(LogLevel::INFO, "[ai_voice_helper] onPCMPlaybackComplete, current state: ", current);
    if (reply_done_round.load() == round_number.load()) {
        tts_done.store(true);
        if (current == kModelResponse || current == kTTSPlaying) TryTransitionToWaiting();
    } else {
        // The host asked again before this reply finished: the new round's reply is unheard.
        Log(LogLevel::DEBUG,
            "[ai_voice_helper] playback of an earlier round completed, round state unchanged");
    }
    bool set;
    {
        std::lock_guard lock(host_callbacks_mutex);
        set = tts_complete_callback != nullptr;
    }
    if (set) {
        TALVEN_TEST_POINT("speech.playback_complete.notify");
        Log(LogLevel::INFO, "[ai_voice_helper] Triggering TTS complete callback");
        NotifyTTSComplete();
    }
}

}  // namespace talven
