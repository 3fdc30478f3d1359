#include "net/smtp.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "net/tls_trust.h"
#include "platform/system.h"

namespace corvane {

namespace {

struct Reader {
  const std::string* text;
  std::size_t position = 0;
};

std::size_t read_message(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* reader = static_cast<Reader*>(user);
  // The position never passes the text's size, so the subtraction cannot wrap. Once everything is
  // handed over this gives 0, which curl takes as the end of the upload.
  std::size_t n = std::min(size * count, reader->text->size() - reader->position);
  std::memcpy(buffer, reader->text->data() + reader->position, n);
  reader->position += n;
  return n;
}

// A line break or an angle bracket in an address would end the SMTP command early and
// let the rest be read as a command of its own.
bool safe_address(const std::string& address) {
  if (address.empty()) return false;
  for (unsigned char c : address)
    if (c < 0x20 || c == 0x7f || c == '<' || c == '>') return false;
  return true;
}

// The relay's replies as curl hands them over, one line per call: a line "250-..." goes on,
// a line "250 ..." ends the reply.
struct Replies {
  std::string current;  // the texts of the reply's lines so far, joined by blanks
  std::string code;     // its three digits
  std::string refusal;  // the last whole reply with a 4xx or 5xx code: code, blank, text
};

constexpr std::size_t kReplyMaxBytes = 200;

std::size_t take_reply_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* replies = static_cast<Replies*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() < 3) return n;
  const bool continued = line.size() > 3 && line[3] == '-';
  std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view{};
  if (replies->current.size() < kReplyMaxBytes * 2) {
    if (!replies->current.empty() && !text.empty()) replies->current += ' ';
    replies->current.append(text.substr(0, kReplyMaxBytes * 2));
  }
  replies->code = std::string(line.substr(0, 3));
  if (!continued) {
    // A refusal counts until a later step succeeds; the reply to QUIT ("221") comes after
    // the refusal that ended the transfer.
    if (replies->code[0] == '4' || replies->code[0] == '5')
      replies->refusal = replies->code + (replies->current.empty() ? "" : " " + replies->current);
    else if (replies->code != "221")
      replies->refusal.clear();
    replies->current.clear();
  }
  return n;
}

// A reply's text fit to show: no control characters, valid UTF-8, bounded.
std::string shown_reply(std::string_view reply) {
  std::string out;
  for (unsigned char c : reply)
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  return bound_text(utf8_lossy(out), kReplyMaxBytes);
}

// Curl names a refusal by the reply's code alone ("MAIL failed: 530"); the relay's
// explanation after the code says what to do about it.
std::string with_refusal_text(std::string error, const std::string& refusal) {
  if (refusal.empty()) return error;
  const std::string code = refusal.substr(0, 3);
  const std::string reply = shown_reply(refusal);
  if (error.ends_with(code) &&
      (error.size() == 3 || !std::isdigit(static_cast<unsigned char>(error[error.size() - 4]))))
    return error.substr(0, error.size() - 3) + reply;
  return error + ": " + reply;
}

}  // namespace

std::string smtp_helo_name() {
  std::string name = dns_host_name();
  return name.empty() ? "[127.0.0.1]" : name;
}

Result<void> smtp_send(const SmtpDelivery& delivery) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  if (!safe_address(delivery.mail_from)) return fail("invalid sender address");
  for (const auto& recipient : delivery.recipients)
    if (!safe_address(recipient)) return fail("invalid recipient address");

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("cannot start the mail transfer");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> recipients(nullptr, curl_slist_free_all);
  for (const auto& recipient : delivery.recipients) {
    curl_slist* grown = curl_slist_append(recipients.get(), ("<" + recipient + ">").c_str());
    if (!grown) return fail("out of memory");
    recipients.release();
    recipients.reset(grown);
  }

  // The URL's path is the name curl gives with EHLO.
  std::string url = "smtp://" + delivery.host + ":" + std::to_string(delivery.port) + "/" +
                    percent_encoded(delivery.helo_name, "-._~");
  std::string from = "<" + delivery.mail_from + ">";
  Reader reader{&delivery.message};
  char error[CURL_ERROR_SIZE] = {};
  long seconds = static_cast<long>(delivery.timeout.count());

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  apply_tls_trust(c);
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_message);
  curl_easy_setopt(c, CURLOPT_READDATA, &reader);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(delivery.message.size()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, seconds);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  Replies replies;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, take_reply_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &replies);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK)
    return fail(
        with_refusal_text(error[0] ? std::string(error) : curl_easy_strerror(rc), replies.refusal));
  return {};
}

}  // namespace corvane
