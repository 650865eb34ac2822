/* The hardest reference for the WebSocket benchmark: a plain, single-threaded C client on the
 * same libwebsockets, with no queue, no thread hand-off and no copy of its own. It runs the
 * protocol of ws_echo_bench.cpp against ws_peer.py: round trips one message at a time and
 * pipelined through /echo, then a burst read from /script. Prints one JSON line:
 *   {"p50_us": ..., "p99_us": ..., "msgs_per_s": ..., "burst_msgs_per_s": ...}
 *
 *   talven_lws_plain_client PORT [rounds=2000] [messages=20000] [size=64] [burst=100000]
 */
#include <libwebsockets.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The order matters: serve() waits with < for a later phase, so FAILED, being last, has to be
   tested by itself. ROUND_TRIPS is zero, which is where the zeroed static run starts. */
enum phase { ROUND_TRIPS, PIPELINED, BURST, FINISHED, FAILED };

/* Shared by main and on_event without a lock, since the callbacks run inside the library calls
   that this one thread makes. It outlives each connection, so the phase carries over from /echo to
   /script. */
static struct {
    enum phase phase;
    int rounds, warmup, messages, size, burst;
    int sent, received;
    double started, *samples;
    double msgs_per_s, burst_msgs_per_s;
    unsigned char* frame; /* LWS_PRE bytes of room, then the payload */
} run;

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

/* Compares rather than subtracts: a difference of 0.4 us cast to int would read as equal. */
static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

/* Drives the phases: a writable event sends one message, and a received message may ask for the
   next write or end the phase. A nonzero return makes libwebsockets close the connection. */
static int on_event(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                    size_t len) {
    (void)user;
    (void)in;
    (void)len;
    switch (reason) {
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            run.sent = run.received = 0;
            run.started = now_us();
            lws_callback_on_writable(wsi);
            break;
        case LWS_CALLBACK_CLIENT_WRITEABLE: {
            if (run.phase == BURST) {
                /* lws_write puts the frame header in the LWS_PRE bytes before the payload, so the
                   text must start after them. */
                char* text = (char*)run.frame + LWS_PRE;
                const int n = snprintf(text, 128, "{\"op\":\"burst\",\"count\":%d,\"size\":%d}",
                                       run.burst, run.size);
                run.started = now_us();
                return lws_write(wsi, (unsigned char*)text, (size_t)n, LWS_WRITE_BINARY) < 0;
            }
            /* A client's payload is masked in place by lws_write, so the zeros have to be restored
               before each send. */
            memset(run.frame + LWS_PRE, 0, (size_t)run.size);
            if (lws_write(wsi, run.frame + LWS_PRE, (size_t)run.size, LWS_WRITE_BINARY) < 0)
                return -1;
            /* Round trips do not ask for another write here; the reply does that. The sent counter
               therefore covers pipelined messages only. */
            if (run.phase == PIPELINED && ++run.sent < run.messages) lws_callback_on_writable(wsi);
            break;
        }
        case LWS_CALLBACK_CLIENT_RECEIVE:
            /* A large message can arrive in pieces; only its last one counts. */
            if (!lws_is_final_fragment(wsi)) break;
            ++run.received;
            if (run.phase == ROUND_TRIPS) {
                const double now = now_us();
                /* With 200 warm-up trips and 2000 rounds, message 201 fills samples[0] and message
                   2200 fills samples[1999]. */
                if (run.received > run.warmup)
                    run.samples[run.received - run.warmup - 1] = now - run.started;
                if (run.received == run.warmup + run.rounds) {
                    run.phase = PIPELINED;
                    run.received = 0;
                }
                run.started = now; /* the next message is asked for at once */
                lws_callback_on_writable(wsi);
            } else if (run.phase == PIPELINED && run.received == run.messages) {
                run.msgs_per_s = run.messages / ((now_us() - run.started) / 1e6);
                run.phase = BURST;
                /* Closes the /echo connection; the phase is already BURST, so serve() returns and
                   main goes on to /script. */
                return -1;
            } else if (run.phase == BURST && run.received == run.burst) {
                run.burst_msgs_per_s = run.burst / ((now_us() - run.started) / 1e6);
                run.phase = FINISHED;
                return -1;
            }
            break;
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
            run.phase = FAILED;
            break;
        default:
            break;
    }
    return 0;
}

static int serve(struct lws_context* context, int port, const char* path, enum phase until) {
    struct lws_client_connect_info info;
    memset(&info, 0, sizeof info);
    info.context = context;
    info.address = "127.0.0.1";
    info.host = info.origin = "127.0.0.1";
    info.port = port;
    info.path = path;
    if (!lws_client_connect_via_info(&info)) return 0;
    while (run.phase < until && run.phase != FAILED) lws_service(context, 100);
    return run.phase != FAILED;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int port = atoi(argv[1]);
    run.rounds = argc > 2 ? atoi(argv[2]) : 2000;
    run.messages = argc > 3 ? atoi(argv[3]) : 20000;
    run.size = argc > 4 ? atoi(argv[4]) : 64;
    run.burst = argc > 5 ? atoi(argv[5]) : 100000;
    run.warmup = 200;
    run.samples = calloc((size_t)run.rounds, sizeof *run.samples);
    /* The extra 128 bytes hold the burst request, which can be longer than a small payload. */
    run.frame = calloc(1, LWS_PRE + (size_t)run.size + 128);

    static const struct lws_protocols protocols[] = {
        {"default-protocol", on_event, 0, 65536, 0, NULL, 0}, {NULL, NULL, 0, 0, 0, NULL, 0}};
    struct lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols;
    info.gid = info.uid = -1;
    lws_set_log_level(0, NULL);
    struct lws_context* context = lws_create_context(&info);
    /* The || order runs the connections in turn: /script is opened only once /echo has reached
       BURST. */
    if (!context || !serve(context, port, "/echo", BURST) ||
        !serve(context, port, "/script", FINISHED)) {
        fprintf(stderr, "plain libwebsockets client failed\n");
        return 1;
    }
    lws_context_destroy(context);

    qsort(run.samples, (size_t)run.rounds, sizeof *run.samples, by_value);
    /* Indexes into the sorted samples: 2000 rounds give 1000 and 1980. */
    const int p50 = run.rounds / 2, p99 = (int)(run.rounds * 0.99);
    printf(
        "{\"p50_us\": %.3f, \"p99_us\": %.3f, \"msgs_per_s\": %.1f, \"burst_msgs_per_s\": %.1f}\n",
        run.samples[p50 < run.rounds ? p50 : run.rounds - 1],
        run.samples[p99 < run.rounds ? p99 : run.rounds - 1], run.msgs_per_s, run.burst_msgs_per_s);
    return 0;
}
