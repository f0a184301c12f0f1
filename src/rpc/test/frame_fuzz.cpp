// Feeds arbitrary bytes to the frame parser the way a connection does: cut
// frames, parse their meta, check the attachment bounds, and cut the answer
// a stream frame may carry. Built as a libFuzzer
// program with clang (fuzz/), and driven by a seeded mutation test otherwise.
#include <cstddef>
#include <cstdint>

#include "brpc/details/frame.h"
#include "brpc/policy/baidu_rpc_meta.pb.h"
#include "brpc/streaming_rpc_meta.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brpc::details;
    butil::IOBuf input;
    // Split in two so frames also straddle block boundaries.
    input.append(data, size / 2);
    input.append(data + size / 2, size - size / 2);
    for (;;) {
        Frame f;
        ParseStatus st = CutFrame(&input, &f, 1 << 20);
        if (st != ParseStatus::kOk) break;
        if (f.kind == FrameKind::kRpc) {
            brpc::policy::RpcMeta meta;
            if (!ParsePbFromIOBuf(&meta, f.meta)) break;
            int64_t att = meta.attachment_size();
            if (att >= 0 && static_cast<uint64_t>(att) <= f.body.size()) {
                butil::IOBuf payload;
                f.body.cutn(&payload, f.body.size() - static_cast<size_t>(att));
                (void)payload.to_string();
            }
        } else {
            brpc::StreamFrameMeta meta;
            if (!ParsePbFromIOBuf(&meta, f.meta)) break;
            // A caller's stream takes its first DATA message as a whole
            // PRPC answer.
            Frame inner;
            if (CutFrame(&f.body, &inner, 1 << 20) == ParseStatus::kOk &&
                inner.kind == FrameKind::kRpc) {
                brpc::policy::RpcMeta rm;
                (void)ParsePbFromIOBuf(&rm, inner.meta);
            }
            (void)f.body.to_string();
        }
    }
    return 0;
}
