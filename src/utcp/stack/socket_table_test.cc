// The per-core socket table on a core fixture's manager (no EAL).
#include "utcp/stack/socket_table.h"

#include <gtest/gtest.h>
#include <sys/queue.h>

#include <cerrno>
#include <vector>

#include "utcp/testing/core_fixture.h"
#include "utcp/stack/epoll.h"
#include "utcp/testing/log_capture_util.h"

namespace {

using utcp_test::CoreFixture;
using utcp_test::LogCapture;

class UtcpSocketTable : public testing::Test {
protected:
    void SetUp() override {
        CONFIG.max_concurrency = 4;
        ASSERT_TRUE(core_.ok);
        ASSERT_EQ(utcp_socket_table_init(&core_.mgr), 0);
    }
    void TearDown() override { utcp_socket_table_free(&core_.mgr); }

    // The free list's ids, head first.
    std::vector<int> FreeIds() {
        std::vector<int> ids;
        sock_slot* s;
        TAILQ_FOREACH(s, &core_.mgr.free_smap, free_link) ids.push_back(s->id);
        return ids;
    }

    CoreFixture core_{3, {0}, 30720, 32767, false};
};

TEST_F(UtcpSocketTable, SlotsComeFromTheHeadAndGoBackToTheTail) {
    EXPECT_EQ(FreeIds(), (std::vector<int>{0, 1, 2, 3}));
    sock_slot* a = AllocateSocket(&core_.handle, UTCP_SOCK_STREAM, 0);
    sock_slot* b = AllocateSocket(&core_.handle, UTCP_SOCK_EPOLL, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->id, 0);
    EXPECT_EQ(b->id, 1);
    EXPECT_EQ(a->type, UTCP_SOCK_STREAM);
    EXPECT_EQ(b->type, UTCP_SOCK_EPOLL);
    EXPECT_EQ(a->epoll_id, -1);
    EXPECT_EQ(GetSocket(&core_.handle, 1), b);

    // Registered, with user data and an address: freed, it keeps none of it
    // and goes to the tail; handed out again, it is reset.
    a->epoll = 0x1 | 0x18;
    a->epoll_id = 1;
    a->ep_data = 77;
    a->opts = UTCP_SOCK_OPT_NONBLOCK;
    a->saddr.sin_port = 80;
    FreeSocket(&core_.handle, 0, 0);
    EXPECT_EQ(a->type, UTCP_SOCK_FREE);
    EXPECT_EQ(a->epoll, 0u);
    EXPECT_EQ(a->events, 0u);
    EXPECT_EQ(a->obj, nullptr);
    EXPECT_EQ(FreeIds(), (std::vector<int>{2, 3, 0}));
    FreeSocket(&core_.handle, 0, 1);  // already free: left alone
    EXPECT_EQ(FreeIds(), (std::vector<int>{2, 3, 0}));
    AllocateSocket(&core_.handle, UTCP_SOCK_STREAM, 0);
    AllocateSocket(&core_.handle, UTCP_SOCK_STREAM, 0);
    sock_slot* again = AllocateSocket(&core_.handle, UTCP_SOCK_LISTENER, 0);
    ASSERT_EQ(again, a);
    EXPECT_EQ(again->epoll_id, -1);
    EXPECT_EQ(again->ep_data, 0u);
    EXPECT_EQ(again->opts, 0u);
    EXPECT_EQ(again->saddr.sin_port, 0);

    for (int id : {-1, 4}) {
        errno = 0;
        EXPECT_EQ(GetSocket(&core_.handle, id), nullptr);
        EXPECT_EQ(errno, EBADF);
    }
}

// Sockets closed with an event still queued on an epoll object: every free
// slot has one, so each is looked at once (a line per slot, then the maximum
// line) and nothing is handed out. One wait drops the closed sockets'
// events, and the slots are handed out again in free-list order.
TEST_F(UtcpSocketTable, SlotsWithQueuedEventsAreNotHandedOut) {
    ASSERT_EQ(utcp_epoll_map_init(&core_.mgr), 0);
    const int epid = utcp_epoll_create(&core_.handle, 4);
    ASSERT_EQ(epid, 0);
    epoll_obj* ep = core_.mgr.ep_map[epid];
    std::vector<sock_slot*> slots(4, nullptr);
    for (int id : {1, 2, 3}) {
        slots[id] = AllocateSocket(&core_.handle, UTCP_SOCK_STREAM, 0);
        ASSERT_EQ(slots[id]->id, id);
        utcp_epoll_event ev{UTCP_EPOLLIN, 0xaaa0u + id};
        ASSERT_EQ(utcp_epoll_ctl(&core_.handle, epid, UTCP_EPOLL_CTL_ADD, id, &ev), 0);
        ASSERT_EQ(AddEpollEvent(ep, UTCP_EPOLL_STACK_QUEUE, slots[id], UTCP_EPOLLIN), 0);
    }
    FlushEpollEvents(&core_.mgr, 1, 0);
    for (int id : {2, 1, 3}) FreeSocket(&core_.handle, id, 0);
    {
        LogCapture log;
        EXPECT_EQ(AllocateSocket(&core_.handle, UTCP_SOCK_STREAM, 0), nullptr);
        EXPECT_EQ(log.Lines(),
                  (std::vector<std::string>{"0|There are still not invalidate events remaining.\n",
                                            "0|There are still not invalidate events remaining.\n",
                                            "0|There are still not invalidate events remaining.\n",
                                            "0|The concurrent sockets are at maximum.\n"}));
    }
    EXPECT_EQ(FreeIds(), (std::vector<int>{2, 1, 3}));

    utcp_epoll_event got[4];
    EXPECT_EQ(utcp_epoll_wait(&core_.handle, epid, got, 4, 0), 0);
    EXPECT_EQ(ep->stat_invalidated, 3u);
    for (int id : {2, 1, 3}) EXPECT_EQ(AllocateSocket(&core_.handle, UTCP_SOCK_STREAM, 0), slots[id]);
    utcp_epoll_map_free(&core_.mgr);
}

// The checks the socket and epoll calls begin with.
TEST_F(UtcpSocketTable, ManagerChecks) {
    EXPECT_EQ(GetUTCPManager(&core_.handle), &core_.mgr);
    mctx bad = core_.handle;
    struct Row {
        int cpu;
        uint32_t flags;
        int err;
    };
    for (const Row& r : {Row{256, 0, EINVAL}, Row{-1, 0, EINVAL}, Row{7, 0, EINVAL}, Row{3, UTCP_CTX_DONE, EPERM},
                         Row{3, UTCP_CTX_EXITING, EPERM}}) {
        SCOPED_TRACE(r.cpu);
        bad.cpu = r.cpu;
        core_.ctx.flags = r.flags;
        errno = 0;
        EXPECT_EQ(GetUTCPManager(&bad), nullptr);
        EXPECT_EQ(errno, r.err);
    }
    core_.ctx.flags = 0;
    errno = 0;
    EXPECT_EQ(GetUTCPManager(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
