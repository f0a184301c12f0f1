// The network layer's only way into the transport library: three process-wide
// instances whose operations forward one to one to the transport's entry
// points. A substitute installed with SetMockPtr stands in for the transport
// as a whole (the layer's tests use one).
//
// The instance pointers are plain variables: Init and Clear run only inside
// the layer's start-up and shutdown (under its mutex), and between the two the
// pointers stay fixed, so every thread reads them without a lock.
#pragma once

#include <cstdint>

#include "network/transport/spine/internal.h"
#include "network/transport/spine/transport.h"

namespace moruk::tevo::network {

class TransportInterface {
public:
    virtual ~TransportInterface() = default;

    virtual int StartServer(EntityAddrT* addr, int server_worker_num, qk_conn_cb_t cb, void* user) = 0;
    virtual int StopServer(EntityAddrT* addr) = 0;
    virtual uint64_t OpenConnection(EntityAddrT* peer, ConnOptions* opts, qk_status_cb_t cb, void* user) = 0;
    virtual int CloseConnection(uint64_t conn) = 0;
    virtual int ResetConnection(uint64_t conn) = 0;
    virtual int RegisterConnStatusCallback(uint64_t conn, qk_status_cb_t cb, void* user) = 0;
    virtual int RegisterSendCallback(uint64_t conn, qk_send_cb_t cb) = 0;
    virtual int SendMessage(uint64_t conn, uint16_t worker, BufVectorT* msgs, int count, Mode* mode, void* send_ctx,
                            int* posted) = 0;
    virtual int RegisterReceiveCallback(uint64_t conn, uint16_t worker, qk_recv_cb_t cb) = 0;
    virtual int RegisterConnectionRxContext(uint64_t conn, uint16_t worker, void* rx_ctx) = 0;
    // The transport takes service type and priority as u8: only their low
    // eight bits reach it.
    virtual int PollCompletion(uint16_t worker, int service_type, int priority, int budget) = 0;
    virtual int RegisterMem(void* addr, uint64_t length, int flags) = 0;
    virtual int UnRegisterMem(int mr_id) = 0;
    virtual int RegisterMems(void* addr, uint64_t size) = 0;
    virtual int UnRegisterMems(int group) = 0;
    virtual int ReturnMem(BufVectorT* msg) = 0;
    virtual int GetConnInfo(uint64_t conn, ConnInfo* out) = 0;
    virtual int GetTransInfo(TransInfo* out) = 0;
    virtual int QkDumpStat(char* buffer, int size) = 0;
    virtual int QkDumpWorkerStat(char* buffer, int size) = 0;
    virtual int QkInit(InitOptions* opts, uint32_t mask) = 0;
    virtual void QkExit() = 0;
    virtual int QkWorkerInit(uint16_t worker, WorkerInitOptions* opts) = 0;
    virtual int QkWorkerExit(uint16_t worker) = 0;
    virtual int QkSet(SetOptions* opts, uint32_t mask) = 0;

    // Creates the forwarding instance unless one (or a substitute) is set.
    static void Init();
    // Destroys whatever instance is set, a substitute too.
    static void Clear();
    static TransportInterface* Get() { return transport_ptr; }
    // Installs p without destroying the previous instance; p may be null.
    static void SetMockPtr(TransportInterface* p) { transport_ptr = p; }

    static TransportInterface* transport_ptr;
};

class BufInterface {
public:
    virtual ~BufInterface() = default;

    virtual qk_buf_t* GetBuf(int domain, uint32_t length, uint64_t tag) = 0;
    virtual void PutBuf(qk_buf_t* buf) = 0;
    virtual int DumpBuf(qk_buf_stats_t* stats) = 0;
    virtual int AllocDomainId() = 0;
    virtual void FreeDomainId(int domain) = 0;

    static void Init();
    static void Clear();
    static BufInterface* Get() { return buf_ptr; }
    static void SetMockPtr(BufInterface* p) { buf_ptr = p; }

    static BufInterface* buf_ptr;
};

class LoggerInterface {
public:
    virtual ~LoggerInterface() = default;

    virtual void EnableNetLog(bool on) = 0;
    virtual void SetNetLogLevels(int level) = 0;
    virtual void SetNetLogHandler(qk_log_sink_t sink) = 0;

    static void Init();
    static void Clear();
    static LoggerInterface* Get() { return logger_ptr; }
    static void SetMockPtr(LoggerInterface* p) { logger_ptr = p; }

    static LoggerInterface* logger_ptr;
};

// The production implementations: no state, no lock, no allocation.
class TransportImpl : public TransportInterface {
public:
    int StartServer(EntityAddrT* addr, int server_worker_num, qk_conn_cb_t cb, void* user) override;
    int StopServer(EntityAddrT* addr) override;
    uint64_t OpenConnection(EntityAddrT* peer, ConnOptions* opts, qk_status_cb_t cb, void* user) override;
    int CloseConnection(uint64_t conn) override;
    int ResetConnection(uint64_t conn) override;
    int RegisterConnStatusCallback(uint64_t conn, qk_status_cb_t cb, void* user) override;
    int RegisterSendCallback(uint64_t conn, qk_send_cb_t cb) override;
    int SendMessage(uint64_t conn, uint16_t worker, BufVectorT* msgs, int count, Mode* mode, void* send_ctx,
                    int* posted) override;
    int RegisterReceiveCallback(uint64_t conn, uint16_t worker, qk_recv_cb_t cb) override;
    int RegisterConnectionRxContext(uint64_t conn, uint16_t worker, void* rx_ctx) override;
    int PollCompletion(uint16_t worker, int service_type, int priority, int budget) override;
    int RegisterMem(void* addr, uint64_t length, int flags) override;
    int UnRegisterMem(int mr_id) override;
    int RegisterMems(void* addr, uint64_t size) override;
    int UnRegisterMems(int group) override;
    int ReturnMem(BufVectorT* msg) override;
    int GetConnInfo(uint64_t conn, ConnInfo* out) override;
    int GetTransInfo(TransInfo* out) override;
    int QkDumpStat(char* buffer, int size) override;
    int QkDumpWorkerStat(char* buffer, int size) override;
    int QkInit(InitOptions* opts, uint32_t mask) override;
    void QkExit() override;
    int QkWorkerInit(uint16_t worker, WorkerInitOptions* opts) override;
    int QkWorkerExit(uint16_t worker) override;
    int QkSet(SetOptions* opts, uint32_t mask) override;
};

class BufImpl : public BufInterface {
public:
    qk_buf_t* GetBuf(int domain, uint32_t length, uint64_t tag) override;
    void PutBuf(qk_buf_t* buf) override;
    int DumpBuf(qk_buf_stats_t* stats) override;
    int AllocDomainId() override;
    void FreeDomainId(int domain) override;
};

class LoggerImpl : public LoggerInterface {
public:
    void EnableNetLog(bool on) override;
    void SetNetLogLevels(int level) override;
    void SetNetLogHandler(qk_log_sink_t sink) override;
};

}  // namespace moruk::tevo::network
