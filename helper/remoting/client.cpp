#include "remoting/client.h"

#include <mutex>

#include "remoting/connection.h"
#include "remoting/contract.h"
#include "remoting/frame.h"
#include "remoting/messages.h"

namespace corvane::remoting {

namespace {

using updates::Remote;
using updates::RemoteError;

const char* kTransportError = "System.Runtime.Remoting.RemotingException";

std::unexpected<RemoteError> transport_error(std::string message) {
  return std::unexpected(RemoteError{kTransportError, std::move(message)});
}

std::string seconds(std::chrono::milliseconds ms) {
  auto n = ms.count();
  std::string s = std::to_string(n / 1000);
  if (n % 1000) s += "." + std::to_string((n % 1000) / 100);
  return s;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

TypeRef runtime_type(const char* name) { return TypeRef{name, std::string(kRuntimeAssembly)}; }
TypeRef our_type(const char* name) {
  return TypeRef{std::string("KESTA.Library.AutoUpdates.") + name, std::string(kTypesAssembly)};
}

class Proxy : public updates::IUpdateService {
 public:
  Proxy(std::string url, ServiceUrl parsed, RemotingOptions options)
      : url_(std::move(url)), target_(std::move(parsed)), options_(std::move(options)) {}

  Result<void> open() {
    auto deadline = Clock::now() + options_.connect_timeout;
    auto c = target_.tls ? connect_tls(target_.host, target_.port, TlsClientOptions{options_.ca_file}, deadline)
                         : connect_tcp(target_.host, target_.port, deadline);
    if (!c) {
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
    return string_result(call(g, "OpenSession", {token}, {runtime_type("System.String")}));
  }
  Remote<std::string> OpenSession(const std::string& token, const std::optional<std::string>& client_id) override {
    Graph g;
    Value id = Null{};
    if (client_id) id = *client_id;
    return string_result(call(g, "OpenSession", {token, id},
                              {runtime_type("System.String"), runtime_type("System.String")}));
  }
  Remote<updates::Bytes> Ping(const updates::Bytes& data) override {
    Graph g;
    Value bytes = add_bytes(g, data);
    auto r = call(g, "Ping", {bytes}, {});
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
                             {runtime_type("System.String"), our_type("FileInformationCollection")}));
  }
  Remote<updates::UpdateInstructionCollection> CheckForUpdates(const std::string& session_id,
                                                              const updates::FileInformationCollection& files,
                                                              bool full_refresh) override {
    Graph g;
    Value list = add_file_information_collection(g, files);
    return instructions(call(g, "CheckForUpdates", {session_id, list, make_bool(full_refresh)},
                             {runtime_type("System.String"), our_type("FileInformationCollection"),
                              runtime_type("System.Boolean")}));
  }
  Remote<std::optional<updates::Bytes>> DownloadFile(const std::string& session_id,
                                                     const updates::FileInformation& file) override {
    Graph g;
    Value f = add_file_information(g, file);
    return bytes_result(call(g, "DownloadFile", {session_id, f},
                             {runtime_type("System.String"), our_type("FileInformation")}));
  }
  Remote<std::optional<updates::Bytes>> DownloadFile(const std::string& session_id,
                                                     const updates::FileInformation& file,
                                                     std::int64_t start_index, std::int64_t length) override {
    Graph g;
    Value f = add_file_information(g, file);
    return bytes_result(call(g, "DownloadFile", {session_id, f, make_int64(start_index), make_int64(length)},
                             {runtime_type("System.String"), our_type("FileInformation"),
                              runtime_type("System.Int64"), runtime_type("System.Int64")}));
  }
  Remote<std::optional<std::size_t>> DownloadFileInto(const std::string& session_id,
                                                      const updates::FileInformation& file,
                                                      std::int64_t start_index, std::int64_t length,
                                                      const ByteSink& sink) override {
    Graph g;
    Value f = add_file_information(g, file);
    // The reply's bytes stay in reply_ until the next call.
    auto r = call(g, "DownloadFile", {session_id, f, make_int64(start_index), make_int64(length)},
                  {runtime_type("System.String"), our_type("FileInformation"),
                   runtime_type("System.Int64"), runtime_type("System.Int64")},
                  true);
    if (!r) return std::unexpected(r.error());
    auto b = view_bytes(r->stream.graph, r->value);
    if (!b) return transport_error("Unreadable file data from the update service: " + b.error());
    if (!*b) return std::optional<std::size_t>{};
    sink(**b);
    return std::optional<std::size_t>{(*b)->size()};
  }
  Remote<void> CloseSession(const std::string& session_id) override {
    Graph g;
    auto r = call(g, "CloseSession", {session_id}, {});
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  Remote<IncomingReturn> call(const Graph& g, const char* method, std::vector<Value> args,
                              std::vector<TypeRef> signature, bool borrow_arrays = false) {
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

    std::lock_guard lock(mutex_);
    // A service closes connections that stay idle; such a one is replaced before it is used.
    if (connection_ && connection_->input_pending()) connection_.reset();
    if (!connection_) {
      if (auto o = open(); !o) return transport_error(o.error());
    }
    auto deadline = Clock::now() + options_.reply_timeout;
    auto sent = write_frame(*connection_, request, deadline);
    if (!sent) return broken("Sending to the update service failed: " + sent.error());
    auto received = read_frame_into(*connection_, reply_, options_.max_reply_bytes, deadline);
    Frame* reply = &reply_;
    if (!received) {
      if (Clock::now() >= deadline)
        return broken("No reply from the update service within " +
                      seconds(options_.reply_timeout) + " seconds.");
      return broken("Reading the update service's reply failed: " + received.error());
    }
    if (reply->operation != operation::Reply) return broken("The update service sent no reply.");
    if (reply->status_code && *reply->status_code != 0)
      return broken("The update service refused the call: " + reply->status_phrase.value_or(std::to_string(*reply->status_code)));
    auto ret = decode_return(reply->body, borrow_arrays);
    if (!ret) return broken("Unreadable reply from the update service: " + ret.error());
    if (ret->exception) return std::unexpected(*ret->exception);
    return std::move(*ret);
  }

  std::unexpected<RemoteError> broken(std::string message) {
    connection_.reset();  // the stream's position is unknown now; the next call reconnects
    return transport_error(std::move(message));
  }

  static Remote<std::string> string_result(Remote<IncomingReturn> r) {
    if (!r) return std::unexpected(r.error());
    if (r->stream.graph.is_null(r->value)) return transport_error("The update service returned no session.");
    auto s = r->stream.graph.string(r->value);
    if (!s) return transport_error("The update service returned no text.");
    return *s;
  }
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
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  Frame reply_;  // kept, so its buffer serves every reply
};

}  // namespace

Result<ServiceUrl> parse_service_url(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return fail("Not a service address: " + url);
  std::string scheme = lower(url.substr(0, sep));
  ServiceUrl u;
  if (scheme == "gtcp") u.tls = true;
  else if (scheme != "tcp") return fail("Unsupported protocol \"" + url.substr(0, sep) + "\" in " + url);
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "" : rest.substr(slash + 1);
  std::string port_text;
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
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port_text) == 0 || std::stoul(port_text) > 65535)
    return fail("The service address has no valid port: " + url);
  u.port = static_cast<std::uint16_t>(std::stoul(port_text));
  return u;
}

Result<std::unique_ptr<updates::IUpdateService>> connect_update_service(const std::string& url,
                                                                       const RemotingOptions& options) {
  auto parsed = parse_service_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  ignore_broken_pipes();
  auto proxy = std::make_unique<Proxy>(url, *parsed, options);
  if (auto o = proxy->open(); !o) return std::unexpected(o.error());
  return std::unique_ptr<updates::IUpdateService>(std::move(proxy));
}

}  // namespace corvane::remoting
