// Round trips to a receiver in another process, with the server's "log"
// handler over fake logging switches.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cli.pb.h"
#include "common/cli/localcli_receiver.h"
#include "common/cli/localcli_sender.h"
#include "common/cli/localcli_test_util.h"
#include "common/console/console_command.h"

namespace moruk::tevo::common::cli {
namespace {

using namespace std::chrono_literals;

// The logging core as the child process's "log" command sees it.
struct FakeLog {
    // The switches are plain lambdas without captures, so the state they act on has to be static.
    // After the fork the child changes its own copy; the parent sees the effect through answers
    // alone.
    static inline bool on = true;
    static inline int level = 2;
    static constexpr console::LogSwitches kSwitches{
        [](bool v) { on = v; },
        [] { return on; },
        [](int v) { level = v; },
        [] { return level; },
    };
};

// The child: serves until the parent closes `stop_fd`.
int ServeUntilClosed(const std::string& name, int ready_fd, int stop_fd) {
    // Set before the receiver exists, so the switches are in place when the first "log" command
    // reaches its thread.
    console::SetLogSwitches(&FakeLog::kSwitches);
    {
        // The block ends the receiver's life before the function returns: its destructor joins the
        // thread and removes the queue, and the exit status 0 is reached after that.
        LocalCliReceiver receiver(name);
        receiver.SetHandler("log", [](::cli::Command&& command, std::string* reply) {
            console::OptionMap options(command.args().begin(), command.args().end());
            return console::ExecuteLogCommand(&options, reply);
        });
        // Without "v" the answer is an empty text, since at() would throw and turn the answer into
        // a usage error.
        receiver.SetHandler("echo", [](::cli::Command&& command, std::string* reply) {
            *reply = command.args().count("v") ? command.args().at("v") : "";
            return 0;
        });
        // Exercises the catch in HandleCommand, which turns the exception's text into the reply
        // and 22 into the code.
        receiver.SetHandler("boom", [](::cli::Command&&, std::string*) -> int32_t {
            throw std::runtime_error("E");
        });
        // Sleeps longer than the 100 ms the timeout test grants, and far less than the 5 s it
        // grants afterwards.
        receiver.SetHandler("slow", [](::cli::Command&&, std::string* reply) {
            std::this_thread::sleep_for(300ms);
            *reply = "late";
            return 0;
        });
        char started = receiver.Start() ? 1 : 0;
        // The byte is written for a failed start too, so the parent reads a 0 instead of running
        // into end of file.
        if (::write(ready_fd, &started, 1) != 1 || !started) return 2;
        char byte;
        // read() gives 0 once all write ends of the pipe are closed. The child closed its own copy
        // right after the fork; with that copy open this loop would never end.
        while (::read(stop_fd, &byte, 1) > 0) {
        }
    }
    return 0;
}

// Runs ServeUntilClosed in a forked child and talks to it from the parent through a real sender.
// One pipe reports that the child is ready, the other tells it to finish.
class ForkedReceiver : public test::QueueTest {
protected:
    void SetUp() override {
        int ready[2], stop[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(stop), 0);
        // The sender_ member already exists here, so the child inherits a copy. Leaving through
        // _exit keeps that copy's destructor from removing the parent's reply queue, and keeps the
        // child out of the remaining tests.
        child_ = ::fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            ::_exit(ServeUntilClosed(target_, ready[1], stop[0]));
        }
        ::close(ready[1]);
        ::close(stop[0]);
        // Stored before the assertions below: TearDown runs even when SetUp fails, and needs the
        // descriptor to let the child end.
        stop_fd_ = stop[1];
        char started = 0;
        // Blocks until the child's Start has returned, so no test sends before the queue exists.
        // If the child dies first, read() returns 0, because the parent has closed its own write
        // end, and the assertion fails instead of hanging.
        ASSERT_EQ(::read(ready[0], &started, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(started, 1);
    }

    // The pipe has to be closed before waitpid, or parent and child would wait for each other.
    // Status 0 shows that the child left its loop and destroyed its receiver normally.
    void TearDown() override {
        if (stop_fd_ >= 0) ::close(stop_fd_);
        if (child_ > 0) {
            int status = 0;
            ASSERT_EQ(::waitpid(child_, &status, 0), child_);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        QueueTest::TearDown();
    }

    // Sends the words to the child and returns code and output. The output starts as "unset",
    // which tells an untouched string from an empty answer.
    std::pair<int32_t, std::string> Run(std::vector<std::string> words) {
        words.insert(words.begin(), {"prog", target_});
        // The pointers refer into `words`, which must not change from here until the command has
        // run.
        std::vector<const char*> argv;
        for (const auto& w : words) argv.push_back(w.c_str());
        std::string output = "unset";
        int32_t code =
            sender_.ExecuteCommand(static_cast<int32_t>(argv.size()), argv.data(), &output);
        return {code, output};
    }
    // Mirrors the text the sender builds around an answer with code 22.
    std::string Usage(const std::string& text) { return "usage:\n  prog " + target_ + " " + text; }

    const std::string target_ = Name("server");
    pid_t child_ = -1;
    int stop_fd_ = -1;
    LocalCliSender sender_{Name("tool")};
};

TEST_F(ForkedReceiver, LogCommands) {
    const std::string usage = "log [--disable] [--enable] [--status] [--get_level] [--set_level]";
    // The rows run in order against one child and build on each other: "--status" reports what the
    // row before it set, and the second "--get_level" shows that the refused "warn" left the level
    // at warning.
    struct Case {
        std::vector<std::string> words;
        int32_t code;
        std::string output;
    } cases[] = {
        {{"log", "--disable"}, 0, "log disabled"},
        {{"log", "--status"}, 0, "disabled"},
        {{"log", "--enable"}, 0, "log enabled"},
        {{"log", "--status"}, 0, "enabled"},
        {{"log", "--set_level=warning"}, 0, "log level set to warning"},
        {{"log", "--get_level"}, 0, "warning"},
        {{"log", "--set_level=warn"},
         22,
         Usage("log [--set_level=trace/debug/info/warning/error/fatal]")},
        {{"log", "--get_level"}, 0, "warning"},
        {{"log"}, 22, Usage(usage)},
        {{"log", "--enable", "--disable"}, 22, Usage(usage)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        EXPECT_EQ(Run(c.words), std::make_pair(c.code, c.output));
    }
}

TEST_F(ForkedReceiver, UnknownWordsThrowingHandlersAndLongCommands) {
    auto [code, output] = Run({"perf"});
    EXPECT_EQ(code, 22);
    EXPECT_TRUE(output.starts_with(Usage("[")) && output.ends_with("]")) << output;
    // The receiver lists its words in the order of an unordered map, so each word is looked for on
    // its own instead of comparing the whole list.
    for (const char* word : {"log", "echo", "boom", "slow"}) {
        EXPECT_NE(output.find(word), std::string::npos) << word;
    }

    EXPECT_EQ(Run({"boom"}), std::make_pair(22, Usage("E")));

    const std::string long_value(900, 'v');  // command and answer both in several segments
    EXPECT_EQ(Run({"echo", "--v=" + long_value}), std::make_pair(0, long_value));
}

TEST_F(ForkedReceiver, MissingTargetAndNoAnswer) {
    testing::internal::CaptureStderr();
    std::vector<const char*> argv = {"prog", "nobody-runs-this", "log", "--status"};
    std::string output = "unset";
    // The target queue cannot be opened, so the command ends before it takes a number, and the
    // output stays as it was.
    EXPECT_EQ(sender_.ExecuteCommand(4, argv.data(), &output), -1);
    EXPECT_EQ(output, "unset");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Send command to node 'nobody-runs-this' error: "),
              std::string::npos);

    // 100 ms run out while the handler still sleeps its 300 ms, which gives the timeout code 110.
    sender_.SetWait(100ms);
    EXPECT_EQ(Run({"slow"}), std::make_pair(110, std::string("unset")));
    // The late answer to "slow" arrives while this command waits, and is not taken for its own.
    sender_.SetWait(5s);
    // "slow" was command 1 and this one is command 2, so the sender drops the answer numbered 1
    // and goes on waiting.
    EXPECT_EQ(Run({"echo", "--v=mine"}), std::make_pair(0, std::string("mine")));
}

TEST_F(ForkedReceiver, AnotherProcessOfTheNameRefusesAndLeavesTheQueueAlone) {
    {
        // The constructor already tries for the lock. The child holds it, so the queue must
        // survive both this constructor and the Start below.
        LocalCliReceiver second(target_);
        EXPECT_FALSE(second.Start());
        EXPECT_NE(second.Error().find("another live process"), std::string::npos) << second.Error();
        EXPECT_EQ(Run({"echo", "--v=still"}), std::make_pair(0, std::string("still")));
    }
    // The refused receiver's end removed nothing: commands still reach the child.
    EXPECT_EQ(Run({"echo", "--v=served"}), std::make_pair(0, std::string("served")));
}

// Needs a child that is killed, so it does not use the pipe shutdown of ForkedReceiver, whose
// TearDown expects exit status 0.
class KilledOwner : public test::QueueTest {};

TEST_F(KilledOwner, ADeadOwnersNameIsTakenOver) {
    const std::string name = Name("server");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Never ends on its own: it dies by the signal, leaving queue and lock file behind.
        LocalCliReceiver receiver(name);
        char started = receiver.Start() ? 1 : 0;
        if (::write(ready[1], &started, 1) != 1) ::_exit(2);
        // pause() returns after a handled signal, hence the loop. The receiver thread goes on
        // serving meanwhile.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char started = 0;
    ASSERT_EQ(::read(ready[0], &started, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(started, 1);

    // Built while the child still lives, so the lock is not obtained here and Start has to try
    // again.
    LocalCliReceiver mine(name);
    mine.SetHandler("echo", [](::cli::Command&& c, std::string* reply) {
        *reply = c.args().at("v");
        return 0;
    });
    EXPECT_FALSE(mine.Start());
    // SIGKILL cannot be caught, so no destructor runs in the child. Waiting for it makes sure the
    // process is gone before the next Start asks for its lock.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);

    // The same object that was refused above now gets the lock, removes the dead child's queue and
    // opens its own.
    ASSERT_TRUE(mine.Start()) << mine.Error();
    LocalCliSender sender(Name("tool"));
    std::vector<const char*> argv = {"prog", name.c_str(), "echo", "--v=mine"};
    std::string output;
    // The child is dead, so the answer can come from `mine` alone.
    EXPECT_EQ(sender.ExecuteCommand(4, argv.data(), &output), 0);
    EXPECT_EQ(output, "mine");
}

}  // namespace
}  // namespace moruk::tevo::common::cli
