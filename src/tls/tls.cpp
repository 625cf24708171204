#include "tls/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "base/signal.h"
#include "base/strings.h"
#include "base/task.h"
#include "net/context_guard.h"
#include "net/socket.h"

namespace brm::net {

namespace {

std::string OpenSSLReason(unsigned long e) {
  const char* r = ERR_reason_error_string(e);
  if (r != nullptr) return r;
  return fmt::format("error:{:08X}", e);
}

// Server-side ticket keys shared by every server connection of the process,
// so that a client may resume with any of them.
const unsigned char* ProcessTicketKeys() {
  static unsigned char keys[80];
  static std::once_flag once;
  std::call_once(once, [] { RAND_bytes(keys, sizeof keys); });
  return keys;
}

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string PoolDigest(const std::shared_ptr<CertPool>& pool) {
  std::string all;
  if (pool) {
    for (const auto& c : pool->Certs()) all += Sha256(CertificateDER(c));
  }
  return Sha256(all);
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

const Error kErrEarlyCloseWrite = Error::New("tls: CloseWrite called before handshake complete");

}  // namespace

// ---------------------------------------------------------------------------
// Client session cache

class ClientSessionCache {
 public:
  explicit ClientSessionCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  ~ClientSessionCache() {
    for (auto& e : lru_) SSL_SESSION_free(e.second);
  }

  // Takes ownership of sess.
  void Put(const std::string& key, SSL_SESSION* sess) {
    std::lock_guard lk(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      SSL_SESSION_free(it->second->second);
      lru_.erase(it->second);
      index_.erase(it);
    }
    lru_.emplace_front(key, sess);
    index_[key] = lru_.begin();
    while (lru_.size() > capacity_) {
      index_.erase(lru_.back().first);
      SSL_SESSION_free(lru_.back().second);
      lru_.pop_back();
    }
  }

  // A new reference, or nullptr.
  SSL_SESSION* Get(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    SSL_SESSION* s = it->second->second;
    if (SSL_SESSION_is_resumable(s) != 1) {
      SSL_SESSION_free(s);
      lru_.erase(it->second);
      index_.erase(it);
      return nullptr;
    }
    lru_.splice(lru_.begin(), lru_, it->second);
    SSL_SESSION_up_ref(s);
    return s;
  }

 private:
  using Entry = std::pair<std::string, SSL_SESSION*>;
  std::mutex mu_;
  size_t capacity_;
  std::list<Entry> lru_;
  std::map<std::string, std::list<Entry>::iterator> index_;
};

std::shared_ptr<ClientSessionCache> NewClientSessionCache(size_t capacity) {
  return std::make_shared<ClientSessionCache>(capacity);
}

// ---------------------------------------------------------------------------
// The connection

namespace {
constexpr size_t kRecordChunk = 256 * 1024;  // plaintext handed to SSL_write at a time
constexpr size_t kRecordPlain = 16 * 1024;   // plaintext of a full record
// Writes of at least this much go out from a network thread while the
// caller encrypts what follows; smaller ones are sent by the caller.
constexpr size_t kQueuedWriteMin = 16 * 1024;
constexpr size_t kQueuedWriteMax = 4 * kRecordChunk;  // records waiting for the network thread
constexpr int kNetworkThreads = 8;                    // shared by the queued writes of all connections
constexpr size_t kReadChunk = 256 * 1024;             // bytes read from the network at a time
constexpr int kFlushThreads = 4;                      // shared by the read sides' flushes of all connections
constexpr Duration kCloseNotifyBound = 1s;            // how long Close may spend on close-notify
enum HandshakeState { kNotStarted, kRunning, kDone };

// A byte queue for the connection's BIO: no zero-filling, and whole buffers
// change hands by swapping instead of copying.
struct ByteBuf {
  std::unique_ptr<uint8_t[]> data;
  size_t cap = 0, len = 0, off = 0;

  size_t Size() const { return len - off; }
  const uint8_t* Begin() const { return data.get() + off; }
  void Clear() { off = len = 0; }
  void Reserve(size_t want) {
    if (want <= cap) return;
    size_t ncap = std::max(want, cap * 2);
    auto nd = std::make_unique_for_overwrite<uint8_t[]>(ncap);
    if (Size() > 0) std::memcpy(nd.get(), Begin(), Size());
    len = Size();
    off = 0;
    data = std::move(nd);
    cap = ncap;
  }
  void Append(const void* p, size_t n) {
    if (off == len) Clear();
    if (len + n > cap) {
      if (off > 0 && Size() + n <= cap) {
        std::memmove(data.get(), Begin(), Size());
        len = Size();
        off = 0;
      } else {
        Reserve(Size() + n);
      }
    }
    std::memcpy(data.get() + len, p, n);
    len += n;
  }
};

// A few threads shared by every connection that send queued writes while
// their callers encrypt what follows. A send is only handed over when a
// thread is free for it at once; otherwise the caller sends itself, so
// connections whose peers are slow to read never hold up the others' sends,
// they only cost the overlap.
WorkerPool& networkThreads() {
  static WorkerPool* pool = new WorkerPool("tls-net", kNetworkThreads);  // never destroyed
  return *pool;
}

}  // namespace

struct TLSConn::Impl {
  ConnPtr raw;
  TLSConfig config;
  bool is_client = false;
  std::string cache_key;

  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;

  // mu guards the SSL object and the fields marked below; it is never held
  // during network I/O.
  std::mutex mu;
  std::condition_variable flushed;
  ByteBuf in;                  // mu: network bytes SSL has not read yet
  ByteBuf out;                 // mu: records SSL produced, not yet handed to the network
  bool flushing = false;       // mu: one thread at a time moves `out` to the network
  bool flush_posted = false;   // mu: a flush for the read side's records waits for a thread
  Error write_err;             // mu: sticky, the record stream may be cut
  bool shutdown_sent = false;  // mu
  Error read_err;              // mu: sticky end of the read side (EOF, fatal alert)
  ConnectionState state;       // mu: filled when the handshake completes
  Error verify_err;            // mu: the verify_peer callback's error, if it failed

  std::mutex hs_mu;  // serialises Handshake
  std::atomic<int> hs_state{kNotStarted};
  Error hs_err;  // hs_mu, and immutable once hs_state is kDone

  std::mutex read_mu;   // one Read at a time
  std::mutex write_mu;  // one Write (or CloseWrite, or close-notify) at a time
  std::atomic<bool> closed{false};
  // Over a socket a Write may return with its last records still queued:
  // the kernel would have them queued all the same. Not with a write
  // deadline, which must fail the call that meets it.
  bool queued_writes = false;
  std::atomic<bool> write_deadline{false};

  ByteBuf out_spare;                  // only the thread that is flushing
  std::vector<uint8_t> gather_stage;  // write_mu: WriteGather's pieces joined into a record
  ByteBuf in_spare;                   // only the thread reading the network (handshake, then read_mu)

  ~Impl() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  Error Setup();
  Error RunHandshake(const Context& ctx);
  Error HandshakeError(int ret);
  Error Flush(bool wait);
  Error DrainLocked(std::unique_lock<std::mutex>& lk);
  static void FlushFromReader(const std::shared_ptr<Impl>& self);
  IOResult ReadNetwork();
  Error OpenSSLError(int ssl_err);
  void FillState();
  int VerifyChain(X509_STORE_CTX* store_ctx);
};

namespace {

TLSConn::Impl* ImplOf(SSL* ssl) { return static_cast<TLSConn::Impl*>(SSL_get_app_data(ssl)); }

int CertVerifyCallback(X509_STORE_CTX* store_ctx, void* arg) {
  return static_cast<TLSConn::Impl*>(arg)->VerifyChain(store_ctx);
}

int NewSessionCallback(SSL* ssl, SSL_SESSION* sess) {
  auto* impl = ImplOf(ssl);
  if (impl == nullptr || !impl->config.client_session_cache) return 0;
  impl->config.client_session_cache->Put(impl->cache_key, sess);
  return 1;  // the cache owns the reference now
}

int AlpnSelectCallback(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                       unsigned int inlen, void* arg) {
  auto* impl = static_cast<TLSConn::Impl*>(arg);
  // The server's order decides: the first of our protocols the client offers.
  for (const auto& proto : impl->config.next_protos) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (len == proto.size() && std::memcmp(in + i + 1, proto.data(), len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol, as Go does
}

// The BIO under the SSL object: it reads `in` and appends to `out`; the
// caller of every SSL function holds mu.
int BioWrite(BIO* b, const char* data, size_t n, size_t* written) {
  auto* impl = static_cast<TLSConn::Impl*>(BIO_get_data(b));
  impl->out.Append(data, n);
  *written = n;
  return 1;
}

int BioRead(BIO* b, char* data, size_t n, size_t* got) {
  auto* impl = static_cast<TLSConn::Impl*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  size_t avail = impl->in.Size();
  if (avail == 0) {
    BIO_set_retry_read(b);
    *got = 0;
    return 0;
  }
  size_t k = std::min(n, avail);
  std::memcpy(data, impl->in.Begin(), k);
  impl->in.off += k;
  if (impl->in.Size() == 0) impl->in.Clear();
  *got = k;
  return 1;
}

long BioCtrl(BIO* b, int cmd, long, void*) {
  auto* impl = static_cast<TLSConn::Impl*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(impl->in.Size());
    case BIO_CTRL_WPENDING:
      return static_cast<long>(impl->out.Size());
    default:
      return 0;
  }
}

BIO_METHOD* ConnBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brm tls conn");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  return method;
}

X509_STORE* StoreFrom(const std::shared_ptr<CertPool>& pool) {
  X509_STORE* store = X509_STORE_new();
  if (pool) {
    for (const auto& c : pool->Certs()) X509_STORE_add_cert(store, c.get());
  }
  ERR_clear_error();  // duplicates are not an error here
  // Every pinned certificate is a trust anchor, self-signed or not.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace

int TLSConn::Impl::VerifyChain(X509_STORE_CTX* store_ctx) {
  if (X509_verify_cert(store_ctx) != 1) return 0;
  if (!config.verify_peer) return 1;
  std::vector<X509Ptr> chain;
  STACK_OF(X509)* sk = X509_STORE_CTX_get0_chain(store_ctx);
  for (int i = 0; i < sk_X509_num(sk); ++i) {
    X509* x = sk_X509_value(sk, i);
    X509_up_ref(x);
    chain.push_back(AdoptX509(x));
  }
  // Called from inside an SSL call, so mu is held by this thread already.
  Error err = config.verify_peer(chain);
  if (err.ok()) return 1;
  verify_err = err;
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

Error TLSConn::Impl::Setup() {
  ctx = SSL_CTX_new(is_client ? TLS_client_method() : TLS_server_method());
  if (ctx == nullptr) return Error::New("tls: " + OpenSSLReason(ERR_get_error()));
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_min_proto_version(ctx, config.min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, config.max_version) != 1) {
    return Error::New("tls: unsupported protocol version setting");
  }

  if (!config.certificates.empty()) {
    const Certificate& c = config.certificates.front();
    if (!c.Leaf() || !c.key) return Error::New("tls: certificate without key");
    if (SSL_CTX_use_certificate(ctx, c.Leaf().get()) != 1 || SSL_CTX_use_PrivateKey(ctx, c.key.get()) != 1)
      return Error::New("tls: " + OpenSSLReason(ERR_get_error()));
    for (size_t i = 1; i < c.chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx, c.chain[i].get());
  }

  // Chain verification uses only the configured pool, never default paths.
  SSL_CTX_set_cert_verify_callback(ctx, CertVerifyCallback, this);
  if (is_client) {
    SSL_CTX_set_cert_store(ctx, StoreFrom(config.root_cas));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (config.client_session_cache) {
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      SSL_CTX_sess_set_new_cb(ctx, NewSessionCallback);
    } else {
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    }
  } else {
    SSL_CTX_set_cert_store(ctx, StoreFrom(config.client_cas));
    std::string sid;
    if (config.client_auth == ClientAuth::kRequireAndVerify) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      if (config.client_cas) {
        for (const auto& c : config.client_cas->Certs())
          sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.get())));
      }
      SSL_CTX_set_client_CA_list(ctx, names);
      sid = "verify:" + PoolDigest(config.client_cas);
    } else {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      sid = "noverify";
    }
    // Sessions resume only under the same client verification settings.
    sid = Sha256(sid);
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(sid.data()),
                                   static_cast<unsigned int>(sid.size()));
    SSL_CTX_set_tlsext_ticket_keys(ctx, const_cast<unsigned char*>(ProcessTicketKeys()), 80);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // A resumed session skips the certificate checks, so an extra check
    // (a revocation list) must see every client: no resumption then.
    if (config.verify_peer) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (!config.next_protos.empty()) SSL_CTX_set_alpn_select_cb(ctx, AlpnSelectCallback, this);
  }

  ssl = SSL_new(ctx);
  if (ssl == nullptr) return Error::New("tls: " + OpenSSLReason(ERR_get_error()));
  SSL_set_app_data(ssl, this);
  BIO* bio = BIO_new(ConnBioMethod());
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);

  if (is_client) {
    SSL_set_connect_state(ssl);
    std::string name = config.server_name;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (name.empty())
      return Error::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (IsIPLiteral(name)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
        return Error::New(fmt::format("tls: invalid IP address {}", name));
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1 ||
          SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
        return Error::New(fmt::format("tls: invalid server name {}", Quote(name)));
      }
    }
    if (!config.next_protos.empty()) {
      std::string wire;
      for (const auto& p : config.next_protos) {
        if (p.empty() || p.size() > 255) return Error::New("tls: invalid NextProtos value");
        wire += static_cast<char>(p.size());
        wire += p;
      }
      SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned int>(wire.size()));
    }
    if (config.client_session_cache) {
      cache_key = name + "\n" + PoolDigest(config.root_cas);
      if (SSL_SESSION* s = config.client_session_cache->Get(cache_key)) {
        SSL_set_session(ssl, s);
        SSL_SESSION_free(s);
      }
    }
  } else {
    SSL_set_accept_state(ssl);
  }
  ERR_clear_error();
  return {};
}

// The error for a failed SSL call; the caller holds mu.
Error TLSConn::Impl::OpenSSLError(int ssl_err) {
  if (!verify_err.ok()) return Error::Wrap("tls", verify_err);
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) {
    if (ssl_err == SSL_ERROR_ZERO_RETURN) return ErrEOF;
    return Error::New("tls: internal error");
  }
  std::string text = "tls: " + OpenSSLReason(e);
  if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(v);
  }
  return Error::New(text);
}

// One network read into the SSL input; the caller does not hold mu.
IOResult TLSConn::Impl::ReadNetwork() {
  in_spare.Clear();
  in_spare.Reserve(kReadChunk);
  IOResult r = raw->Read(std::span<uint8_t>(in_spare.data.get(), in_spare.cap));
  if (r.n > 0) {
    std::lock_guard lk(mu);
    if (in.Size() == 0) {
      std::swap(in, in_spare);
      in.off = 0;
      in.len = r.n;
    } else {
      in.Append(in_spare.data.get(), r.n);
    }
  }
  return r;
}

// Moves everything SSL produced to the network, in order. With wait=false,
// a flush already in progress elsewhere is left to pick up these bytes too.
Error TLSConn::Impl::Flush(bool wait) {
  std::unique_lock lk(mu);
  if (flushing) {
    if (!wait) return {};
    flushed.wait(lk, [&] { return !flushing; });
  }
  flushing = true;
  return DrainLocked(lk);
}

// The flusher's loop; the caller has set `flushing` and holds mu.
Error TLSConn::Impl::DrainLocked(std::unique_lock<std::mutex>& lk) {
  for (;;) {
    if (!write_err.ok()) break;
    if (out.Size() == 0) break;
    std::swap(out, out_spare);
    out.Clear();
    lk.unlock();
    flushed.notify_all();  // a writer waiting for room in `out`
    IOResult r = raw->Write(std::span<const uint8_t>(out_spare.Begin(), out_spare.Size()));
    lk.lock();
    out_spare.Clear();
    if (!r.err.ok()) write_err = r.err;
  }
  flushing = false;
  Error err = write_err;
  lk.unlock();
  flushed.notify_all();
  return err;
}

// The read side's records (a key update reply) go out from another thread:
// a reader that blocked on a full network write would stop draining the
// other direction, and two peers doing that at once would wait on each other
// for good. The peer decides how often that happens, so the flushes share a
// few threads rather than taking one each. A flush waiting for a thread
// holds nothing: a writer meanwhile sends these records with its own. A
// write failure is the write side's to report.
void TLSConn::Impl::FlushFromReader(const std::shared_ptr<Impl>& self) {
  {
    std::lock_guard lk(self->mu);
    if (self->flushing || self->flush_posted || self->out.Size() == 0) return;
    self->flush_posted = true;
  }
  static WorkerPool* pool = new WorkerPool("tls-flush", kFlushThreads);  // never destroyed
  pool->Post([self] {
    std::unique_lock lk(self->mu);
    self->flush_posted = false;
    if (self->flushing || self->out.Size() == 0) return;
    self->flushing = true;
    self->DrainLocked(lk);
  });
}

void TLSConn::Impl::FillState() {
  state.version = static_cast<uint16_t>(SSL_version(ssl));
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &proto_len);
  state.negotiated_protocol.assign(reinterpret_cast<const char*>(proto), proto_len);
  state.did_resume = SSL_session_reused(ssl) == 1;
  state.peer_certificates.clear();
  X509* leaf = SSL_get1_peer_certificate(ssl);
  if (leaf != nullptr) state.peer_certificates.push_back(AdoptX509(leaf));
  STACK_OF(X509)* sk = SSL_get_peer_cert_chain(ssl);
  // The client side's chain starts with the leaf; the server side's does not.
  for (int i = is_client ? 1 : 0; i < sk_X509_num(sk); ++i) {
    X509* x = sk_X509_value(sk, i);
    X509_up_ref(x);
    state.peer_certificates.push_back(AdoptX509(x));
  }
  if (!is_client) {
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (sni != nullptr) state.server_name = sni;
  }
}

Error TLSConn::Impl::RunHandshake(const Context& hctx) {
  for (;;) {
    int ret, ssl_err;
    {
      std::lock_guard lk(mu);
      ERR_clear_error();
      ret = SSL_do_handshake(ssl);
      ssl_err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, ret);
      if (ret == 1) FillState();
    }
    if (ret == 1) return Flush(true);
    if (ssl_err != SSL_ERROR_WANT_READ && ssl_err != SSL_ERROR_WANT_WRITE) {
      Error err;
      {
        std::lock_guard lk(mu);
        err = OpenSSLError(ssl_err);
      }
      Flush(true);  // the alert, best effort
      return err;
    }
    if (Error err = Flush(true); !err.ok()) return err;
    if (ssl_err == SSL_ERROR_WANT_WRITE) continue;
    IOResult r = ReadNetwork();
    if (r.n > 0) continue;
    if (!r.err.ok()) {
      if (hctx.IsDone()) return hctx.Err();
      // A peer that hangs up mid-handshake has cut the handshake short.
      if (r.err.Is(ErrEOF)) return Error::Wrap("tls: handshake", ErrUnexpectedEOF.Aliasing(ErrEOF));
      return r.err;
    }
  }
}

// ---------------------------------------------------------------------------

TLSConn::TLSConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLSConn::~TLSConn() = default;

namespace {
std::unique_ptr<TLSConn::Impl> Prepare(ConnPtr raw, const TLSConfig& config, bool is_client) {
  auto impl = std::make_unique<TLSConn::Impl>();
  impl->raw = std::move(raw);
  impl->config = config.Clone();
  impl->is_client = is_client;
  impl->queued_writes =
      config.queue_writes_on_any_conn || dynamic_cast<SocketConn*>(impl->raw.get()) != nullptr;
  if (Error err = impl->Setup(); !err.ok()) {
    // Configuration faults surface as the handshake's result.
    impl->hs_err = err;
    impl->hs_state = kDone;
  }
  return impl;
}
}  // namespace

std::shared_ptr<TLSConn> TLSConn::Client(ConnPtr raw, const TLSConfig& config) {
  return std::shared_ptr<TLSConn>(new TLSConn(Prepare(std::move(raw), config, true)));
}

std::shared_ptr<TLSConn> TLSConn::Server(ConnPtr raw, const TLSConfig& config) {
  return std::shared_ptr<TLSConn>(new TLSConn(Prepare(std::move(raw), config, false)));
}

Error TLSConn::Handshake(const Context& ctx) {
  Impl& d = *impl_;
  if (d.hs_state.load() == kDone) return d.hs_err;
  std::lock_guard hl(d.hs_mu);
  if (d.hs_state.load() == kDone) return d.hs_err;
  if (d.closed) return ErrNetClosed;
  if (ctx.IsDone()) {
    d.hs_err = ctx.Err();
    d.hs_state = kDone;
    return d.hs_err;
  }
  d.hs_state = kRunning;

  // A context that ends first wakes the blocked network call by moving the
  // deadline into the past; once released, the guard cannot hit a later,
  // unrelated call.
  ContextGuard guard(ctx, *d.raw);
  Error err = d.RunHandshake(ctx);
  // The deadline is gone for good; the context's error is the truth.
  if (guard.Release()) err = ctx.Err();
  d.hs_err = err;
  d.hs_state = kDone;
  return err;
}

IOResult TLSConn::Read(std::span<uint8_t> buf) {
  Impl& d = *impl_;
  // No closed check: after Close, reading is what the underlying
  // connection's Close left. A socket fails the read; a multiplexer stream
  // was only half closed and still delivers the peer's records up to its
  // close-notify.
  if (Error err = Handshake(); !err.ok()) return {0, err};
  if (buf.empty()) return {0, {}};
  std::lock_guard rl(d.read_mu);
  // Records already here are handed over in one call, as many as fit: a
  // call per record costs the callers above (a bounded stream's guards)
  // more than the record's decryption. The lock is let go between records,
  // so a writer is not held up for the whole buffer.
  size_t total = 0;
  for (;;) {
    size_t n = 0;
    int ret, ssl_err;
    bool pending_out, more = false;
    {
      std::lock_guard lk(d.mu);
      if (!d.read_err.ok()) {
        // An end or failure after bytes of this call comes with the next.
        if (total > 0) return {total, {}};
        return {0, d.read_err};
      }
      ERR_clear_error();
      // Post-handshake messages (tickets, key updates) are handled in here
      // and may leave records (a key update reply, an alert) to send.
      // Records already waiting are a writer's, which flushes them itself.
      const size_t queued = d.out.Size();
      ret = SSL_read_ex(d.ssl, buf.data() + total, buf.size() - total, &n);
      ssl_err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(d.ssl, ret);
      if (ret != 1 && ssl_err != SSL_ERROR_WANT_READ && ssl_err != SSL_ERROR_WANT_WRITE) {
        d.read_err = ssl_err == SSL_ERROR_ZERO_RETURN ? ErrEOF : d.OpenSSLError(ssl_err);
      }
      if (ret == 1) {
        total += n;
        more = total < buf.size() && (d.in.Size() > 0 || SSL_has_pending(d.ssl) == 1);
      }
      pending_out = d.out.Size() > queued;
    }
    if (pending_out) Impl::FlushFromReader(impl_);
    if (ret == 1) {
      if (more) continue;
      return {total, {}};
    }
    // Nothing more without waiting for the network, or the read side ended
    // (sticky, reported by the next call).
    if (total > 0) return {total, {}};
    if (ssl_err == SSL_ERROR_WANT_WRITE) continue;
    if (ssl_err != SSL_ERROR_WANT_READ) {
      std::lock_guard lk(d.mu);
      return {0, d.read_err};
    }
    IOResult r = d.ReadNetwork();
    if (r.n > 0) continue;
    if (r.err.ok()) continue;
    if (r.err.Is(ErrEOF)) {
      // The end of the network stream without close-notify: a clean end at
      // a record boundary, a cut record otherwise.
      std::lock_guard lk(d.mu);
      d.read_err = SSL_has_pending(d.ssl) ? ErrUnexpectedEOF : ErrEOF;
      return {0, d.read_err};
    }
    return {0, r.err};
  }
}

IOResult TLSConn::Write(std::span<const uint8_t> buf) {
  const std::span<const uint8_t> one[] = {buf};
  return WriteGather(one);
}

// Each SSL_write ends a record, so the buffers are not encrypted one by one:
// a frame header alone would be a record of a few bytes. A piece shorter
// than a record with more behind it is copied into a record's worth together
// with what follows; everything else is encrypted from the caller's buffers
// in whole records. The records come out as one Write of the joined bytes
// would make them.
IOResult TLSConn::WriteGather(std::span<const std::span<const uint8_t>> bufs) {
  Impl& d = *impl_;
  if (d.closed) return {0, ErrNetClosed};
  if (Error err = Handshake(); !err.ok()) return {0, err};
  std::lock_guard wl(d.write_mu);
  if (d.closed) return {0, ErrNetClosed};
  const bool queued = d.queued_writes && !d.write_deadline.load();
  size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  size_t done = 0;
  size_t at = 0, off = 0;  // the next byte to encrypt: bufs[at][off]
  auto advance = [&](size_t n) {
    done += n;
    while (at < bufs.size() && n >= bufs[at].size() - off) {
      n -= bufs[at].size() - off;
      ++at;
      off = 0;
    }
    off += n;
  };
  advance(0);  // past leading empty buffers
  while (done < total) {
    const size_t rem = bufs[at].size() - off;
    const bool more = total - done > rem;
    const uint8_t* data = bufs[at].data() + off;
    size_t chunk = std::min(rem, kRecordChunk);
    if (rem < kRecordPlain && more) {
      d.gather_stage.clear();
      for (size_t i = at, o = off; i < bufs.size() && d.gather_stage.size() < kRecordPlain; ++i, o = 0) {
        size_t take = std::min(bufs[i].size() - o, kRecordPlain - d.gather_stage.size());
        d.gather_stage.insert(d.gather_stage.end(), bufs[i].begin() + o, bufs[i].begin() + o + take);
      }
      data = d.gather_stage.data();
      chunk = d.gather_stage.size();
    } else if (more && chunk == rem) {
      // The tail shorter than a record goes with the next buffer's start.
      chunk -= chunk % kRecordPlain;
    }
    size_t written = 0;
    bool hand_over = false;
    {
      std::unique_lock lk(d.mu);
      // A few chunks wait behind the one being sent, so that the sending
      // thread finds the next one ready.
      if (queued) {
        d.flushed.wait(lk,
                       [&] { return !d.flushing || d.out.Size() < kQueuedWriteMax || !d.write_err.ok(); });
      }
      if (!d.write_err.ok()) return {done, d.write_err};
      if (d.shutdown_sent) return {done, Error::New("tls: protocol is shutdown")};
      ERR_clear_error();
      int ret = SSL_write_ex(d.ssl, data, chunk, &written);
      if (ret != 1) {
        int ssl_err = SSL_get_error(d.ssl, ret);
        d.write_err = d.OpenSSLError(ssl_err);
        return {done, d.write_err};
      }
      // A flush under way sends these records before it ends, whatever
      // their size: waiting for it only to send a short tail (the end of a
      // WebSocket message, say) would stall the encryption of what follows
      // behind every network write. Its failure is the next call's.
      if (queued && d.flushing) {
        advance(written);
        continue;
      }
      // Otherwise a network thread starts one for a large write, and this
      // thread goes on encrypting.
      if (queued && written >= kQueuedWriteMin) {
        d.flushing = true;
        hand_over = true;
      }
    }
    if (hand_over) {
      // Posted with mu let go, so that the thread does not wake only to
      // wait for it. When no thread is free this one sends its records
      // itself: the flush is its own already.
      if (!networkThreads().TryPost([self = impl_] {
            std::unique_lock flk(self->mu);
            self->DrainLocked(flk);
          })) {
        std::unique_lock lk(d.mu);
        if (Error err = d.DrainLocked(lk); !err.ok()) return {done, err};
      }
      advance(written);
      continue;
    }
    if (Error err = d.Flush(true); !err.ok()) return {done, err};
    advance(written);
  }
  return {done, {}};
}

Error TLSConn::CloseWrite() {
  Impl& d = *impl_;
  if (d.closed) return ErrNetClosed;
  if (d.hs_state.load() != kDone) return kErrEarlyCloseWrite;
  if (!d.hs_err.ok()) return d.hs_err;
  std::lock_guard wl(d.write_mu);
  {
    std::lock_guard lk(d.mu);
    if (!d.write_err.ok()) return d.write_err;
    if (!d.shutdown_sent) {
      ERR_clear_error();
      SSL_shutdown(d.ssl);  // queues close-notify; reading goes on
      ERR_clear_error();
      d.shutdown_sent = true;
    }
  }
  if (Error err = d.Flush(true); !err.ok()) return err;
  if (auto* cw = dynamic_cast<CloseWriter*>(d.raw.get())) return cw->CloseWrite();
  return {};
}

Error TLSConn::Close() {
  Impl& d = *impl_;
  if (d.closed.exchange(true)) return ErrNetClosed;
  if (d.hs_state.load() == kDone && d.hs_err.ok()) {
    // A Write in progress means the record stream may be mid-record; like
    // Go, close without close-notify rather than wait for it.
    std::unique_lock wl(d.write_mu, std::try_to_lock);
    if (wl.owns_lock()) {
      bool send = false;
      {
        std::lock_guard lk(d.mu);
        if (d.write_err.ok() && !d.shutdown_sent) {
          ERR_clear_error();
          SSL_shutdown(d.ssl);
          ERR_clear_error();
          d.shutdown_sent = true;
          send = true;
        }
      }
      if (send) {
        d.raw->SetWriteDeadline(Now() + kCloseNotifyBound);
        d.Flush(true);
      }
    }
  }
  return d.raw->Close();
}

Error TLSConn::UpdateKeys(bool request_peer) {
  Impl& d = *impl_;
  if (d.closed) return ErrNetClosed;
  if (Error err = Handshake(); !err.ok()) return err;
  std::lock_guard wl(d.write_mu);
  {
    std::lock_guard lk(d.mu);
    if (!d.write_err.ok()) return d.write_err;
    if (d.shutdown_sent) return Error::New("tls: protocol is shutdown");
    ERR_clear_error();
    if (SSL_version(d.ssl) != TLS1_3_VERSION) return Error::New("tls: key update needs TLS 1.3");
    if (SSL_key_update(d.ssl, request_peer ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) != 1 ||
        SSL_do_handshake(d.ssl) != 1) {
      return d.OpenSSLError(SSL_ERROR_SSL);
    }
  }
  return d.Flush(true);
}

Error TLSConn::SetReadDeadline(Deadline t) { return impl_->raw->SetReadDeadline(t); }
bool TLSConn::ReadsSurviveTimeouts() const { return impl_->raw->ReadsSurviveTimeouts(); }
Error TLSConn::SetWriteDeadline(Deadline t) {
  impl_->write_deadline = t.has_value();
  return impl_->raw->SetWriteDeadline(t);
}
Addr TLSConn::LocalAddr() const { return impl_->raw->LocalAddr(); }
Addr TLSConn::RemoteAddr() const { return impl_->raw->RemoteAddr(); }

ConnectionState TLSConn::State() const {
  std::lock_guard lk(impl_->mu);
  return impl_->state;
}

const ConnPtr& TLSConn::NetConn() const { return impl_->raw; }

}  // namespace brm::net
