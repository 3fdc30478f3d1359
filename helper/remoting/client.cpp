#include "remoting/client.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>

#include "base/text.h"
#include "remoting/connection.h"
#include "remoting/contract.h"
#include "remoting/download_reply.h"
#include "remoting/frame.h"
#include "remoting/messages.h"

namespace corvane::remoting {

namespace {

using updates::Remote;
using updates::RemoteError;

// Failures found on this side carry this class name, while an exception the service returned keeps
// its own, so a caller can tell the two apart.
const char* kTransportError = "System.Runtime.Remoting.RemotingException";

std::unexpected<RemoteError> transport_error(std::string message) {
  return std::unexpected(RemoteError{kTransportError, std::move(message)});
}

// Gives at most one decimal, cut and not rounded: 2000 ms is "2", 1500 ms is "1.5" and 1050 ms is
// "1.0".
std::string seconds(std::chrono::milliseconds ms) {
  auto n = ms.count();
  std::string s = std::to_string(n / 1000);
  if (n % 1000) s += "." + std::to_string((n % 1000) / 100);
  return s;
}

// The most a reply may hold, by what the call returns: a chunk of a file with the message
// around it, a list of instructions, or something small. A reply that announces more is
// refused before its body is read.
constexpr std::size_t kSmallReplyBytes = 64 << 10;
constexpr std::size_t kInstructionsReplyBytes = 8 << 20;
constexpr std::size_t kReplyEnvelopeBytes = 1024;

// A chunk of 131072 bytes allows a reply of 132096. Short lengths still get 65536, since an
// exception may come back in place of the bytes. The sum is formed unsigned, so adding the
// envelope cannot overflow a large length.
std::size_t reply_bytes_for(std::int64_t length) {
  if (length <= 0) return kSmallReplyBytes;
  auto bytes = static_cast<std::uint64_t>(length) + kReplyEnvelopeBytes;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(bytes, kSmallReplyBytes, SIZE_MAX / 2));
}

TypeRef runtime_type(const char* name) { return TypeRef{name, std::string(kRuntimeAssembly)}; }
TypeRef our_type(const char* name) {
  return TypeRef{std::string("KESTA.Library.AutoUpdates.") + name, std::string(kTypesAssembly)};
}

class Proxy : public updates::IUpdateService {
 public:
  Proxy(std::string url, ServiceUrl parsed, RemotingOptions options)
      : url_(std::move(url)), target_(std::move(parsed)), options_(std::move(options)) {}

  // Replaces connection_ only on success. exchange calls it with the lock held;
  // connect_update_service calls it before anyone else has the proxy.
  Result<void> open() {
    auto deadline = Clock::now() + options_.connect_timeout;
    auto c = target_.tls ? connect_tls(target_.host, target_.port, TlsClientOptions{options_.ca_file}, deadline)
                         : connect_tcp(target_.host, target_.port, deadline);
    if (!c) {
      // The connect functions report a plain error, so the clock decides whether it is described
      // as a timeout or passed on with its own text.
      if (Clock::now() >= deadline)
        return fail("No connection to " + target_.host + ":" + std::to_string(target_.port) + " within " +
                    seconds(options_.connect_timeout) + " seconds.");
      return fail(c.error());
    }
    connection_ = std::move(*c);
    return {};
  }

  Remote<std::string> OpenSession(const std::string& token) override {
    Graph g;
    return string_result(
        call(g, "OpenSession", {token}, {runtime_type("System.String")}, kSmallReplyBytes));
  }
  Remote<std::string> OpenSession(const std::string& token, const std::optional<std::string>& client_id) override {
    Graph g;
    Value id = Null{};
    if (client_id) id = *client_id;
    return string_result(call(g, "OpenSession", {token, id},
                              {runtime_type("System.String"), runtime_type("System.String")},
                              kSmallReplyBytes));
  }
  Remote<updates::Bytes> Ping(const updates::Bytes& data) override {
    Graph g;
    Value bytes = add_bytes(g, data);
    auto r = call(g, "Ping", {bytes}, {}, reply_bytes_for(static_cast<std::int64_t>(data.size())));
    if (!r) return std::unexpected(r.error());
    auto b = read_bytes(r->stream.graph, r->value);
    if (!b) return transport_error("Unreadable reply to Ping: " + b.error());
    return b->value_or(updates::Bytes{});
  }
  Remote<updates::UpdateInstructionCollection> CheckForUpdates(const std::string& session_id,
                                                              const updates::FileInformationCollection& files) override {
    Graph g;
    Value list = add_file_information_collection(g, files);
    return instructions(call(g, "CheckForUpdates", {session_id, list},
                             {runtime_type("System.String"), our_type("FileInformationCollection")},
                             kInstructionsReplyBytes));
  }
  Remote<updates::UpdateInstructionCollection> CheckForUpdates(const std::string& session_id,
                                                              const updates::FileInformationCollection& files,
                                                              bool full_refresh) override {
    Graph g;
    Value list = add_file_information_collection(g, files);
    return instructions(call(g, "CheckForUpdates", {session_id, list, make_bool(full_refresh)},
                             {runtime_type("System.String"), our_type("FileInformationCollection"),
                              runtime_type("System.Boolean")},
                             kInstructionsReplyBytes));
  }
  Remote<std::optional<updates::Bytes>> DownloadFile(const std::string& session_id,
                                                     const updates::FileInformation& file) override {
    Graph g;
    Value f = add_file_information(g, file);
    return bytes_result(call(g, "DownloadFile", {session_id, f},
                             {runtime_type("System.String"), our_type("FileInformation")},
                             SIZE_MAX));
  }
  Remote<std::optional<updates::Bytes>> DownloadFile(const std::string& session_id,
                                                     const updates::FileInformation& file,
                                                     std::int64_t start_index, std::int64_t length) override {
    Graph g;
    Value f = add_file_information(g, file);
    return bytes_result(call(g, "DownloadFile",
                             {session_id, f, make_int64(start_index), make_int64(length)},
                             {runtime_type("System.String"), our_type("FileInformation"),
                              runtime_type("System.Int64"), runtime_type("System.Int64")},
                             reply_bytes_for(length)));
  }
  Remote<std::optional<std::size_t>> DownloadFileInto(const std::string& session_id,
                                                      const updates::FileInformation& file,
                                                      std::int64_t start_index, std::int64_t length,
                                                      ByteSink& sink) override {
    if (!ranges_ || !ranges_->serves(session_id, file, length))
      ranges_.emplace(*this, session_id, file, length);
    // A full answer is most likely followed by a request for the range after it, so that
    // request goes out as soon as the answer shows a full chunk: the service then has it at
    // hand when it has sent this answer. A caller that asks for anything else gets a fresh
    // connection (the one answer still on the way could not be told apart).
    auto next = [&](std::size_t got) -> std::optional<Frame> {
      if (length <= 0 || got != static_cast<std::size_t>(length) ||
          start_index > std::numeric_limits<std::int64_t>::max() - 2 * length)
        return std::nullopt;
      return ranges_->request(start_index + length);
    };
    std::optional<PayloadPlace> direct;  // the bytes went to the sink's file as they came
    std::size_t taken = 0;
    auto read_body = [&](std::size_t body_length, Clock::time_point deadline) -> Result<void> {
      if (reply_.body.size() < body_length) reply_.body.resize(body_length);
      auto place = read_download_reply(*connection_, std::span(reply_.body.data(), body_length), sink, taken,
                                       [&](std::size_t got) { return send_ahead(next(got), deadline); }, deadline);
      reply_.body.resize(body_length);
      if (!place) return std::unexpected(place.error());
      direct = *place;
      return {};
    };
    // The reply's bytes stay in reply_ until the next call.
    auto r = exchange(ranges_->request(start_index), true, read_body, reply_bytes_for(length));
    auto unusable = [&](std::unexpected<RemoteError> error) {
      if (taken > 0) sink.take_back(taken);
      return error;
    };
    if (!r) return unusable(std::unexpected(r.error()));
    auto b = view_bytes(r->stream.graph, r->value);
    if (!b) return unusable(transport_error("Unreadable file data from the update service: " + b.error()));
    if (direct && !(*b && (*b)->data() == reply_.body.data() + direct->at && (*b)->size() == direct->length))
      return unusable(transport_error("Unreadable file data from the update service: its bytes are not where they seemed."));
    {
      std::lock_guard lock(mutex_);
      if (!*b || !next((*b)->size())) {
        forget_ahead();
      } else if (!ahead_ && connection_) {
        // Read through memory: the next request still goes out before the sink has these.
        if (!send_ahead(next((*b)->size()), Clock::now() + options_.reply_timeout)) connection_.reset();
      }
    }
    if (!*b) return std::optional<std::size_t>{};
    if (!direct) sink.append(**b);
    return std::optional<std::size_t>{(*b)->size()};
  }
  void DownloadFileSoon(const std::string& session_id, const updates::FileInformation& file,
                        std::int64_t start_index, std::int64_t length) override {
    if (!ranges_ || !ranges_->serves(session_id, file, length))
      ranges_.emplace(*this, session_id, file, length);
    std::lock_guard lock(mutex_);
    // Only on a connection in use with nothing on its way: a request sent ahead must be the
    // one whose reply comes next.
    if (ahead_ || !connection_ || connection_->input_pending()) return;
    if (!send_ahead(ranges_->request(start_index), Clock::now() + options_.reply_timeout))
      connection_.reset();
  }
  Remote<void> CloseSession(const std::string& session_id) override {
    {
      // Saying goodbye to a service that did not answer the last call would cost another full
      // wait for a connection; its sessions end without it.
      std::lock_guard lock(mutex_);
      if (!connection_ && unreachable_)
        return transport_error("The update service did not answer the last call.");
    }
    Graph g;
    auto r = call(g, "CloseSession", {session_id}, {}, kSmallReplyBytes);
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  // The signature tells the service which overload is meant where one method name has several, as
  // with OpenSession or DownloadFile. Ping and CloseSession have a single form and pass an empty
  // one.
  Frame request_frame(const Graph& g, const char* method, std::vector<Value> args,
                      std::vector<TypeRef> signature) const {
    OutgoingCall c;
    c.method_name = method;
    c.type_name = std::string(kServiceInterface) + ", " + std::string(kTypesAssembly);
    c.args = std::move(args);
    c.signature = std::move(signature);
    Frame request;
    request.operation = operation::Request;
    request.request_uri = url_;
    request.content_type = "application/octet-stream";
    request.body = encode_call(g, c);
    return request;
  }

  Frame download_request(const std::string& session_id, const updates::FileInformation& file,
                         std::int64_t start_index, std::int64_t length) const {
    Graph g;
    Value f = add_file_information(g, file);
    return request_frame(g, "DownloadFile", {session_id, f, make_int64(start_index), make_int64(length)},
                         {runtime_type("System.String"), our_type("FileInformation"),
                          runtime_type("System.Int64"), runtime_type("System.Int64")});
  }

  // The ranged DownloadFile requests of one file differ in their start index alone, so the
  // request is encoded once and each chunk's index written into its place. The place is
  // found by encoding two indexes that differ in every byte, and checked with a third.
  class DownloadRanges {
   public:
    // When any check below fails, at_ stays empty or is reset, and request encodes each call in
    // full: slower, but with the same result. The session id and file are copied because the
    // object outlives the call that created it.
    DownloadRanges(const Proxy& proxy, const std::string& session_id, const updates::FileInformation& file,
                   std::int64_t length)
        : proxy_(proxy), session_id_(session_id), file_(file), length_(length),
          template_(proxy.download_request(session_id, file, 0, length)) {
      // The index -1 is eight bytes of FF and 0 is eight bytes of 00, so the first difference
      // between the two bodies is the index's first byte, whatever the byte order.
      Bytes ones = proxy.download_request(session_id, file, -1, length).body;
      const Bytes& zeros = template_.body;
      if (ones.size() != zeros.size()) return;
      auto first = std::mismatch(zeros.begin(), zeros.end(), ones.begin()).first;
      std::size_t at = static_cast<std::size_t>(first - zeros.begin());
      // Past the eight bytes both bodies must agree again; a further difference would mean that
      // the index also affects another part of the message. The size is compared first so that the
      // iterators stay within the body.
      if (at + 8 > zeros.size() || !std::equal(zeros.begin() + static_cast<std::ptrdiff_t>(at + 8), zeros.end(),
                                               ones.begin() + static_cast<std::ptrdiff_t>(at + 8)))
        return;
      at_ = at;
      // All eight bytes differ, so a wrong byte order or a shifted place shows up when the patched
      // body is compared with a freshly encoded one.
      const std::int64_t probe = 0x0102030405060708;
      if (request(probe).body != proxy.download_request(session_id, file, probe, length).body) at_.reset();
    }
    bool serves(const std::string& session_id, const updates::FileInformation& file, std::int64_t length) const {
      return session_id == session_id_ && file == file_ && length == length_;
    }
    Frame request(std::int64_t start) const {
      if (!at_) return proxy_.download_request(session_id_, file_, start, length_);
      Frame f = template_;
      auto bits = static_cast<std::uint64_t>(start);
      // Lowest byte first: a start of 131072, or 0x20000, is written as 00 00 02 00 00 00 00 00.
      for (std::size_t i = 0; i < 8; ++i) f.body[*at_ + i] = static_cast<std::uint8_t>(bits >> (8 * i));
      return f;
    }

   private:
    // The reference stays valid because the object lives in ranges_, a member of the very proxy it
    // refers to.
    const Proxy& proxy_;
    std::string session_id_;
    updates::FileInformation file_;
    std::int64_t length_;
    Frame template_;
    std::optional<std::size_t> at_;  // where the start index lies in the body
  };

  Remote<IncomingReturn> call(const Graph& g, const char* method, std::vector<Value> args,
                              std::vector<TypeRef> signature, std::size_t max_reply) {
    return exchange(request_frame(g, method, std::move(args), std::move(signature)), false, {},
                    max_reply);
  }

  // Sends a request (unless it went out ahead already) and reads its reply. read_body, when
  // given, reads the reply body of the given length into reply_.
  using BodyReader = std::function<Result<void>(std::size_t, Clock::time_point)>;
  Remote<IncomingReturn> exchange(Frame request, bool borrow_arrays, const BodyReader& read_body,
                                  std::size_t max_reply) {
    std::lock_guard lock(mutex_);
    auto deadline = Clock::now() + options_.reply_timeout;
    const std::size_t reply_limit = std::min(max_reply, options_.max_reply_bytes);
    // Sent on a connection kept from an earlier call: the service may have closed it as idle
    // just while the request went out, unread. Such a request goes once more on a new
    // connection when the old one gave nothing back.
    bool kept = false;
    if (!ahead_ || *ahead_ != request.body) {
      forget_ahead();
      // A service closes connections that stay idle; such a one is replaced before it is used.
      if (connection_ && connection_->input_pending()) connection_.reset();
      kept = connection_ != nullptr;
      if (auto failed = send_request(request, deadline)) {
        if (!kept) return *failed;
        kept = false;
        if (auto again = send_request(request, deadline)) return *again;
      }
    }
    ahead_.reset();
    Result<void> received;
    const std::uint64_t before = connection_->bytes_received();
    auto length = read_frame_head(*connection_, reply_, reply_limit, deadline);
    if (!length && kept && connection_->bytes_received() == before && Clock::now() < deadline) {
      connection_.reset();
      if (auto again = send_request(request, deadline)) return *again;
      length = read_frame_head(*connection_, reply_, reply_limit, deadline);
    }
    if (!length) received = std::unexpected(length.error());
    else received = read_body ? read_body(*length, deadline) : read_frame_body(*connection_, reply_, *length, deadline);
    Frame* reply = &reply_;
    if (!received) {
      if (Clock::now() >= deadline)
        return broken("No reply from the update service within " +
                      seconds(options_.reply_timeout) + " seconds.");
      return broken("Reading the update service's reply failed: " + received.error());
    }
    if (reply->operation != operation::Reply) return broken("The update service sent no reply.");
    if (reply->status_code && *reply->status_code != 0)
      return broken("The update service refused the call: " +
                    reply->status_phrase.value_or(std::to_string(*reply->status_code)));
    unreachable_ = false;
    auto ret = decode_return(reply->body, borrow_arrays);
    if (!ret) return broken("Unreadable reply from the update service: " + ret.error());
    if (ret->exception) {
      forget_ahead();
      return std::unexpected(*ret->exception);
    }
    return std::move(*ret);
  }

  // Sends the request, on a new connection when there is none (the caller holds the lock);
  // the error when it could not.
  std::optional<std::unexpected<RemoteError>> send_request(const Frame& request,
                                                           Clock::time_point deadline) {
    if (!connection_) {
      if (auto o = open(); !o) {
        unreachable_ = true;
        return transport_error(o.error());
      }
    }
    auto sent = write_frame(*connection_, request, deadline);
    if (!sent) return broken("Sending to the update service failed: " + sent.error());
    return std::nullopt;
  }

  // Sends a request whose reply the next call reads (the caller holds the lock).
  Result<void> send_ahead(std::optional<Frame> request, Clock::time_point deadline) {
    if (!request) return {};
    auto sent = write_frame(*connection_, *request, deadline);
    if (!sent) return fail("Sending to the update service failed: " + sent.error());
    ahead_ = std::move(request->body);
    return {};
  }

  // A request sent ahead whose reply nobody will read: only a new connection is sure to be
  // past it.
  void forget_ahead() {
    if (ahead_) connection_.reset();
    ahead_.reset();
  }

  std::unexpected<RemoteError> broken(std::string message) {
    connection_.reset();  // the stream's position is unknown now; the next call reconnects
    ahead_.reset();
    unreachable_ = true;
    return transport_error(std::move(message));
  }

  static Remote<std::string> string_result(Remote<IncomingReturn> r) {
    if (!r) return std::unexpected(r.error());
    if (r->stream.graph.is_null(r->value)) return transport_error("The update service returned no session.");
    auto s = r->stream.graph.string(r->value);
    if (!s) return transport_error("The update service returned no text.");
    return *s;
  }
  // A null list means the same to callers as an empty one: nothing to update.
  static Remote<updates::UpdateInstructionCollection> instructions(Remote<IncomingReturn> r) {
    if (!r) return std::unexpected(r.error());
    if (r->stream.graph.is_null(r->value)) return updates::UpdateInstructionCollection{};
    auto c = read_update_instruction_collection(r->stream.graph, r->value);
    if (!c) return transport_error("Unreadable instructions from the update service: " + c.error());
    return std::move(*c);
  }
  static Remote<std::optional<updates::Bytes>> bytes_result(Remote<IncomingReturn> r) {
    if (!r) return std::unexpected(r.error());
    auto b = take_bytes(r->stream.graph, r->value);
    if (!b) return transport_error("Unreadable file data from the update service: " + b.error());
    return std::move(*b);
  }

  std::string url_;
  ServiceUrl target_;
  RemotingOptions options_;
  // Covers a whole exchange, including the wait for the reply, so a second caller may block for as
  // long as the reply timeout and a connect take.
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  Frame reply_;  // kept, so its buffer serves every reply
  std::optional<DownloadRanges> ranges_;
  std::optional<Bytes> ahead_;  // the body of the request sent ahead, whose reply is on its way
  bool unreachable_ = false;    // the last call got no reply: no connection, or it broke
};

}  // namespace

// Splits the address into scheme, host, port and path; the scheme is compared in lower case and
// decides whether TLS is used. The port is required, while a missing path gives an empty one.
Result<ServiceUrl> parse_service_url(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return fail("Not a service address: " + url);
  std::string scheme = ascii_lower(url.substr(0, sep));
  ServiceUrl u;
  if (scheme == "gtcp") u.tls = true;
  else if (scheme != "tcp") return fail("Unsupported protocol \"" + url.substr(0, sep) + "\" in " + url);
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "" : rest.substr(slash + 1);
  std::string port_text;
  // A bracketed host contains colons itself, so the port is looked for after the closing bracket.
  // When none follows, port_text stays empty and the port check below refuses the address.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string::npos) return fail("Not a service address: " + url);
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    if (colon == std::string::npos) return fail("The service address has no port: " + url);
    u.host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (u.host.empty()) return fail("The service address has no host: " + url);
  // The order of the tests matters: std::stoul throws on text without digits and on overflow, and
  // by the time it runs the text is known to be one to five digits. 65535 passes, 65536 and 0 are
  // refused.
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port_text) == 0 || std::stoul(port_text) > 65535)
    return fail("The service address has no valid port: " + url);
  u.port = static_cast<std::uint16_t>(std::stoul(port_text));
  return u;
}

// Connects at once, so an address nobody answers at fails here and the caller can try the next
// one, instead of finding out at the first call.
Result<std::unique_ptr<updates::IUpdateService>> connect_update_service(const std::string& url,
                                                                       const RemotingOptions& options) {
  auto parsed = parse_service_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  // Has to happen before the first write: on POSIX systems, writing to a connection the other side
  // has closed raises a signal that ends the process by default, where exchange expects an error
  // it can report.
  ignore_broken_pipes();
  auto proxy = std::make_unique<Proxy>(url, *parsed, options);
  if (auto o = proxy->open(); !o) return std::unexpected(o.error());
  return std::unique_ptr<updates::IUpdateService>(std::move(proxy));
}

}  // namespace corvane::remoting
