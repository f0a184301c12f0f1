// Shared checks for the generated code of the wire schemas: exact bytes on
// the wire, a compact rendering of descriptors to compare against the
// schema's tables, and test doubles for generic services (controller,
// closure, channel) that need no RPC library.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace moruk::tevo::test {

namespace pb = google::protobuf;

inline std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

// The bytes a hex text such as "0A 01 FF" spells (white space ignored).
inline std::string Unhex(const std::string& hex) {
    std::string out;
    int nibbles = 0;
    int value = 0;
    for (char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
        value = value * 16 + digit;
        if (++nibbles == 2) {
            out += static_cast<char>(value);
            nibbles = 0;
            value = 0;
        }
    }
    EXPECT_EQ(nibbles, 0) << "odd hex string: " << hex;
    return out;
}

inline std::string Hex(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02x ", c);
        out += buf;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

inline std::string Serialize(const pb::Message& m, bool deterministic = false) {
    std::string out;
    {
        pb::io::StringOutputStream stream(&out);
        pb::io::CodedOutputStream coded(&stream);
        coded.SetSerializationDeterministic(deterministic);
        m.SerializePartialToCodedStream(&coded);
    }
    return out;
}

// Parses `wire` into a fresh message of `prototype`'s type, or null when the
// parse fails.
inline std::unique_ptr<pb::Message> Parse(const pb::Message& prototype, const std::string& wire) {
    std::unique_ptr<pb::Message> m(prototype.New());
    if (!m->ParseFromString(wire)) return nullptr;
    return m;
}

// `m` encodes to exactly `wire`, and `wire` decodes to a message equal to
// `m` that encodes to `wire` again.
inline void ExpectWire(const pb::Message& m, const std::string& wire) {
    SCOPED_TRACE(m.GetTypeName());
    EXPECT_EQ(Hex(Serialize(m)), Hex(wire));
    auto parsed = Parse(m, wire);
    ASSERT_NE(parsed, nullptr) << "does not parse: " << Hex(wire);
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*parsed, m)) << parsed->DebugString();
    EXPECT_EQ(Hex(Serialize(*parsed)), Hex(wire));
}

// `wire` decodes and encodes back unchanged; returns the decoded message.
inline std::unique_ptr<pb::Message> ExpectRoundTrip(const pb::Message& prototype,
                                                    const std::string& wire) {
    auto parsed = Parse(prototype, wire);
    EXPECT_NE(parsed, nullptr) << prototype.GetTypeName() << " does not parse: " << Hex(wire);
    if (parsed) {
        EXPECT_EQ(Hex(Serialize(*parsed)), Hex(wire)) << prototype.GetTypeName();
    }
    return parsed;
}

// One line per message: "name=number [repeated |oneof:o ]type, ...".
inline std::string Signature(const pb::Descriptor* d) {
    std::string out;
    for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* f = d->field(i);
        if (i) out += ", ";
        out += f->name() + "=" + std::to_string(f->number()) + " ";
        if (f->is_map()) {
            out += "map<" + std::string(f->message_type()->map_key()->type_name()) + ", " +
                   f->message_type()->map_value()->type_name() + ">";
            continue;
        }
        if (f->is_repeated()) out += "repeated ";
        if (f->real_containing_oneof()) out += "oneof:" + f->real_containing_oneof()->name() + " ";
        if (f->message_type())
            out += f->message_type()->full_name();
        else if (f->enum_type())
            out += f->enum_type()->full_name();
        else
            out += f->type_name();
    }
    return out;
}

// "Name(Req) returns (stream Resp); ..." with the stream flags of the descriptor.
inline std::string Signature(const pb::ServiceDescriptor* d) {
    std::string out;
    for (int i = 0; i < d->method_count(); ++i) {
        const pb::MethodDescriptor* m = d->method(i);
        if (i) out += "; ";
        out += m->name() + "(" + (m->client_streaming() ? "stream " : "") +
               m->input_type()->name() + ") returns (" + (m->server_streaming() ? "stream " : "") +
               m->output_type()->name() + ")";
    }
    return out;
}

inline std::string Signature(const pb::EnumDescriptor* d) {
    std::string out;
    for (int i = 0; i < d->value_count(); ++i) {
        if (i) out += ", ";
        out += d->value(i)->name() + "=" + std::to_string(d->value(i)->number());
    }
    return out;
}

// Renders the message, service or enum of that full name from the generated
// pool, or "(missing)".
inline std::string Signature(const std::string& full_name) {
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    if (auto* d = pool->FindMessageTypeByName(full_name)) return Signature(d);
    if (auto* d = pool->FindServiceByName(full_name)) return Signature(d);
    if (auto* d = pool->FindEnumTypeByName(full_name)) return Signature(d);
    return "(missing)";
}

struct SchemaRow {
    const char* full_name;
    const char* signature;
};

inline void ExpectSchema(const std::vector<SchemaRow>& rows) {
    for (const auto& row : rows)
        EXPECT_EQ(Signature(row.full_name), row.signature) << row.full_name;
}

// What a schema file declares at its top level, in declaration order.
struct FileHeader {
    std::string name;
    std::string package;
    std::vector<std::string> imports;
    bool generic_services;
    std::vector<std::string> messages;
    std::vector<std::string> enums;
    std::vector<std::string> services;
};

inline void ExpectFileHeader(const pb::FileDescriptor* file, const FileHeader& want) {
    SCOPED_TRACE(want.name);
    auto names = [](int n, auto at) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back(at(i));
        return out;
    };
    EXPECT_EQ(file->name(), want.name);
    EXPECT_EQ(file->package(), want.package);
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(names(file->dependency_count(), [&](int i) { return file->dependency(i)->name(); }),
              want.imports);
    // cc_generic_services is the only file option any schema sets.
    pb::FileOptions options;
    if (want.generic_services) options.set_cc_generic_services(true);
    EXPECT_EQ(file->options().SerializeAsString(), options.SerializeAsString());
    EXPECT_EQ(
        names(file->message_type_count(), [&](int i) { return file->message_type(i)->name(); }),
        want.messages);
    EXPECT_EQ(names(file->enum_type_count(), [&](int i) { return file->enum_type(i)->name(); }),
              want.enums);
    EXPECT_EQ(names(file->service_count(), [&](int i) { return file->service(i)->name(); }),
              want.services);
}

// Proto3 without presence: a message with nothing set writes no bytes, and no
// bytes read back as such a message, for every message of the file.
inline void ExpectEmptyMessagesWriteNothing(const pb::FileDescriptor* file) {
    for (int i = 0; i < file->message_type_count(); ++i) {
        const pb::Message* prototype =
            pb::MessageFactory::generated_factory()->GetPrototype(file->message_type(i));
        ASSERT_NE(prototype, nullptr);
        SCOPED_TRACE(prototype->GetTypeName());
        EXPECT_EQ(Serialize(*prototype), "");
        auto parsed = Parse(*prototype, "");
        ASSERT_NE(parsed, nullptr);
        EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*parsed, *prototype));
    }
}

class CountingClosure : public pb::Closure {
public:
    void Run() override { ++runs; }
    int runs = 0;
};

// Records failures the way a server-side controller would receive them.
class RecordingController : public pb::RpcController {
public:
    void Reset() override {
        failures = 0;
        reason.clear();
    }
    bool Failed() const override { return failures > 0; }
    std::string ErrorText() const override { return reason; }
    void StartCancel() override {}
    void SetFailed(const std::string& text) override {
        ++failures;
        reason = text;
    }
    bool IsCanceled() const override { return false; }
    void NotifyOnCancel(pb::Closure*) override {}

    int failures = 0;
    std::string reason;
};

// Records what a stub hands over and finishes every call at once.
class RecordingChannel : public pb::RpcChannel {
public:
    void CallMethod(const pb::MethodDescriptor* method, pb::RpcController*,
                    const pb::Message* request, pb::Message* response, pb::Closure* done) override {
        ++calls;
        last_method = method;
        last_request = request;
        last_response = response;
        if (done) done->Run();
    }
    int calls = 0;
    const pb::MethodDescriptor* last_method = nullptr;
    const pb::Message* last_request = nullptr;
    const pb::Message* last_response = nullptr;
};

// A server that overrides nothing: every method answers with the generated
// base's failure.
template <class Service>
class BareService : public Service {};

// Every method of a subclass that overrides nothing fails the controller
// with "Method <name>() not implemented.", leaves the response empty and
// runs done exactly once; the prototypes are the method's own types.
template <class Service>
void ExpectGeneratedBaseAnswers() {
    BareService<Service> service;
    const pb::ServiceDescriptor* d = Service::descriptor();
    ASSERT_EQ(service.GetDescriptor(), d);
    for (int i = 0; i < d->method_count(); ++i) {
        const pb::MethodDescriptor* m = d->method(i);
        SCOPED_TRACE(m->full_name());
        EXPECT_EQ(service.GetRequestPrototype(m).GetDescriptor(), m->input_type());
        EXPECT_EQ(service.GetResponsePrototype(m).GetDescriptor(), m->output_type());
        std::unique_ptr<pb::Message> request(service.GetRequestPrototype(m).New());
        std::unique_ptr<pb::Message> response(service.GetResponsePrototype(m).New());
        RecordingController controller;
        CountingClosure done;
        service.CallMethod(m, &controller, request.get(), response.get(), &done);
        EXPECT_EQ(controller.failures, 1);
        EXPECT_EQ(controller.reason, "Method " + m->name() + "() not implemented.");
        EXPECT_EQ(done.runs, 1);
        EXPECT_EQ(response->ByteSizeLong(), 0u);
    }
}

// The stub hands each call to the channel once, with the method's own
// descriptor and the caller's request and response, streaming or not.
template <class Service>
void ExpectStubPassesCallsThrough() {
    RecordingChannel channel;
    typename Service::Stub stub(&channel);
    const pb::ServiceDescriptor* d = Service::descriptor();
    for (int i = 0; i < d->method_count(); ++i) {
        const pb::MethodDescriptor* m = d->method(i);
        SCOPED_TRACE(m->full_name());
        std::unique_ptr<pb::Message> request(stub.GetRequestPrototype(m).New());
        std::unique_ptr<pb::Message> response(stub.GetResponsePrototype(m).New());
        RecordingController controller;
        CountingClosure done;
        const int before = channel.calls;
        stub.CallMethod(m, &controller, request.get(), response.get(), &done);
        EXPECT_EQ(channel.calls - before, 1);
        EXPECT_EQ(channel.last_method, m);
        EXPECT_EQ(channel.last_request, request.get());
        EXPECT_EQ(channel.last_response, response.get());
        EXPECT_EQ(done.runs, 1);
        EXPECT_EQ(controller.failures, 0);
    }
}

}  // namespace moruk::tevo::test
