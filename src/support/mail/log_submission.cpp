/*
 * Sends the user's logs to the support mailbox as a mail with a ZIP attached, and saves the same
 * ZIP locally on request. start_send_logs copies the form into a worker that runs send_logs, which
 * bundles, composes and delivers, then leaves one outcome in the slot shared with the dialog.
 * take_send_outcome, called on the UI side, moves that outcome into the dialog; the slot's mutex
 * guards this hand-over, and the worker touches no other part of the dialog. A failed send can
 * leave its archive in kept_bundle, which save_zip reuses and the next send deletes.
 */
#include "support/mail/log_submission.h"

#include <chrono>
#include <exception>
#include <system_error>

#include "base/text.h"
#include "net/smtp.h"
#include "platform/dialogs.h"
#include "platform/system.h"
#include "settings.h"
#include "support/logs/file_bytes.h"
#include "support/mail/mail_domain.h"
#include "support/mail/mail_header.h"
#include "support/mail/mailbox.h"
#include "support/mail/mime_message.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> usable_text(std::optional<std::string> text) {
  if (!text || text->empty() || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// A line break in a header value would start a header of its own.
std::string without_line_breaks(std::string_view text) {
  // Drops CR and LF and keeps the rest, so "PC\r\nBcc: x" becomes "PCBcc: x" and stays inside one
  // header.
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// Exactly one mailbox whose address is `written_address`, or nothing.
std::optional<Mailbox> mailbox_with_address(std::string_view text,
                                            std::string_view written_address) {
  // Comparing with the address as written catches text that parses but yields another address, for
  // instance because the display name before it changed how the whole was read.
  auto mailbox = parse_mailbox(text);
  if (!mailbox || mailbox->address != written_address) return std::nullopt;
  return mailbox;
}

// Names both the mail attachment and the proposal in the save dialog; the fixed name stands in
// when the real one cannot be turned into text and back unchanged.
std::string archive_file_name(const fs::path& archive) {
  std::string name = path_text(archive.filename());
  // Not Unicode: the text does not name the file again.
  return !name.empty() && path_from_text(name) == archive.filename() ? name : "Corvane_Logs.zip";
}

// Runs the steps in order and stops at the first failure. Once the bundle exists, each failure
// returned here carries the archive's path, so the user can still save the ZIP.
SendOutcome run_send(const fs::path& install_dir, const std::string& user_name,
                     const std::string& user_email, const std::string& description,
                     bool include_preferences, const SupportMail& mail,
                     const SendEnvironment& env) {
  // The const reference keeps the chosen function alive until run_send returns, since the
  // conditional yields a temporary.
  const BundleFunction& bundle_function =
      env.bundle ? env.bundle
                 : BundleFunction([](const fs::path& dir, std::string_view name,
                                     std::string_view email, std::string_view text, bool prefs) {
                     // The lambda picks the five-argument overload; the bare name bundle_logs is
                     // overloaded and could not be converted to a BundleFunction.
                     return bundle_logs(dir, name, email, text, prefs);
                   });
  auto bundle = bundle_function(install_dir, user_name, user_email, description,
                                include_preferences);
  if (!bundle) return SendFailed{bundle.error(), std::nullopt};
  const fs::path& archive = bundle->archive_path;

  auto bytes = read_file_bytes(archive);
  if (!bytes)
    return SendFailed{"Unable to read log archive: " + c_error_text(bytes.error()), archive};

  MailContent content;
  content.machine = env.computer_name.value_or("unknown");
  std::string windows_user = env.user_name.value_or("user");
  content.sender_name = std::string(trim(user_name));
  // The sender name falls back from the form to the account name and then to "user": a form
  // holding only blanks on a machine without a usable account name sends as "user".
  if (content.sender_name.empty()) content.sender_name = windows_user;
  content.email = std::string(trim(user_email));
  content.files_included = bundle->files_included;
  content.files_skipped = bundle->files_skipped;
  content.description = std::string(trim(description));
  if (content.description.empty()) content.description = "(none provided)";
  content.attachment_name = archive_file_name(archive);
  content.attachment = std::move(*bytes);

  auto composed = compose_support_mail(content, mail);
  if (!composed) return SendFailed{composed.error(), archive};

  SmtpDelivery delivery;
  delivery.host = mail.relay_host;
  delivery.port = mail.relay_port;
  delivery.helo_name = env.helo_name;
  delivery.mail_from = composed->mail_from;
  delivery.recipients = {mail.mailbox};
  delivery.message = std::move(composed->message);
  if (auto sent = smtp_send(delivery); !sent)
    return SendFailed{"Failed to deliver email through " + mail.relay_host + ":" +
                          std::to_string(mail.relay_port) + ": " + sent.error(),
                      archive};
  // The archive is still on disk here; take_send_outcome deletes it when it takes this result.
  return SendSent{*bundle};
}

}  // namespace

SupportMail default_support_mail() {
  // The values follow the field order of SupportMail; the first two are both strings, so swapping
  // them would still compile.
  return {settings::support_mailbox, settings::mail_relay, 587, settings::email_build_tag};
}

// Leaves `bundle` empty, which makes run_send use bundle_logs.
SendEnvironment current_send_environment() {
  SendEnvironment env;
  env.computer_name = usable_text(computer_name());
  env.user_name = usable_text(user_name());
  env.helo_name = smtp_helo_name();
  return env;
}

// Builds the body, checks both addresses, then writes the headers. An email without "@" cannot be
// a sender, so the support mailbox takes its place: for "ann" the From address is the mailbox and
// Reply-To is left out, while the body still shows "<ann>" for the reader.
Result<ComposedMail> compose_support_mail(const MailContent& c, const SupportMail& mail) {
  bool email_usable = c.email.find('@') != std::string::npos;
  const std::string& sender_address_text = email_usable ? c.email : mail.mailbox;
  std::string sender_text = c.sender_name + " <" + sender_address_text + ">";
  std::string address_suffix = c.email.empty() ? "" : " <" + c.email + ">";

  std::string body;
  auto line = [&](const std::string& text) { body += text + "\r\n"; };
  line("Submitted From: CorvaneLauncher.exe (" + mail.build_tag + ")");
  line("User: " + c.sender_name + address_suffix);
  line("Machine: " + c.machine);
  line("Bundled Files: " + std::to_string(c.files_included) +
       " (Skipped: " + std::to_string(c.files_skipped) + ")");
  line("");
  line("Description:");
  line(c.description);

  auto sender = mailbox_with_address(sender_text, sender_address_text);
  if (!sender) return fail("Invalid sender address: " + sender_text);
  auto support = mailbox_with_address(mail.mailbox, mail.mailbox);
  if (!support) return fail("Invalid recipient address: " + mail.mailbox);
  // Converted only after the check above, which compares against the address as the user wrote it.
  // The headers, the Message-ID and the envelope all use the converted form.
  sender->address = ascii_mail_address(sender->address);
  Mailbox recipient{"Corvane Support", ascii_mail_address(support->address)};

  // Machine and sender name come from outside the program, so their line breaks are removed before
  // they enter a header.
  std::string subject = "Corvane Error Logs - " + without_line_breaks(c.machine) + " (" +
                        without_line_breaks(c.sender_name) + ")";
  MixedMessage message;
  message.headers = {{"From", mailbox_value(*sender)},
                     {"To", mailbox_value(recipient)},
                     {"Subject", unstructured_value(subject)}};
  if (email_usable) message.headers.push_back({"Reply-To", mailbox_value(*sender)});
  message.headers.push_back({"Date", mail_date(std::chrono::system_clock::now())});
  message.headers.push_back({"Message-ID", new_message_id(sender->address)});
  message.headers.push_back({"MIME-Version", "1.0"});
  message.text = std::move(body);
  message.attachment = {"application/zip", c.attachment_name, c.attachment};

  ComposedMail composed;
  // The envelope sender equals the From address, including when that is the support mailbox.
  composed.mail_from = sender->address;
  composed.message = write_mixed_message(message);
  return composed;
}

void send_logs(fs::path install_dir, std::string user_name, std::string user_email,
               std::string description, bool include_preferences, OutcomeSlotHandle slot,
               VisibleFlag window_visible, Ui ui, SupportMail mail,
               std::optional<SendEnvironment> env) {
  // Holds a failure from the start, so an exception of unknown type, which the last handler
  // swallows without text, still gives the dialog an outcome.
  SendOutcome outcome = SendFailed{"Unexpected error", std::nullopt};
  try {
    // Gathered inside the try, so a throw here is reported as a failed send and does not escape
    // the worker.
    if (!env) env = current_send_environment();
    outcome = run_send(install_dir, user_name, user_email, description, include_preferences, mail,
                       *env);
  } catch (const std::exception& e) {
    outcome = SendFailed{std::string("Unexpected error: ") + e.what(), std::nullopt};
  } catch (...) {
  }
  {
    // Each path through the try ends here; without an outcome in the slot the dialog would stay in
    // its sending state. The repaint comes after the store, so the frame it causes can find the
    // outcome.
    std::lock_guard lock(slot->mutex);
    slot->outcome = std::move(outcome);
  }
  if (window_visible) repaint_if_visible(*window_visible, ui);
}

SubmitLogsDialog make_submit_logs_dialog() {
  SubmitLogsDialog dialog;
  dialog.user_name = user_name();
  return dialog;
}

std::string submit_logs_intro(const SupportMail& mail) {
  return "Bundles local .log and .queue files (plus optional Preferences) into a ZIP and sends "
         "it to " +
         mail.mailbox + ".";
}

void start_send_logs(SubmitLogsDialog& dialog, const fs::path& install_dir,
                     VisibleFlag window_visible, Ui ui, const SupportMail& mail,
                     WorkerStarter worker, std::optional<SendEnvironment> env) {
  dialog.sending = true;
  dialog.status = DialogStatus{false, "Bundling and sending logs to " + mail.mailbox + "..."};
  // The new send builds its own archive, so the one kept from an earlier failure is deleted. An
  // error while deleting is ignored.
  if (dialog.kept_bundle) {
    std::error_code ec;
    fs::remove(*dialog.kept_bundle, ec);
    dialog.kept_bundle.reset();
  }
  // The form fields are captured by value, so later edits in the dialog do not reach a running
  // send. The shared slot handle keeps the slot alive even if the dialog is gone first. `mutable`
  // lets the body move its copies on.
  std::function<void()> body = [install_dir, name = dialog.user_name, email = dialog.user_email,
                                text = dialog.description, prefs = dialog.include_preferences,
                                slot = dialog.slot, window_visible, ui, mail,
                                env = std::move(env)]() mutable {
    send_logs(install_dir, std::move(name), std::move(email), std::move(text), prefs, slot,
              window_visible, ui, mail, std::move(env));
  };
  // When no worker starts, nothing will fill the slot, so `sending` must be cleared here.
  if (auto started = start_worker(worker, std::move(body)); !started) {
    dialog.sending = false;
    dialog.status = DialogStatus{
        true, "Send failed: " + started.error() + ". Use 'Save ZIP...' to save locally."};
  }
}

// Returns false and leaves the dialog alone while no outcome is waiting.
bool take_send_outcome(SubmitLogsDialog& dialog, const SupportMail& mail) {
  std::optional<SendOutcome> outcome;
  {
    std::lock_guard lock(dialog.slot->mutex);
    // Swapping with an empty optional clears the slot, so an outcome is taken once, and the file
    // work below runs without the lock.
    outcome.swap(dialog.slot->outcome);
  }
  if (!outcome) return false;
  dialog.sending = false;
  if (auto* sent = std::get_if<SendSent>(&*outcome)) {
    std::error_code ec;
    fs::remove(sent->bundle.archive_path, ec);
    dialog.kept_bundle.reset();
    dialog.status = DialogStatus{false, "Error logs sent to " + mail.mailbox + " (" +
                                            std::to_string(sent->bundle.files_included) +
                                            " file(s))."};
  } else {
    auto& failed = std::get<SendFailed>(*outcome);
    // Empty when bundling itself failed or an exception ended the send; "Save ZIP..." then builds
    // a new archive.
    dialog.kept_bundle = failed.archive;
    dialog.status = DialogStatus{
        true, "Send failed: " + failed.error + ". Use 'Save ZIP...' to save locally."};
  }
  return true;
}

// Saves the archive of a failed send if there is one, otherwise bundles on the calling thread,
// which waits for it.
void save_zip(SubmitLogsDialog& dialog, const fs::path& install_dir, const SavePathChooser& choose,
              const BundleFunction& bundle) {
  std::error_code ec;
  fs::path archive;
  bool fresh = false;
  // The kept file may have been removed meanwhile; a missing file or a failed check leads to a new
  // bundle.
  if (dialog.kept_bundle && fs::exists(*dialog.kept_bundle, ec)) {
    archive = *dialog.kept_bundle;
  } else {
    auto built = bundle ? bundle(install_dir, dialog.user_name, dialog.user_email,
                                 dialog.description, dialog.include_preferences)
                        : bundle_logs(install_dir, dialog.user_name, dialog.user_email,
                                      dialog.description, dialog.include_preferences);
    if (!built) {
      dialog.status = DialogStatus{true, built.error()};
      return;
    }
    archive = built->archive_path;
    fresh = true;
  }

  std::string proposed = archive_file_name(archive);
  std::optional<fs::path> target =
      choose ? choose(proposed)
             : save_file_dialog("Save Log Archive", proposed, FileFilter{"ZIP Archive", "*.zip"});
  // Cancelling leaves the status text as it was.
  if (target) {
    // Without overwrite_existing, a target that already exists would be reported as an error.
    fs::copy_file(archive, *target, fs::copy_options::overwrite_existing, ec);
    if (ec)
      dialog.status = DialogStatus{true, "Failed to save ZIP: " + error_code_text(ec)};
    else
      dialog.status = DialogStatus{false, "Saved archive to " + path_text(*target)};
  }
  // An archive built for this call is deleted whether it was saved, cancelled or failed to copy. A
  // kept one stays, so the user can save it again until the next send removes it.
  if (fresh) fs::remove(archive, ec);
}

}  // namespace corvane
