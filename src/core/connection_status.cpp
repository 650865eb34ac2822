#include "core/connection_status.h"

#include "core/host_call.h"

namespace talven {
namespace {

thread_local int t_delivery_holds = 0;
// Depth of connection callbacks running on this thread.
thread_local int t_delivering = 0;

}  // namespace

int ConnectionStatus::Get(int connection) const {
    if (!Known(connection)) return -1;
    return slots_[static_cast<std::size_t>(connection)].state.load();
}

void ConnectionStatus::SetCallback(TalvenConnectionCallback callback, void* user_data) {
    std::lock_guard lock(mutex_);
    callback_ = callback;
    user_data_ = user_data;
}

void ConnectionStatus::ChangeLocked(Slot& slot, int state) {
    if (slot.state.load() == state) return;
    slot.state.store(state);
    slot.undelivered.push_back(state);
}

void ConnectionStatus::Adopt(int connection, std::uint64_t owner, int state) {
    if (!Known(connection)) return;
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[static_cast<std::size_t>(connection)];
    slot.owner = owner;
    ChangeLocked(slot, state);
}

void ConnectionStatus::Report(int connection, std::uint64_t owner, int state) {
    if (!Known(connection)) return;
    {
        std::lock_guard lock(mutex_);
        Slot& slot = slots_[static_cast<std::size_t>(connection)];
        if (slot.owner != owner) return;
        ChangeLocked(slot, state);
    }
    Flush(connection);
}

void ConnectionStatus::ReportLost(int connection, std::uint64_t owner) {
    if (!Known(connection)) return;
    {
        std::lock_guard lock(mutex_);
        Slot& slot = slots_[static_cast<std::size_t>(connection)];
        if (slot.owner != owner || slot.state.load() != TALVEN_CONNECTION_CONNECTED) return;
        ChangeLocked(slot, TALVEN_CONNECTION_RECONNECTING);
    }
    Flush(connection);
}

void ConnectionStatus::ReportLink(int connection, std::uint64_t owner,
                                  const std::function<bool()>& link_up) {
    if (!Known(connection)) return;
    {
        std::lock_guard lock(mutex_);
        Slot& slot = slots_[static_cast<std::size_t>(connection)];
        if (slot.owner != owner) return;
        if (link_up()) {
            ChangeLocked(slot, TALVEN_CONNECTION_CONNECTED);
        } else if (slot.state.load() == TALVEN_CONNECTION_CONNECTED) {
            ChangeLocked(slot, TALVEN_CONNECTION_RECONNECTING);
        }
    }
    Flush(connection);
}

void ConnectionStatus::AdoptLink(int connection, std::uint64_t owner,
                                 const std::function<bool()>& link_up) {
    if (!Known(connection)) return;
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[static_cast<std::size_t>(connection)];
    slot.owner = owner;
    ChangeLocked(slot, link_up() ? TALVEN_CONNECTION_CONNECTED : TALVEN_CONNECTION_RECONNECTING);
}

void ConnectionStatus::Flush(int connection) {
    // Inside a connection callback, a change (of either connection) waits for it to return: the
    // outermost delivery on this thread hands it over then.
    if (!Known(connection) || t_delivery_holds > 0 || t_delivering > 0) return;
    Deliver(connection);
    for (int other = 0; other < kConnections; ++other) {
        if (other != connection) Deliver(other);
    }
}

void ConnectionStatus::Deliver(int connection) {
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[static_cast<std::size_t>(connection)];
    if (slot.delivering) return;  // that thread delivers ours next, in order
    slot.delivering = true;
    while (!slot.undelivered.empty() && !closed_) {
        const int state = slot.undelivered.front();
        slot.undelivered.pop_front();
        const TalvenConnectionCallback callback = callback_;
        void* const user_data = user_data_;
        if (!callback) continue;
        lock.unlock();
        ++t_delivering;
        CallHost("ConnectionCallback", [&] { callback(connection, state, user_data); });
        --t_delivering;
        lock.lock();
    }
    slot.undelivered.clear();
    slot.delivering = false;
}

void ConnectionStatus::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (Slot& slot : slots_) slot.undelivered.clear();
}

ConnectionStatus::DeliveryHold::DeliveryHold(ConnectionStatus& status) : status_(status) {
    ++t_delivery_holds;
}

ConnectionStatus::DeliveryHold::~DeliveryHold() {
    if (--t_delivery_holds > 0) return;
    for (int connection = 0; connection < kConnections; ++connection) status_.Flush(connection);
}

}  // namespace talven
