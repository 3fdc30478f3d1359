/*
 * Delivers one mail message to a relay through curl, over a connection that must switch to TLS.
 * smtp_send checks the addresses, builds the recipient list, the URL and the options, and then
 * runs the transfer, during which curl pulls the message text through read_message. The Reader,
 * the message behind it and the recipient list are lent to curl, not copied, so they have to stay
 * alive until curl_easy_perform returns.
 */
#include "net/smtp.h"

#include <curl/curl.h>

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

}  // namespace

std::string smtp_helo_name() {
  std::string name = dns_host_name();
  return name.empty() ? "[127.0.0.1]" : name;
}

Result<void> smtp_send(const SmtpDelivery& delivery) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // The checks come before any connection, so one bad recipient stops the delivery for all of
  // them.
  if (!safe_address(delivery.mail_from)) return fail("invalid sender address");
  for (const auto& recipient : delivery.recipients)
    if (!safe_address(recipient)) return fail("invalid recipient address");

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("cannot start the mail transfer");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> recipients(nullptr, curl_slist_free_all);
  for (const auto& recipient : delivery.recipients) {
    curl_slist* grown = curl_slist_append(recipients.get(), ("<" + recipient + ">").c_str());
    if (!grown) return fail("out of memory");
    // Appending to a non-empty list returns the same head, so reset without release would free the
    // list it is about to keep. When the append fails, the old list is still owned here and is
    // freed on return.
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
  // Less than one byte a second for the whole timeout ends the transfer. No option limits the
  // total time, so a large message may take longer than the timeout while it keeps moving.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return fail(error[0] ? std::string(error) : curl_easy_strerror(rc));
  return {};
}

}  // namespace corvane
