// WebSocketClientLws without any peer: what it does before a connection exists.
#include "net/websocket_client_lws.h"

#include "log_capture.h"
#include "util/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace talven::net {
namespace {

TEST(WebSocketClientUnitTest, SendWithoutConnectionFailsOnCallersThread) {
    testing::LogCapture log;
    // No connect call follows, so the send below meets a client that has its server settings but
    // no connection.
    WebSocketClientLws client;
    client.SetServer("model.example", 8443, "/ws", true);
    std::vector<std::string> errors;
    std::thread::id error_thread;
    // The callback writes to plain locals without a lock. That works because it runs inside
    // SendBinary on this thread, which the id comparison below confirms.
    client.SetOnError([&](const std::string& code, const std::string& message) {
        errors.push_back(code + "|" + message);
        error_thread = std::this_thread::get_id();
    });
    EXPECT_FALSE(client.SendBinary({1, 2, 3}));
    EXPECT_FALSE(client.IsConnected());
    // Comparing the whole vector also proves that the error is reported once, not repeated.
    EXPECT_EQ(errors, std::vector<std::string>{
                          "SEND_FAIL_NOT_CONNECTED|SendBinary failed, ws not connected"});
    EXPECT_EQ(error_thread, std::this_thread::get_id());
    // The full log must be this one line; its prefix takes host and port from SetServer.
    EXPECT_EQ(log.Lines(), (std::vector<testing::LogLine>{
                               {LogLevel::ERROR,
                                "[WebSocketClientLws][model.example:8443] 错误: "
                                "code=SEND_FAIL_NOT_CONNECTED, message=SendBinary failed, ws not "
                                "connected"}}));
}

}  // namespace
}  // namespace talven::net
