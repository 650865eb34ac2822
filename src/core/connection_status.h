// The latest state of the model and speech connections, for the host's getter and callback.
//
// A client reports what its connection did; only the connection's current client (its owner) is
// heard, so a replaced client's late events change nothing. Each change is queued and handed to
// the host's callback in the order the changes were made, one call at a time per connection:
// the thread that made a change delivers it, unless another thread is still inside the callback
// for that connection, which then delivers it as soon as the host returns. A change made inside a
// connection callback (by a call the host makes there) waits until that callback has returned.
// No lock is held while the host runs, and a change made while a lock the host could need is
// held waits in the queue (Adopt, or a DeliveryHold on that thread) until it is released.
#pragma once

#include <talven/talven_c.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace talven {

class ConnectionStatus {
  public:
    static constexpr int kConnections = 2;

    // The state of `connection`, or -1 for an unknown one. Never waits.
    int Get(int connection) const;
    void SetCallback(TalvenConnectionCallback callback, void* user_data);

    // A name for one client, never given twice; its events are heard once it has been adopted.
    std::uint64_t NewOwner() { return next_owner_.fetch_add(1) + 1; }
    // `owner` becomes the connection's client, in `state`. Only queued: the caller may hold a
    // lock, and delivers with Flush once it has let go.
    void Adopt(int connection, std::uint64_t owner, int state);
    // The state of `owner`'s connection; nothing when `owner` is no longer its client.
    void Report(int connection, std::uint64_t owner, int state);
    // `owner` lost its open connection and retries: Connected becomes Reconnecting; any other
    // state (a first attempt that failed, say) stays.
    void ReportLost(int connection, std::uint64_t owner);
    // Connected when `link_up` says so, else as ReportLost. `link_up` is read under the status
    // lock: a reading taken before it could be overtaken by a report of a later change made on
    // another thread, and then cover it.
    void ReportLink(int connection, std::uint64_t owner, const std::function<bool()>& link_up);
    // As Adopt, in Connected or Reconnecting as `link_up`, read under the status lock, says.
    void AdoptLink(int connection, std::uint64_t owner, const std::function<bool()>& link_up);
    // Delivers the queued changes of `connection` unless another thread is delivering them or a
    // DeliveryHold is alive on this thread.
    void Flush(int connection);
    // Nothing more reaches the host (teardown); a call already running finishes.
    void Close();

    // While alive, changes made on this thread are queued only; its end delivers them.
    class DeliveryHold {
      public:
        explicit DeliveryHold(ConnectionStatus& status);
        ~DeliveryHold();
        DeliveryHold(const DeliveryHold&) = delete;
        DeliveryHold& operator=(const DeliveryHold&) = delete;

      private:
        ConnectionStatus& status_;
    };

  private:
    struct Slot {
        std::uint64_t owner = 0;
        std::atomic<int> state{TALVEN_CONNECTION_IDLE};
        std::deque<int> undelivered;
        bool delivering = false;
    };

    static bool Known(int connection) { return connection >= 0 && connection < kConnections; }
    // Hands the queued changes of one connection to the host, unless another thread does.
    void Deliver(int connection);
    // Sets the state and queues the change; mutex_ held.
    void ChangeLocked(Slot& slot, int state);

    mutable std::mutex mutex_;  // guards all but the atomic states
    std::array<Slot, kConnections> slots_;
    TalvenConnectionCallback callback_ = nullptr;
    void* user_data_ = nullptr;
    bool closed_ = false;
    std::atomic<std::uint64_t> next_owner_{0};
};

}  // namespace talven
