/*
 * Turns a program's arguments into one command for another process and waits for its answer. The
 * words are parsed first, then the sender opens its own reply queue, sends the command in segments
 * to the target's queue, and reads the reply queue until an answer with the same number is
 * complete. One sender handles one command at a time: the number and the reply queue are used
 * without a lock.
 */
#include "common/cli/localcli_sender.h"

#include <unistd.h>

#include <atomic>
#include <iostream>
#include <optional>

#include "cli.pb.h"
#include "common/cli/localcli_common.h"
#include "common/console/console_command.h"
#include "tevo_log.h"
#include "tevoconsole.pb.h"

namespace moruk::tevo::common::cli {

namespace {

// Shared by all senders of the process, so two with the same name still get different queues and
// ids.
std::atomic<uint64_t> sender_count{0};

std::string Usage(const char* program, int32_t argc) {
    return std::string("usage:\n  ") + program + (argc == 2 ? " kvclient" : " [module]") +
           " [set/log/perf/stat] [--arg0=value]";
}

}  // namespace

struct LocalCliSender::Impl {
    std::string own_name;
    std::string reply_queue;
    // Raised before use, so the first command has number 1; SegmentSend sends nothing for 0.
    int64_t last_sn = 0;
    // Tells this sender's segments apart from other senders' in the target's queue.
    uint64_t sender_id = 0;
    // Limits each single wait for room or for a message, not the command as a whole.
    std::chrono::milliseconds wait{std::chrono::seconds(20)};
};

LocalCliSender::LocalCliSender(const std::string& name) : impl_(std::make_unique<Impl>()) {
    const uint64_t number = sender_count.fetch_add(1) + 1;
    // The first sender "tool" in process 4711 becomes "tool.1(4711)".
    impl_->own_name =
        name + "." + std::to_string(number) + "(" + std::to_string(::getpid()) + ")";
    // Widened before the shift, so the process id lands in the upper half. Process 101 with sender
    // 1 gives 101 * 2^32 + 1.
    impl_->sender_id = static_cast<uint64_t>(::getpid()) << 32 | (number & 0xFFFFFFFFu);
    impl_->reply_queue = LocalCliName(impl_->own_name);
    // Process ids are reused, so a queue of the same name may remain from a process that ended
    // without its destructor.
    RemoveQueue(impl_->reply_queue);
}

LocalCliSender::~LocalCliSender() { RemoveQueue(impl_->reply_queue); }

void LocalCliSender::SetWait(std::chrono::milliseconds wait) { impl_->wait = wait; }

const std::string& LocalCliSender::OwnName() const { return impl_->own_name; }

int64_t LocalCliSender::LastNumber() const { return impl_->last_sn; }

// Returns the answer's code or one of the sender's own. The output is written for usage errors and
// for answers; when the target is unreachable or the wait runs out it keeps what the caller had in
// it.
int32_t LocalCliSender::ExecuteCommand(int32_t argc, const char* const* argv, std::string* output) {
    std::string ignored;
    if (output == nullptr) output = &ignored;
    bool words_present = argc >= 1 && argv != nullptr;
    for (int32_t i = 0; words_present && i < argc; ++i) words_present = argv[i] != nullptr;
    if (!words_present) {
        *output = Usage("", argc);
        return kCodeUsage;
    }
    // Program, target and at least one word are needed.
    if (argc < 3) {
        *output = Usage(argv[0], argc);
        return kCodeUsage;
    }

    ::console::CommandRequest request;
    for (int32_t i = 2; i < argc; ++i) request.add_command(argv[i]);
    std::string text;
    console::OptionMap options;
    bool help = false;
    if (!console::ParsingCommandRequest(&request, &text, &options, &help)) {
        *output = "Invalid parameter format.";
        return kCodeUsage;
    }
    ::cli::Command command;
    command.set_cli_name(impl_->own_name);
    command.set_cmd(text);
    command.mutable_args()->insert(options.begin(), options.end());

    if (!IsSenderName(impl_->own_name)) {
        // The receiver would refuse to answer it; say so now rather than after the wait.
        TEVO_LOG(common_logger, error, "sender name " << impl_->own_name << " is not usable");
        return kCodeUnreachable;
    }
    // Opened before anything is sent, so that even an immediate answer finds its queue.
    std::unique_ptr<Queue> reply_queue;
    try {
        reply_queue = OpenOwnQueue(impl_->reply_queue);
    } catch (const std::exception& e) {
        // The caller may be a server thread: a queue failure is a result, not an exception.
        TEVO_LOG(common_logger, error,
                 "reply queue " << impl_->reply_queue << " unusable: " << e.what());
        return kCodeUnreachable;
    }

    const std::string bytes = command.SerializeAsString();
    int64_t sn = 0;
    try {
        // Checked before the target is opened, so an oversized command sends no segment and uses
        // no number.
        if (bytes.size() > kMaxJoinedBytes) throw std::length_error("command too long");
        auto target = OpenPeerQueue(LocalCliName(argv[1]));
        // Taken once the target is open; a missing target leaves LastNumber unchanged.
        sn = ++impl_->last_sn;
        SegmentSend(sn, bytes.data(), static_cast<int32_t>(bytes.size()), kSegmentBytes,
                    [&](const char* data, int32_t size) {
                        PutMessage(*target, data, static_cast<std::size_t>(size), impl_->wait);
                    },
                    impl_->sender_id);
    } catch (const std::exception& e) {
        std::cerr << "Send command to node '" << argv[1] << "' error: " << e.what() << std::endl;
        return kCodeUnreachable;
    }

    // Only the answer to this command counts: a late answer to an earlier one is dropped.
    std::optional<::cli::Result> answer;
    SegmentReceiveCache<::cli::Result> cache([&](int64_t answered, ::cli::Result&& result) {
        if (answered == sn) answer = std::move(result);
    });
    char buffer[kQueueMessageBytes];
    try {
        while (!answer) {
            std::size_t size = 0;
            // Each message that arrives starts the wait anew, including late answers that are then
            // dropped.
            if (!TakeMessage(*reply_queue, buffer, &size, impl_->wait)) return kCodeTimeout;
            ::cli::Segment segment;
            if (segment.ParseFromArray(buffer, static_cast<int>(size))) cache.AddSegment(segment);
        }
    } catch (const std::exception& e) {
        TEVO_LOG(common_logger, error,
                 "receive on " << impl_->reply_queue << " failed: " << e.what());
        return kCodeUnreachable;
    }

    // The receiver sends only the part after the target's name. An answer "E" becomes "usage:", a
    // new line and "  prog server E".
    if (answer->code() == kCodeUsage) {
        *output = std::string("usage:\n  ") + argv[0] + " " + argv[1] + " " + answer->msg();
    } else {
        *output = answer->msg();
    }
    return answer->code();
}

}  // namespace moruk::tevo::common::cli
