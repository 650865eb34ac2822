#!/usr/bin/python3
"""One typed round with the assistant through libtalven.so's C interface (talven/talven_c.h).

Loads the library with ctypes, registers its callbacks, connects to a model service and a speech
service, asks one question, speaks the answer as a host does (every piece to the speech service,
then "[done]") and prints the answer and the round's latency figures.

  talven_chat.py --library path/to/libtalven.so --model-port N --tts-host localhost:M \
                 [--ca-file ca.pem] [--query text]

The speech service is always reached over TLS (TALVEN_TTS_HOST); --ca-file adds a trusted CA
(TALVEN_CA_FILE). Audio goes to TALVEN_AUDIO_BACKEND, "virtual" unless set. Exits 0 after a
complete round, 1 otherwise.
"""

import argparse
import ctypes
import json
import os
import sys
import threading
import time

WAITING_FOR_INPUT = 1
QUIET = 3

# TalvenConnection and TalvenConnectionState of talven_c.h.
CONNECTION_MODEL = 0
CONNECTION_SPEECH = 1
CONNECTION_STATES = {0: "idle", 1: "connecting", 2: "connected", 3: "reconnecting", 4: "failed"}
CONNECTED = 2
FAILED = 4

STATE_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_void_p)
TEXT_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)
CONNECTION_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_void_p)
TTS_COMPLETE_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class RoundLatency(ctypes.Structure):
    _fields_ = [("first_token_ms", ctypes.c_longlong),
                ("first_audio_ms", ctypes.c_longlong),
                ("round_ms", ctypes.c_longlong),
                ("round", ctypes.c_ulonglong)]


def load(path):
    lib = ctypes.CDLL(path)
    handle = ctypes.c_void_p
    signatures = {
        "talven_create": (handle, []),
        "talven_destroy": (None, [handle]),
        "talven_get_state": (ctypes.c_int, [handle]),
        "talven_set_state_changed_callback": (None, [handle, STATE_CALLBACK, ctypes.c_void_p]),
        "talven_set_llm_callback": (None, [handle, TEXT_CALLBACK, ctypes.c_void_p]),
        "talven_set_voice_error_callback": (None, [handle, TEXT_CALLBACK, ctypes.c_void_p]),
        "talven_set_connection_callback": (None, [handle, CONNECTION_CALLBACK,
                                                  ctypes.c_void_p]),
        "talven_get_connection_state": (ctypes.c_int, [handle, ctypes.c_int]),
        "talven_set_tts_complete_callback": (None, [handle, TTS_COMPLETE_CALLBACK,
                                                    ctypes.c_void_p]),
        "talven_initialize_llm": (ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_int,
                                                 ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
        "talven_initialize_tts": (ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_char_p,
                                                 ctypes.c_char_p]),
        "talven_on_wake_event": (None, [handle, ctypes.c_int]),
        "talven_send_query_to_llm": (ctypes.c_int, [handle, ctypes.c_char_p]),
        "talven_send_text_to_tts": (None, [handle, ctypes.c_char_p]),
        "talven_get_round_latency": (ctypes.c_int, [handle, ctypes.POINTER(RoundLatency)]),
        "TalvenDispatchMessages": (ctypes.c_int, [ctypes.c_int]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


class Session:
    """What the callbacks report, shared between the library's threads and this one."""

    def __init__(self):
        self.lock = threading.Condition()
        self.connections = {}  # latest state told per connection
        self.pieces = []
        self.states = []
        self.errors = []
        self.completions = 0
        # The library calls these from its own threads for as long as the assistant lives:
        # the CFUNCTYPE objects must stay referenced until talven_destroy has returned.
        self.callbacks = [STATE_CALLBACK(self.on_state), TEXT_CALLBACK(self.on_answer),
                          TEXT_CALLBACK(self.on_error), CONNECTION_CALLBACK(self.on_connection),
                          TTS_COMPLETE_CALLBACK(self.on_tts_complete)]

    def on_state(self, state, reason, _user):
        with self.lock:
            self.states.append((state, reason))
            self.lock.notify_all()

    def on_answer(self, text, _user):
        with self.lock:
            self.pieces.append(json.loads(text.decode("utf-8")))
            self.lock.notify_all()

    def on_error(self, text, _user):
        with self.lock:
            self.errors.append(text.decode("utf-8"))

    def on_connection(self, connection, state, _user):
        with self.lock:
            self.connections[connection] = state
            self.lock.notify_all()

    def on_tts_complete(self, _user):
        with self.lock:
            self.completions += 1


def pump_until(lib, session, predicate, timeout_s):
    """Dispatches this thread's messages (voice errors) until predicate() holds."""
    deadline = time.monotonic() + timeout_s
    while True:
        with session.lock:
            if predicate():
                return True
        if time.monotonic() > deadline:
            return False
        lib.TalvenDispatchMessages(20)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True)
    parser.add_argument("--model-host", default="127.0.0.1")
    parser.add_argument("--model-port", type=int, required=True)
    parser.add_argument("--tts-host", required=True, help="host:port of the speech service")
    parser.add_argument("--ca-file")
    parser.add_argument("--query", default="hello")
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args()

    # The library reads these when it connects and opens the audio device.
    os.environ["TALVEN_TTS_HOST"] = args.tts_host
    os.environ.setdefault("TALVEN_AUDIO_BACKEND", "virtual")
    if args.ca_file:
        os.environ["TALVEN_CA_FILE"] = args.ca_file

    lib = load(args.library)
    session = Session()
    helper = lib.talven_create()
    if not helper:
        print("talven_create failed", file=sys.stderr)
        return 1
    ok = False
    try:
        on_state, on_answer, on_error, on_connection, on_tts_complete = session.callbacks
        lib.talven_set_connection_callback(helper, on_connection, None)
        lib.talven_set_state_changed_callback(helper, on_state, None)
        lib.talven_set_llm_callback(helper, on_answer, None)
        lib.talven_set_voice_error_callback(helper, on_error, None)
        lib.talven_set_tts_complete_callback(helper, on_tts_complete, None)
        ok = run_round(lib, session, helper, args)
    finally:
        lib.talven_destroy(helper)
    for error in session.errors:
        print(f"voice error: {error}")
    return 0 if ok else 1


def run_round(lib, session, helper, args):
    if not lib.talven_initialize_llm(helper, args.model_host.encode(), args.model_port, b"/ws",
                                     b"", 0):
        print("talven_initialize_llm failed", file=sys.stderr)
        return False
    # The model connection opens in the background; queries go out once it is connected.
    # Failed attempts are retried, each one a voice error, until the timeout gives up here.
    model = lambda: session.connections.get(CONNECTION_MODEL)
    if not pump_until(lib, session, lambda: model() in (CONNECTED, FAILED), args.timeout) \
            or model() != CONNECTED:
        state = lib.talven_get_connection_state(helper, CONNECTION_MODEL)
        print(f"the model service did not connect (connection {CONNECTION_STATES.get(state)})",
              file=sys.stderr)
        return False
    # The speech set-up waits for the service itself (about 15 s at most).
    if not lib.talven_initialize_tts(helper, b"app", b"speech-key", b"voice"):
        state = lib.talven_get_connection_state(helper, CONNECTION_SPEECH)
        print(f"talven_initialize_tts failed (connection {CONNECTION_STATES.get(state)})",
              file=sys.stderr)
        return False
    lib.talven_on_wake_event(helper, 1)

    # The silent wake itself reports (WaitingForInput, Quiet): only later changes end the round.
    with session.lock:
        states_before = len(session.states)
    query = json.dumps({"type": "text", "query": args.query, "trace_id": "py-1"})
    print(f"query: {args.query}")
    if not lib.talven_send_query_to_llm(helper, query.encode("utf-8")):
        print("talven_send_query_to_llm failed", file=sys.stderr)
        return False

    # Every piece goes to speech as it arrives; "[done]" closes the spoken answer.
    answer = []
    spoken = 0
    done = False
    while not done:
        if not pump_until(lib, session, lambda: len(session.pieces) > spoken, args.timeout):
            print("the answer stopped arriving", file=sys.stderr)
            return False
        with session.lock:
            piece = session.pieces[spoken]
        spoken += 1
        done = bool(piece.get("is_done"))
        text = "[done]" if done else piece.get("content", "")
        if not done:
            answer.append(text)
        lib.talven_send_text_to_tts(helper, json.dumps({"text": text}).encode("utf-8"))
    print(f"answer: {''.join(answer)}")

    if not pump_until(lib, session,
                      lambda: (WAITING_FOR_INPUT, QUIET) in session.states[states_before:],
                      args.timeout):
        print("the round did not end", file=sys.stderr)
        return False
    latency = RoundLatency()
    if not lib.talven_get_round_latency(helper, ctypes.byref(latency)):
        print("talven_get_round_latency failed", file=sys.stderr)
        return False
    print(f"latency: round={latency.round} first_token_ms={latency.first_token_ms} "
          f"first_audio_ms={latency.first_audio_ms} round_ms={latency.round_ms}")
    return latency.round == 1 and latency.round_ms >= 0


if __name__ == "__main__":
    sys.exit(main())
