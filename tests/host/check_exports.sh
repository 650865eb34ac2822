#!/bin/sh
# The library's dynamic symbol table holds exactly the entry points: the C++ interface's four and
# the flat C interface of talven_c.h.
set -eu
export LC_ALL=C
expected=$(sort <<'LIST'
CreateVoiceHelper
DestroyVoiceHelper
TalvenDispatchMessages
TalvenMessageFd
talven_cancel_pending_asr_merge
talven_create
talven_destroy
talven_get_audio_underruns
talven_get_connection_state
talven_get_microphone_state
talven_get_output_mute
talven_get_output_volume
talven_get_round_latency
talven_get_state
talven_initialize_llm
talven_initialize_rtc
talven_initialize_tts
talven_is_microphone_muted
talven_on_manual_close
talven_on_wake_event
talven_play_mp3_file
talven_send_query_to_llm
talven_send_query_with_image_to_llm
talven_send_text_to_tts
talven_set_ai_config
talven_set_asr_callback
talven_set_connection_callback
talven_set_llm_callback
talven_set_log_callback
talven_set_microphone_muted
talven_set_openapi_auth
talven_set_output_mute
talven_set_output_volume
talven_set_remote_audio_muted
talven_set_session_display_name
talven_set_session_icon_path
talven_set_signal_suppressed
talven_set_state_changed_callback
talven_set_tts_complete_callback
talven_set_tts_playback_done
talven_set_vad_timeout_suppressed
talven_set_voice_error_callback
talven_stop_tts
talven_update_auth_token
LIST
)
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "exports of $1 differ from the expected list (< expected, > actual):"
  printf '%s\n' "$expected" >"${TMPDIR:-/tmp}/talven-exports-expected.$$"
  printf '%s\n' "$actual" | diff "${TMPDIR:-/tmp}/talven-exports-expected.$$" - || true
  rm -f "${TMPDIR:-/tmp}/talven-exports-expected.$$"
  exit 1
fi
