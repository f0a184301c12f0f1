#include <gtest/gtest.h>

#include <vector>

#include "network/network.h"

namespace moruk::tevo::network {
namespace {

// Takes the types it is given; records its destruction in order.
struct Typed : Dispatcher {
    Typed(std::vector<int> types, int id, std::vector<int>* destroyed)
        : types_(std::move(types)), id_(id), destroyed_(destroyed) {}
    ~Typed() override { destroyed_->push_back(id_); }
    bool MsgCanDispatch(int type) override {
        for (int t : types_)
            if (t == type) return true;
        return false;
    }
    std::vector<int> types_;
    int id_;
    std::vector<int>* destroyed_;
};

// Keeps the base MsgCanDispatch: never chosen.
struct BaseOnly : Dispatcher {};

class DispatcherQueueTest : public ::testing::Test {
protected:
    void SetUp() override { q_->Clear(); }
    void TearDown() override { q_->Clear(); }
    DispatcherQueue* q_ = DispatcherQueue::GetDispatcherQueue();
};

TEST_F(DispatcherQueueTest, FirstAddedThatTakesTheTypeIsChosen) {
    EXPECT_EQ(DispatcherQueue::GetDispatcherQueue(), q_) << "one registry per process";
    for (int type : {0, 5, 6, 36, 255}) EXPECT_EQ(q_->GetDispatcher(type), nullptr) << "empty registry";

    std::vector<int> destroyed;
    q_->AddDispatch(new BaseOnly());
    auto* first = new Typed({5, 6}, 1, &destroyed);
    auto* second = new Typed({6, 7}, 2, &destroyed);
    q_->AddDispatch(first);
    q_->AddDispatch(second);
    EXPECT_EQ(q_->GetDispatcher(5), first);
    EXPECT_EQ(q_->GetDispatcher(6), first) << "the one added first wins";
    EXPECT_EQ(q_->GetDispatcher(7), second);
    EXPECT_EQ(q_->GetDispatcher(8), nullptr) << "the base dispatcher takes nothing";

    q_->Clear();
    EXPECT_EQ(destroyed, (std::vector<int>{1, 2})) << "deleted in order";
    EXPECT_EQ(q_->GetDispatcher(5), nullptr);
}

TEST_F(DispatcherQueueTest, ClearSkipsNullAndTwiceDoesNothing) {
    std::vector<int> destroyed;
    q_->AddDispatch(nullptr);
    q_->AddDispatch(new Typed({9}, 3, &destroyed));
    EXPECT_EQ(q_->GetDispatcher(9) != nullptr, true);
    q_->Clear();
    EXPECT_EQ(destroyed, (std::vector<int>{3}));
    q_->Clear();
    EXPECT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(q_->GetDispatcher(9), nullptr);
}

// Overriding only the client form leaves the base server form, which does
// nothing: the closure is never run.
TEST_F(DispatcherQueueTest, BaseServerFormAnswersNothing) {
    struct ClientOnly : Dispatcher {
        bool MsgCanDispatch(int type) override { return type == 6; }
        using Dispatcher::MsgDispatch;
        void MsgDispatch(Controller*, const iovec*, void* context) override { ++*static_cast<int*>(context); }
    };
    struct CountingClosure : Closure {
        void Run() override { ++runs; }
        int runs = 0;
    };
    q_->AddDispatch(new ClientOnly());
    Dispatcher* d = q_->GetDispatcher(6);
    ASSERT_NE(d, nullptr);
    Controller cntl;
    iovec header{}, reply{};
    CountingClosure done;
    d->MsgDispatch(&cntl, &header, &reply, &done);
    EXPECT_EQ(done.runs, 0);
    int replies = 0;
    d->MsgDispatch(&cntl, &header, &replies);
    EXPECT_EQ(replies, 1);
}

}  // namespace
}  // namespace moruk::tevo::network
