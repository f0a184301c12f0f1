/*
 * Manages the three process-wide instances and passes their calls on to the transport's global
 * functions. A caller takes an instance from Get and calls a virtual method, which hands the
 * arguments over and returns the result. Beyond that, the methods only convert a few argument
 * types and return 0 where they ignore the call's outcome. Init or SetMockPtr has to come first,
 * since the pointers start out null.
 */
#include "network/common/transport_interface.h"

namespace moruk::tevo::network {

TransportInterface* TransportInterface::transport_ptr = nullptr;
BufInterface* BufInterface::buf_ptr = nullptr;
LoggerInterface* LoggerInterface::logger_ptr = nullptr;

void TransportInterface::Init() {
    // An instance already set is kept, so a substitute installed before Init survives it and a
    // second Init allocates nothing.
    if (transport_ptr == nullptr) transport_ptr = new TransportImpl();
}
void TransportInterface::Clear() {
    // Deleting null does nothing, so Clear may run twice in a row. A substitute still set here
    // must have been created with new.
    delete transport_ptr;
    // Back to null, so that Get no longer returns the destroyed object and a later Init creates a
    // new one.
    transport_ptr = nullptr;
}
void BufInterface::Init() {
    if (buf_ptr == nullptr) buf_ptr = new BufImpl();
}
void BufInterface::Clear() {
    delete buf_ptr;
    buf_ptr = nullptr;
}
void LoggerInterface::Init() {
    if (logger_ptr == nullptr) logger_ptr = new LoggerImpl();
}
void LoggerInterface::Clear() {
    delete logger_ptr;
    logger_ptr = nullptr;
}

int TransportImpl::StartServer(EntityAddrT* addr, int server_worker_num, qk_conn_cb_t cb, void* user) {
    // The leading :: matters wherever method and global function share a name: without it the
    // method would call itself without end.
    return ::StartServer(addr, server_worker_num, cb, user);
}
int TransportImpl::StopServer(EntityAddrT* addr) { return ::StopServer(addr); }
uint64_t TransportImpl::OpenConnection(EntityAddrT* peer, ConnOptions* opts, qk_status_cb_t cb, void* user) {
    return ::OpenConnection(peer, opts, cb, user);
}
int TransportImpl::CloseConnection(uint64_t conn) { return ::CloseConnection(conn); }
int TransportImpl::ResetConnection(uint64_t conn) { return ::ResetConnection(conn); }
int TransportImpl::RegisterConnStatusCallback(uint64_t conn, qk_status_cb_t cb, void* user) {
    return ::RegisterConnStatusCallback(conn, cb, user);
}
int TransportImpl::RegisterSendCallback(uint64_t conn, qk_send_cb_t cb) { return ::RegisterSendCallback(conn, cb); }
int TransportImpl::SendMessage(uint64_t conn, uint16_t worker, BufVectorT* msgs, int count, Mode* mode,
                               void* send_ctx, int* posted) {
    return ::SendMessage(conn, worker, msgs, count, mode, send_ctx, posted);
}
int TransportImpl::RegisterReceiveCallback(uint64_t conn, uint16_t worker, qk_recv_cb_t cb) {
    return ::RegisterReceiveCallback(conn, worker, cb);
}
int TransportImpl::RegisterConnectionRxContext(uint64_t conn, uint16_t worker, void* rx_ctx) {
    return ::RegisterConnectionRxContext(conn, worker, rx_ctx);
}
int TransportImpl::PollCompletion(uint16_t worker, int service_type, int priority, int budget) {
    // 257 arrives as 1 and -1 as 255, so callers must keep both values within 0 to 255.
    return ::PollCompletion(worker, static_cast<uint8_t>(service_type), static_cast<uint8_t>(priority), budget);
}
int TransportImpl::RegisterMem(void* addr, uint64_t length, int flags) { return ::RegisterMem(addr, length, flags); }
int TransportImpl::UnRegisterMem(int mr_id) {
    ::UnRegisterMem(mr_id);
    // The 0 is returned whatever the id was, so it does not confirm that a registration existed.
    return 0;
}
int TransportImpl::RegisterMems(void* addr, uint64_t size) { return ::RegisterMems(addr, size); }
int TransportImpl::UnRegisterMems(int group) {
    ::UnRegisterMems(group);
    return 0;
}
int TransportImpl::ReturnMem(BufVectorT* msg) {
    ::ReturnMem(msg);
    return 0;
}
int TransportImpl::GetConnInfo(uint64_t conn, ConnInfo* out) { return ::GetConnInfo(conn, out); }
// GetMaxSge depends on this result: a non-zero value makes it give 0 and ask again on the next
// call.
int TransportImpl::GetTransInfo(TransInfo* out) { return ::GetTransInfo(out); }
int TransportImpl::QkDumpStat(char* buffer, int size) { return ::QkDumpStat(buffer, size); }
int TransportImpl::QkDumpWorkerStat(char* buffer, int size) { return ::QkDumpWorkerStat(buffer, size); }
int TransportImpl::QkInit(InitOptions* opts, uint32_t mask) { return ::QkInit(opts, mask); }
void TransportImpl::QkExit() { ::QkExit(); }
int TransportImpl::QkWorkerInit(uint16_t worker, WorkerInitOptions* opts) { return ::QkWorkerInit(worker, opts); }
int TransportImpl::QkWorkerExit(uint16_t worker) { return ::QkWorkerExit(worker); }
int TransportImpl::QkSet(SetOptions* opts, uint32_t mask) { return ::QkSet(opts, mask); }

qk_buf_t* BufImpl::GetBuf(int domain, uint32_t length, uint64_t tag) {
    // The domain goes over as unsigned, so -1 would arrive as 4294967295.
    return ::qk_buf_get(static_cast<uint32_t>(domain), length, tag);
}
void BufImpl::PutBuf(qk_buf_t* buf) { ::qk_buf_put(buf); }
int BufImpl::DumpBuf(qk_buf_stats_t* stats) { return ::qk_buf_stats_dump(stats); }
int BufImpl::AllocDomainId() { return ::qk_domain_id_alloc(); }
void BufImpl::FreeDomainId(int domain) { ::qk_domain_id_free(domain); }

// The switch is handed over as a number, 1 for on and 0 for off.
void LoggerImpl::EnableNetLog(bool on) { ::EnableNetLog(on ? 1 : 0); }
void LoggerImpl::SetNetLogLevels(int level) { ::SetNetLogLevels(level); }
void LoggerImpl::SetNetLogHandler(qk_log_sink_t sink) { ::SetNetLogHandler(sink); }

}  // namespace moruk::tevo::network
