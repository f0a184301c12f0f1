// Answers written on another thread (as the control thread writes them)
// while the server polls.
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "utcp/mgmt/jsonrpc.h"
#include "utcp/testing/rpc_test_util.h"

namespace {

using utcp_rpc_test::Call;
using utcp_rpc_test::ConnectUnix;
using utcp_rpc_test::HeldRequests;
using utcp_rpc_test::PollUntilClosed;
using utcp_rpc_test::SendAll;

// Answers the requests it is handed on its own thread.
class ControlThread {
public:
    ControlThread() : thread_([this] { Run(); }) {}
    ~ControlThread() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void Hand(utcp_jsonrpc_request* r) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            queue_.push_back(r);
        }
        cv_.notify_all();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            utcp_jsonrpc_request* r = queue_.front();
            queue_.erase(queue_.begin());
            lock.unlock();
            utcp_json_writer* w = utcp_jsonrpc_begin_result(r);
            utcp_json_write_named_string(w, "late", "answer");
            utcp_jsonrpc_end_result(r, w);
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<utcp_jsonrpc_request*> queue_;
    bool stop_ = false;
    std::thread thread_;
};

// A connection closed at once (here: a parse failure) while the control
// thread holds one of its requests. Its answer arrives after the close; the
// poll frees it and the slot comes back. Without that every cycle would keep
// a slot, and after 64 the server would accept nobody.
TEST(RpcThreadTest, AnswersQueuedAfterThePeerLeftFreeTheirSlots) {
    utcp_rpc_test::RegisterTestMethods();
    utcp_rpc_test::PrivateDir dir;
    const std::string sock = dir.File("rpc.sock");
    ASSERT_EQ(utcp_rpc_listen(sock.c_str()), 0);
    utcp_jsonrpc_server* server = utcp_rpc_get_server();
    {
        ControlThread control;
        for (int cycle = 0; cycle < 64; cycle++) {
            const int fd = ConnectUnix(sock);
            ASSERT_GE(fd, 0);
            SendAll(fd, R"({"method":"test_hold","id":1} not json)");
            std::string got;
            ASSERT_TRUE(PollUntilClosed(fd, &got)) << cycle;
            EXPECT_EQ(got, "");
            close(fd);
            ASSERT_EQ(HeldRequests().size(), 1u) << cycle;
            control.Hand(HeldRequests().front());
            HeldRequests().clear();
            // Poll while the answer is being written.
            for (int i = 0; i < 200000 && server->used_head != nullptr; i++) {
                utcp_rpc_server_poll();
                std::this_thread::yield();
            }
            ASSERT_EQ(server->used_head, nullptr) << cycle;
        }
    }
    const int fd = ConnectUnix(sock);
    EXPECT_EQ(Call(fd, R"({"method":"test_echo","id":2})"), R"({"jsonrpc":"2.0","id":2,"result":null})");
    close(fd);
    utcp_rpc_close();
}

}  // namespace
