#include "remoting/server.h"

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "base/log_text.h"
#include "base/text.h"
#include "remoting/connection.h"
#include "remoting/contract.h"
#include "remoting/frame.h"
#include "remoting/messages.h"
#include "remoting/proxy_header.h"

namespace corvane::remoting {

namespace {

using updates::RemoteError;

// Class name for trouble outside the service's methods: an unknown object, an unreadable body, a
// wrong interface, or a server too busy to serve.
const char* kRemotingException = "System.Runtime.Remoting.RemotingException";

// Thrown to abandon a call with an error meant for the client. It does not derive from
// std::exception, so dispatch catches it separately and keeps its class name, where other
// exceptions are reported as System.Exception.
struct Refusal {
  RemoteError error;
};

// Arguments of one call, converted as the method declares them.
class Args {
 public:
  // Holds a reference, so the call must outlive this object. Indexes count from 0, and an argument
  // of the wrong kind ends the call with a Refusal.
  explicit Args(const IncomingCall& c) : c_(c) {}
  std::string text(std::size_t i) const {
    const Value& v = c_.args.at(i);
    // A null string reads as empty here; optional_text is for parameters where null and "" must
    // stay apart.
    if (c_.stream.graph.is_null(v)) return {};
    auto s = c_.stream.graph.string(v);
    if (!s) throw bad(i, "text");
    return *s;
  }
  std::optional<std::string> optional_text(std::size_t i) const {
    if (c_.stream.graph.is_null(c_.args.at(i))) return std::nullopt;
    return text(i);
  }
  updates::FileInformationCollection files(std::size_t i) const {
    if (c_.stream.graph.is_null(c_.args.at(i))) return {};
    auto f = read_file_information_collection(c_.stream.graph, c_.args.at(i));
    if (!f) throw bad(i, f.error());
    return std::move(*f);
  }
  updates::FileInformation file(std::size_t i) const {
    auto f = read_file_information(c_.stream.graph, c_.args.at(i));
    if (!f) throw bad(i, f.error());
    return std::move(*f);
  }
  bool flag(std::size_t i) const {
    auto b = as_bool(c_.args.at(i));
    if (!b) throw bad(i, "a Boolean");
    return *b;
  }
  std::int64_t number(std::size_t i) const {
    auto n = as_integer(c_.args.at(i));
    if (!n) throw bad(i, "an integer");
    return *n;
  }
  Bytes bytes(std::size_t i) const {
    auto b = read_bytes(c_.stream.graph, c_.args.at(i));
    if (!b) throw bad(i, b.error());
    // A null array and an empty one both come out as empty bytes.
    return b->value_or(Bytes{});
  }

 private:
  // The message counts arguments from 1: bad(2, "an integer") says "Argument 3 is not an integer."
  static Refusal bad(std::size_t i, const std::string& what) {
    return Refusal{{"System.ArgumentException", "Argument " + std::to_string(i + 1) + " is not " + what + "."}};
  }
  const IncomingCall& c_;
};

// Unwraps a service result by moving the value out. An error is thrown as a Refusal, which lets
// invoke nest service calls in expressions without testing each one.
template <class T>
T value_or_throw(updates::Remote<T>&& r) {
  if (!r) throw Refusal{r.error()};
  return std::move(*r);
}

// One overload: its name and the type names a call's signature must spell exactly, in order.
struct Method {
  const char* name;
  std::vector<const char*> parameters;
};

// Overloads of one name differ in their number of parameters, so name and count already pick one
// entry. A new name also needs its own branch in invoke, because a name not tested there falls
// through to CloseSession.
const Method kMethods[] = {
    {"OpenSession", {"System.String"}},
    {"OpenSession", {"System.String", "System.String"}},
    {"Ping", {"System.Byte[]"}},
    {"CheckForUpdates", {"System.String", "KESTA.Library.AutoUpdates.FileInformationCollection"}},
    {"CheckForUpdates", {"System.String", "KESTA.Library.AutoUpdates.FileInformationCollection", "System.Boolean"}},
    {"DownloadFile", {"System.String", "KESTA.Library.AutoUpdates.FileInformation"}},
    {"DownloadFile", {"System.String", "KESTA.Library.AutoUpdates.FileInformation", "System.Int64", "System.Int64"}},
    {"CloseSession", {"System.String"}},
};

Bytes invoke(updates::IUpdateService& s, const IncomingCall& call, std::size_t& parameters,
             std::optional<FileReply>* file_reply) {
  const Method* method = nullptr;
  for (const Method& m : kMethods) {
    if (call.method_name != m.name || call.args.size() != m.parameters.size()) continue;
    if (call.signature) {
      if (call.signature->size() != m.parameters.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < m.parameters.size(); ++i) same = same && (*call.signature)[i] == m.parameters[i];
      if (!same) continue;
    }
    method = &m;
    break;
  }
  if (!method)
    throw Refusal{{"System.MissingMethodException",
                   "The service has no method " + call.method_name + " with " + std::to_string(call.args.size()) +
                       " arguments."}};
  parameters = method->parameters.size();
  Args a(call);
  Graph g;
  const std::string name = method->name;
  const std::size_t n = parameters;
  if (name == "OpenSession") {
    std::string id = n == 1 ? value_or_throw(s.OpenSession(a.text(0)))
                            : value_or_throw(s.OpenSession(a.text(0), a.optional_text(1)));
    return encode_return_value(std::move(g), id, n);
  }
  if (name == "Ping") {
    Bytes echo = value_or_throw(s.Ping(a.bytes(0)));
    Value v = add_bytes(g, std::move(echo));
    return encode_return_value(std::move(g), v, n);
  }
  if (name == "CheckForUpdates") {
    auto files = a.files(1);
    auto list = n == 2 ? value_or_throw(s.CheckForUpdates(a.text(0), files))
                              : value_or_throw(s.CheckForUpdates(a.text(0), files, a.flag(2)));
    Value v = add_update_instruction_collection(g, list);
    return encode_return_value(std::move(g), v, n);
  }
  if (name == "DownloadFile") {
    auto file = a.file(1);
    if (file_reply && n == 4) {
      std::string session = a.text(0);
      std::int64_t start = a.number(2), length = a.number(3);
      if (auto slice = s.DownloadFileSlice(session, file, start, length)) {
        auto piece = value_or_throw(std::move(*slice));
        if (!piece) return encode_return_value(std::move(g), Null{}, n);
        if (piece->length > 0) {
          Value v = add_bytes(g, Bytes{});
          std::get<Array>(g.nodes.at(std::get<Ref>(v).id)).sent_apart = static_cast<std::size_t>(piece->length);
          FileReply reply{piece->path, piece->offset, static_cast<std::size_t>(piece->length), 0,
                          piece->stamp};
          Bytes out = encode_return_value(std::move(g), v, n, &reply.gap);
          *file_reply = std::move(reply);
          return out;
        }
        Value empty = add_bytes(g, Bytes{});
        return encode_return_value(std::move(g), empty, n);
      }
    }
    auto r = n == 2 ? s.DownloadFile(a.text(0), file) : s.DownloadFile(a.text(0), file, a.number(2), a.number(3));
    auto data = value_or_throw(std::move(r));
    Value v = Null{};
    if (data) v = add_bytes(g, std::move(*data));
    return encode_return_value(std::move(g), v, n);
  }
  auto closed = s.CloseSession(a.text(0));
  if (!closed) throw Refusal{closed.error()};
  return encode_return_void(n);
}

}  // namespace

namespace {

// Turns one request body into a reply body and a summary for the log. A Refusal or std::exception
// becomes an encoded exception, so the caller has a reply to send either way. Both file_reply and
// calls may be null.
Bytes dispatch(updates::IUpdateService& service, const std::optional<std::string>& request_uri,
               std::span<const std::uint8_t> body, std::string& summary,
               std::optional<FileReply>* file_reply, CallCache* calls) {
  // Stays "?" in the summary when the request fails before its method name is known.
  std::string method = "?";
  try {
    std::string uri = request_uri.value_or("");
    std::string object =
        ascii_lower(uri.substr(uri.rfind('/') == std::string::npos ? 0 : uri.rfind('/') + 1));
    if (object != "autoupdate.rem")
      throw Refusal{{kRemotingException, "Requested Service not found: " + uri}};
    std::optional<IncomingCall> fresh;
    const IncomingCall* call = calls ? calls->reuse(body) : nullptr;
    if (!call) {
      auto c = decode_call(body);
      if (!c) throw Refusal{{kRemotingException, "The request could not be read: " + c.error()}};
      // The decoded call lives in fresh, and the cache takes its own copy. The pointer therefore
      // stays good when remember() drops what the cache held before.
      call = &fresh.emplace(std::move(*c));
      if (calls) calls->remember(body, *call);
    }
    method = call->method_name;
    // The type name may be followed by a comma and assembly details; the part before the first
    // comma is compared.
    std::string type = call->type_name.substr(0, call->type_name.find(','));
    if (type != kServiceInterface) throw Refusal{{kRemotingException, "The service does not implement " + type + "."}};
    std::size_t parameters = 0;
    Bytes reply = invoke(service, *call, parameters, file_reply);
    summary = method + "/" + std::to_string(parameters) + " ok";
    return reply;
  } catch (const Refusal& r) {
    // A message may repeat what the client sent (a path, an address): it goes back bounded.
    RemoteError error{bound_text(r.error.class_name), bound_text(r.error.message)};
    summary = method + " failed: " + error.class_name + ": " + error.message;
    return encode_exception(error);
  } catch (const std::exception& e) {
    std::string message = bound_text(std::string("The service failed: ") + e.what());
    summary = method + " failed: " + message;
    return encode_exception({"System.Exception", message});
  }
}

}  // namespace

// Without a file reply or a cache: the body returned is complete, with a download's bytes inside
// it.
Bytes dispatch_request(updates::IUpdateService& service, const std::optional<std::string>& request_uri,
                       std::span<const std::uint8_t> body, std::string& summary) {
  return dispatch(service, request_uri, body, summary, nullptr, nullptr);
}

Bytes dispatch_request(updates::IUpdateService& service, const std::optional<std::string>& request_uri,
                       std::span<const std::uint8_t> body, std::string& summary,
                       std::optional<FileReply>& file_reply, CallCache* calls) {
  // A piece left over from an earlier request would otherwise be sent with this reply.
  file_reply.reset();
  return dispatch(service, request_uri, body, summary, &file_reply, calls);
}

// Recognises a download request that differs from the remembered one in nothing but the eight
// bytes of its start index, and skips decoding it. The returned call belongs to the cache and is
// changed by the next reuse(), or dropped by remember().
const IncomingCall* CallCache::reuse(std::span<const std::uint8_t> body) {
  if (!last_ || body.size() != body_.size()) return nullptr;
  auto from = body.begin() + static_cast<std::ptrdiff_t>(start_at_);
  // Compares the bytes before the index and those after it. Stepping over eight bytes stays within
  // the body because remember() checked that they fit and the sizes are equal.
  if (!std::equal(body.begin(), from, body_.begin()) ||
      !std::equal(from + 8, body.end(), body_.begin() + static_cast<std::ptrdiff_t>(start_at_ + 8)))
    return nullptr;
  // The reader takes those eight bytes as the index's bits and nothing else from them.
  std::copy(from, from + 8, body_.begin() + static_cast<std::ptrdiff_t>(start_at_));
  // The index is little-endian, so the loop starts at its last byte: 00 00 04 00 00 00 00 00
  // becomes 4 << 16 = 262144.
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | body[start_at_ + static_cast<std::size_t>(i)];
  std::get<Primitive>(last_->args[2]).bits = bits;
  return &*last_;
}

// Keeps a copy of a four-argument DownloadFile call along with its body. Any other call empties
// the cache, so a later reuse() finds nothing to compare with.
void CallCache::remember(std::span<const std::uint8_t> body, const IncomingCall& call) {
  last_.reset();
  body_.clear();
  if (call.method_name != "DownloadFile" || call.args.size() != 4) return;
  const auto* start = std::get_if<Primitive>(&call.args[2]);
  // The index must be an Int64 whose eight bytes lie wholly within the body, since reuse() reads
  // and overwrites them at that position.
  if (!start || start->type != PrimitiveType::Int64 || start->read_at + 8 > body.size()) return;
  last_ = call;
  body_.assign(body.begin(), body.end());
  start_at_ = start->read_at;
}

// The file a connection sends from, kept open while the slices asked for come from the same
// file in the same state: a download asks for one chunk of it after the other.
class SentFile {
 public:
  SentFile() = default;
  SentFile(const SentFile&) = delete;
  SentFile& operator=(const SentFile&) = delete;
  ~SentFile() { close(); }
  // The open file for the piece, an invalid handle when it cannot be opened or is too short
  // for it.
  FileHandle open(const FileReply& piece) {
    std::int64_t end = piece.offset + static_cast<std::int64_t>(piece.length);
    // The path and stamp must match what was opened, and the piece must end within the stamped
    // size. The handle still belongs to this object: it stays open until a later open() replaces
    // it or the object is destroyed.
    if (file_ && !path_.empty() && piece.path == path_ && piece.stamp == stamp_ && end <= stamp_.size) return file_;
    close();
    auto opened = open_file_to_send(piece.path, end);
    if (opened) file_ = opened->file;
    // Kept for the next piece only when it is the file the service looked at.
    if (opened && opened->status.stamp == piece.stamp) {
      path_ = piece.path;
      stamp_ = piece.stamp;
    } else {
      // With no path remembered the next call opens the file anew, even though the handle just
      // opened is still returned for this piece.
      path_.clear();
    }
    return file_;
  }

 private:
  void close() {
    close_file(file_);
    file_ = {};
  }
  FileHandle file_;
  std::filesystem::path path_;
  updates::IUpdateService::FileStamp stamp_;
};

// The part of a peer's name ("host:port") that names the client.
std::string client_address(const std::string& peer) {
  // Cuts at the last colon, because an IPv6 host has colons of its own: "::1:5000" gives "::1". A
  // name without a colon is used whole.
  auto colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

constexpr const char* kBusyMessage = "The update service is busy";
// Connections being turned away at once; beyond these a connection is closed unanswered.
constexpr std::size_t kMaxRefusals = 16;
// A request body of this size or less keeps its storage for the connection's next request.
constexpr std::size_t kKeptRequestBytes = 64 << 10;

struct UpdateServiceServer::State {
  updates::IUpdateService& service;
  ServerOptions options;
  std::unique_ptr<Listener> plain;
  std::unique_ptr<Listener> tls;
  std::shared_ptr<TlsServerContext> tls_context;
  std::uint16_t plain_port = 0;
  std::optional<std::uint16_t> tls_port;
  std::vector<std::thread> acceptors;

  struct Worker {
    std::thread thread;
    std::shared_ptr<Connection> connection;
    std::string address;
    bool counted = false;                // in per_address
    std::optional<std::string> refusal;  // set: the connection is only told this and closed
    std::atomic<bool> done{false};
  };
  // Guards the members below it up to stopping, and each worker's connection, which its thread
  // replaces after a TLS handshake while stop() may be reading it.
  std::mutex mutex;
  // A list, because each thread keeps a reference to its own entry, which must not move when
  // others are added or removed.
  std::list<Worker> workers;
  std::size_t serving = 0;  // workers without a refusal
  std::size_t refusing = 0;
  std::map<std::string, std::size_t> per_address;
  std::size_t pending_request_bytes = 0;
  bool stopping = false;
  std::once_flag stopped;

  State(updates::IUpdateService& s, ServerOptions o) : service(s), options(std::move(o)) {}

  // A line holds what a client sent (its request's address, a method name): escaped, so
  // that no client can write a line of its own or raw bytes into the log, and bounded.
  void log(const std::string& line) {
    // Workers and acceptors call this concurrently, and accept_loop does so while holding the
    // mutex. The callback must therefore cope with several threads and must not call stop(), which
    // takes the same mutex. Escaping comes first, so the bound applies to the text as it is
    // logged.
    if (options.log) options.log(bound_text(log_escaped(line)));
  }

  // Room for a request body of n bytes among those being read; false when there is none.
  bool take_request_bytes(std::size_t n) {
    std::lock_guard lock(mutex);
    // Compares with the room left rather than adding to the total, so a huge n cannot wrap around.
    // With a limit of 100 and 80 pending, 20 is accepted and 21 is not.
    if (n > options.max_pending_request_bytes -
                std::min(pending_request_bytes, options.max_pending_request_bytes))
      return false;
    pending_request_bytes += n;
    return true;
  }
  void give_back_request_bytes(std::size_t n) {
    std::lock_guard lock(mutex);
    pending_request_bytes -= std::min(n, pending_request_bytes);
  }

  // Why a new connection cannot be served now, if it cannot (under the lock).
  std::optional<std::string> refusal_for_server() {
    if (serving >= options.max_connections)
      return std::string(kBusyMessage) +
             ": it serves as many connections as it can. Try again later.";
    return std::nullopt;
  }
  std::optional<std::string> refusal_for_address(const std::string& address) {
    auto at = per_address.find(address);
    if (at != per_address.end() && at->second >= options.max_connections_per_address)
      return std::string(kBusyMessage) + ": " + std::to_string(at->second) + " connections from " +
             address + " are open already. Try again later.";
    return std::nullopt;
  }

  void accept_loop(Listener& listener, bool secure) {
    for (;;) {
      auto c = listener.accept();
      if (!c) {
        log("accept failed: " + c.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (!*c) return;
      std::shared_ptr<Connection> connection(std::move(*c));
      std::lock_guard lock(mutex);
      if (stopping) return;
      workers.remove_if([](Worker& w) {
        if (!w.done) return false;
        w.thread.join();
        return true;
      });
      std::string address = client_address(connection->peer());
      // Behind a balancer, the client's address comes with the connection's first bytes: the
      // connection's thread counts it once it has read them.
      auto refusal = refusal_for_server();
      if (!refusal && !options.proxy_protocol) refusal = refusal_for_address(address);
      if (refusal) {
        log(connection->peer() + " refused: " +
            (serving >= options.max_connections ? "too many connections"
                                                : "too many connections from one address"));
        if (refusing >= kMaxRefusals) continue;  // closed unanswered
      }
      Worker& w = workers.emplace_back();
      w.connection = connection;
      w.address = address;
      w.refusal = refusal;
      if (refusal) {
        ++refusing;
      } else {
        ++serving;
        if (!options.proxy_protocol) {
          ++per_address[address];
          w.counted = true;
        }
      }
      w.thread = std::thread([this, &w, secure] {
        serve(w, secure);
        // The socket closes here, not when the entry is reaped at some later accept.
        std::shared_ptr<Connection> last;
        {
          std::lock_guard guard(mutex);
          last = std::move(w.connection);
          if (w.refusal) {
            --refusing;
          } else {
            --serving;
          }
          if (w.counted && --per_address[w.address] == 0) per_address.erase(w.address);
        }
        last.reset();
        w.done = true;
      });
    }
  }

  // Answers the request on the connection with an exception naming the trouble.
  void answer_refusal(Connection& c, const std::string& message) {
    Frame reply;
    reply.operation = operation::Reply;
    reply.body = encode_exception({kRemotingException, message});
    (void)write_frame(c, reply, Clock::now() + options.io_timeout);
  }

  // Reads the balancer's header and counts the connection for the client it names; false when
  // the connection is to be closed at once.
  bool take_client_address(Worker& w, Connection& c, std::string& peer, Clock::time_point deadline) {
    auto header = read_proxy_header(c, deadline);
    if (!header) {
      log(peer + " bad request: " + header.error());
      return false;
    }
    if (!*header) return false;  // closed before its first byte, as health checks may do
    if ((*header)->client) peer = *(*header)->client + " via " + peer;
    std::string address = client_address(peer.substr(0, peer.find(' ')));
    std::lock_guard lock(mutex);
    if (w.refusal) return true;
    w.refusal = refusal_for_address(address);
    if (w.refusal) {
      log(peer + " refused: too many connections from one address");
      --serving;
      ++refusing;
      return refusing <= kMaxRefusals;  // beyond those, closed unanswered
    }
    w.address = address;
    ++per_address[address];
    w.counted = true;
    return true;
  }

  void serve(Worker& w, bool secure) {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(mutex);
      c = w.connection;
    }
    std::string peer = c->peer();
    Frame request_frame;
    SentFile sending;
    CallCache calls;
    SpareBuffer replies;
    // Every request must be complete within request_timeout of the wait for it: a client
    // that connects and sends nothing, or sends its request a byte at a time, holds its
    // connection no longer than that.
    auto request_deadline = Clock::now() + options.request_timeout;
    try {
      if (options.proxy_protocol && !take_client_address(w, *c, peer, request_deadline)) return;
      if (secure) {
        // The handshake runs here, not in the accept loop, so a silent client holds up no one.
        auto t = tls_context->accept(*c, request_deadline);
        if (!t) {
          log(peer + " " + t.error());
          return;
        }
        c = std::shared_ptr<Connection>(std::move(*t));
        std::lock_guard lock(mutex);
        w.connection = c;
        if (stopping) c->shutdown();
      }
      if (w.refusal) {
        // Told in the answer to its request, so the client reports why rather than a closed
        // connection.
        auto request = read_frame(*c, kKeptRequestBytes, request_deadline);
        if (request) answer_refusal(*c, *w.refusal);
        return;
      }
      for (;;) {
        auto end = c->at_end(request_deadline);
        if (!end || *end) return;
        auto length =
            read_frame_head(*c, request_frame, options.max_request_bytes, request_deadline);
        if (!length) {
          log(peer + " bad request: " + length.error());
          return;
        }
        if (!take_request_bytes(*length)) {
          log(peer + " refused: too many request bytes being received");
          answer_refusal(*c, std::string(kBusyMessage) +
                                 ": it is receiving as many requests as it can. Try again later.");
          return;
        }
        auto received = read_frame_body(*c, request_frame, *length, request_deadline);
        std::size_t taken = *length;
        struct GiveBack {
          State& state;
          Frame& frame;
          std::size_t n;
          ~GiveBack() {
            if (frame.body.capacity() > kKeptRequestBytes) Bytes().swap(frame.body);
            state.give_back_request_bytes(n);
          }
        } give_back{*this, request_frame, taken};
        Frame* request = &request_frame;
        if (!received) {
          log(peer + " bad request: " + received.error());
          return;
        }
        if (request->operation != operation::Request && request->operation != operation::OneWayRequest) {
          log(peer + " bad request: operation " + std::to_string(request->operation));
          return;
        }
        std::string summary;
        Frame reply;
        reply.operation = operation::Reply;
        std::optional<FileReply> piece;
        if (c->sends_files()) {
          reply.body = dispatch_request(service, request->request_uri, request->body, summary, piece, &calls);
        } else {
          reply.body = dispatch_request(service, request->request_uri, request->body, summary);
        }
        FileHandle file;
        if (piece && request->operation != operation::OneWayRequest) {
          file = sending.open(*piece);
          // Gone or shortened since the service looked: the service answers again from memory.
          if (!file) {
            recycle_buffer(std::move(reply.body));
            reply.body = dispatch_request(service, request->request_uri, request->body, summary);
            piece.reset();
          }
        }
        log(peer + " " + summary);
        if (request->operation != operation::OneWayRequest) {
          auto deadline = Clock::now() + options.io_timeout;
          auto sent = piece ? write_frame_with_file(*c, reply, piece->gap, file, piece->offset,
                                                    piece->length, deadline)
                            : write_frame(*c, reply, deadline);
          if (!sent) {
            log(peer + " reply not sent: " + sent.error());
            return;
          }
          recycle_buffer(std::move(reply.body));
        }
        request_deadline = Clock::now() + options.request_timeout;
      }
    } catch (const std::exception& e) {
      log(peer + " connection failed: " + e.what());
    }
  }

  // Must run on a thread that is neither an acceptor nor a worker, since it joins both kinds. A
  // second caller waits in call_once until the first has finished.
  void stop() {
    std::call_once(stopped, [this] {
      {
        std::lock_guard lock(mutex);
        stopping = true;
        // Shutting the sockets down wakes workers blocked on them; their threads then finish by
        // themselves and are joined below.
        for (Worker& w : workers)
          if (w.connection) w.connection->shutdown();
      }
      // Wakes the acceptors but leaves the listeners in place, as the threads use them until they
      // are joined.
      if (plain) plain->close();
      if (tls) tls->close();
      for (std::thread& t : acceptors) t.join();
      // Closed sockets, so new clients are refused instead of waiting in the backlog.
      plain.reset();
      tls.reset();
      // No acceptor adds workers any more.
      for (Worker& w : workers) w.thread.join();
      workers.clear();
    });
  }
};

UpdateServiceServer::UpdateServiceServer(std::unique_ptr<State> s) : s_(std::move(s)) {}

UpdateServiceServer::~UpdateServiceServer() { stop(); }

void UpdateServiceServer::stop() { s_->stop(); }

std::uint16_t UpdateServiceServer::port() const { return s_->plain_port; }

std::optional<std::uint16_t> UpdateServiceServer::tls_port() const { return s_->tls_port; }

Result<std::unique_ptr<UpdateServiceServer>> UpdateServiceServer::start(updates::IUpdateService& service,
                                                                        ServerOptions options) {
  // Writing to a connection the client has closed can raise SIGPIPE, which by default ends the
  // process.
  ignore_broken_pipes();
  auto state = std::make_unique<State>(service, std::move(options));
  auto plain = Listener::bind(state->options.bind_address, state->options.port);
  if (!plain) return std::unexpected(plain.error());
  state->plain = std::move(*plain);
  // Read back from the listener, because a configured port of 0 lets the system choose one.
  state->plain_port = state->plain->port();
  if (state->options.tls_port) {
    auto ctx = TlsServerContext::load(state->options.cert_file, state->options.key_file);
    if (!ctx) return std::unexpected(ctx.error());
    state->tls_context = *ctx;
    auto tls = Listener::bind(state->options.bind_address, *state->options.tls_port);
    if (!tls) return std::unexpected(tls.error());
    state->tls = std::move(*tls);
    state->tls_port = state->tls->port();
  }
  // The threads start last, after the steps that can return an error: destroying a State whose
  // threads are still joinable would end the process. They keep the raw pointer, which stays valid
  // when the unique_ptr moves into the server.
  State* st = state.get();
  st->acceptors.emplace_back([st] { st->accept_loop(*st->plain, false); });
  if (st->tls) st->acceptors.emplace_back([st] { st->accept_loop(*st->tls, true); });
  return std::unique_ptr<UpdateServiceServer>(new UpdateServiceServer(std::move(state)));
}

}  // namespace corvane::remoting
