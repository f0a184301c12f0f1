// Test fixture: a client endpoint's exchanges with the echo peer
// (tools/transport_echo), for the user-space kind's two-process cases.
// Meta byte 0 names the sub-queue the echo answers to (0 here), byte 1 tags
// the message; the sub-queue given to Send picks the peer's worker.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/transport/app_log.h"
#include "network/transport/internal.h"
#include "network/transport/tcp_path.h"
#include "network/transport/test_kinds.h"
#include "network/transport/transport.h"

namespace qk_test {

class EchoClient {
public:
    // Runs the caller's polls until done, or a hang guard; whether done.
    using PollFn = std::function<bool(const std::function<bool()>&)>;

    EchoClient(qk_ctx_t* ctx, uint64_t conn, AppLog* app, PollFn poll)
        : ctx_(ctx), conn_(conn), app_(app), poll_(std::move(poll)),
          tx_(static_cast<char*>(aligned_alloc(4096, 64 * ctx->meta_block)), free) {}

    int Send(size_t slot, char tag, size_t len, uint16_t rsq) {
        char* block = tx_.get() + (slot % 64) * ctx_->meta_block;
        memset(block, 0, 64);
        block[1] = tag;
        keep_.emplace_back(len, static_cast<char>('0' + slot % 10));
        struct iovec iov[2] = {{block, 8}, {keep_.back().data(), keep_.back().size()}};
        BufVectorT m{iov, len == 0 ? 1 : 2};
        Mode mode{0, 0, rsq};
        int sent = 0;
        return SendMessage(conn_, 0, &m, 1, &mode, nullptr, &sent);
    }

    // Messages of 0 B to 300 KB to both peer workers: each comes back whole
    // and every send completes.
    void ExpectEchoes() {
        const std::vector<size_t> sizes = {0, 44, 4096, 16384, 300000};
        app_->sent.clear();
        for (size_t i = 0; i < sizes.size(); ++i)
            EXPECT_EQ(Send(i, static_cast<char>('a' + i), sizes[i], static_cast<uint16_t>(i % 2)), 0);
        EXPECT_TRUE(poll_([&] { return app_->got.size() == sizes.size(); }));
        std::vector<std::string> data(sizes.size());
        for (const Got& g : app_->got) {
            const size_t i = static_cast<size_t>(g.meta[1] - 'a');
            if (i < sizes.size()) data[i] = g.data;
        }
        for (size_t i = 0; i < sizes.size(); ++i)
            EXPECT_EQ(data[i], std::string(sizes[i], static_cast<char>('0' + i))) << i;
        EXPECT_EQ(app_->sent, std::vector<uint32_t>(sizes.size(), 0));
        ReturnAll();
    }

    // Without a poll nothing is written: a channel holds 32 requests and the
    // 33rd is refused; the 32 then come back.
    void ExpectTheThirtyThirdRefused() {
        app_->sent.clear();
        std::vector<int> posted;
        for (int i = 0; i < 33; ++i) posted.push_back(Send(static_cast<size_t>(i), 'q', 0, 0));
        std::vector<int> want(32, 0);
        want.push_back(QK_TCP_ERR_SEND);
        EXPECT_EQ(posted, want);
        EXPECT_TRUE(poll_([&] { return app_->got.size() == 32 && app_->sent.size() == 32; }));
        ReturnAll();
    }

    // The endpoint's connected channel to the peer's worker `remote` after
    // `cnt` re-creations; null without one.
    qk_tcp_channel_t* Lineage(uint16_t remote, uint16_t cnt) const {
        const qk_ep_t* ep = reinterpret_cast<const qk_ep_t*>(conn_);
        for (qk_list_t* l = ep->ch_list.next; l != &ep->ch_list; l = l->next) {
            qk_tcp_channel_t* c = qk_tcp_ch(qk_channel_of(l));
            if (c->remote_wrk == remote && c->reconnect_cnt == cnt && c->head.state == QK_CH_STATE_CONNECTED) return c;
        }
        return nullptr;
    }
    // Whether the channel is still on the endpoint's list (compared, never
    // read: it may be freed).
    bool Listed(const qk_tcp_channel_t* ch) const {
        const qk_ep_t* ep = reinterpret_cast<const qk_ep_t*>(conn_);
        for (qk_list_t* l = ep->ch_list.next; l != &ep->ch_list; l = l->next)
            if (qk_tcp_ch(qk_channel_of(l)) == ch) return true;
        return false;
    }

    // The peer ends the connected channel to its worker 0 (through `end`):
    // the channel's worker closes it, the control thread marks it CLOSED,
    // and a second after its connect (test clock) the worker makes it again
    // on its own thread; the new one carries an echo. The ended channel, or
    // null.
    const qk_tcp_channel_t* ExpectRecreatedAfterThePeerEnds(const std::function<void(qk_tcp_channel_t*)>& end) {
        qk_tcp_channel_t* first = Lineage(0, 0);
        EXPECT_NE(first, nullptr);
        if (first == nullptr) return nullptr;
        qk_worker_t* w = first->worker;
        end(first);
        EXPECT_TRUE(poll_([&] {
            return first->stack_sock == nullptr && __atomic_load_n(&first->head.state, __ATOMIC_ACQUIRE) == QK_CH_STATE_CLOSED;
        }));
        EXPECT_FALSE(qk_list_empty(&tcp_wrk_priv(w, QK_TRANS_PELK_TCP)->reconnect_list));
        TestClock::AdvanceUs(1001000);
        EXPECT_TRUE(poll_([&] { return Lineage(0, 1) != nullptr; }));
        const qk_tcp_channel_t* again = Lineage(0, 1);
        if (again != nullptr) {
            EXPECT_EQ(again->worker, w);
            EXPECT_EQ(again->head.ch_type, QK_CH_TYPE_PELK_TCP);
        }
        app_->sent.clear();
        EXPECT_EQ(Send(0, 'r', 0, 0), 0);
        EXPECT_TRUE(poll_([&] { return app_->got.size() == 1; }));
        EXPECT_EQ(app_->sent, std::vector<uint32_t>{0});
        ReturnAll();
        return first;
    }

    void ReturnAll() {
        while (!app_->got.empty()) {
            ReturnMem(&app_->got.front().msg);
            app_->got.pop_front();
        }
    }

private:
    qk_ctx_t* ctx_;
    uint64_t conn_;
    AppLog* app_;
    PollFn poll_;
    std::unique_ptr<char, decltype(&free)> tx_;
    std::deque<std::string> keep_;
};

}  // namespace qk_test
