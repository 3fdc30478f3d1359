#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "state/launch_status.h"
#include "state/ui.h"
#include "state/worker_starter.h"
#include "support/logs/log_bundle.h"

namespace corvane {

// Where support mail goes and how the first body line names this build.
struct SupportMail {
  std::string mailbox;
  std::string relay_host;
  std::uint16_t relay_port = 587;
  std::string build_tag;
};
SupportMail default_support_mail();  // from the build's settings

struct SendSent {
  LogBundle bundle;
};
struct SendFailed {
  std::string error;
  std::optional<std::filesystem::path> archive;  // kept for "Save ZIP..."
};
using SendOutcome = std::variant<SendSent, SendFailed>;

// Written once by the send worker, taken by the UI thread.
struct OutcomeSlot {
  std::mutex mutex;
  std::optional<SendOutcome> outcome;
};
using OutcomeSlotHandle = std::shared_ptr<OutcomeSlot>;

// bundle_logs, or a test's own.
using BundleFunction = std::function<Result<LogBundle>(
    const std::filesystem::path& install_dir, std::string_view user_name,
    std::string_view user_email, std::string_view description, bool include_preferences)>;

// What the worker needs besides the form; gathered on the worker when not given.
struct SendEnvironment {
  std::optional<std::string> computer_name;  // absent when unset or not valid UTF-8
  std::optional<std::string> user_name;      // USERNAME
  std::string helo_name;
  BundleFunction bundle;  // bundle_logs when empty
};
SendEnvironment current_send_environment();

// The worker body: bundles, composes and delivers, then stores the outcome and repaints.
void send_logs(std::filesystem::path install_dir, std::string user_name, std::string user_email,
               std::string description, bool include_preferences, OutcomeSlotHandle slot,
               VisibleFlag window_visible, Ui ui, SupportMail mail = default_support_mail(),
               std::optional<SendEnvironment> env = std::nullopt);

// The message and its envelope, as send_logs builds them.
struct ComposedMail {
  std::string mail_from;
  std::string message;  // CR LF line ends
};
struct MailContent {
  std::string machine;
  std::string sender_name;
  std::string email;  // trimmed
  unsigned files_included = 0;
  unsigned files_skipped = 0;
  std::string description;  // trimmed, "(none provided)" when empty
  std::string attachment_name;
  std::string attachment;  // the archive's bytes
};
Result<ComposedMail> compose_support_mail(const MailContent& content, const SupportMail& mail);

// The dialog's state; the UI thread owns it and draws it without changing it.
struct DialogStatus {
  bool is_error = false;
  std::string text;
  bool operator==(const DialogStatus&) const = default;
};

struct SubmitLogsDialog {
  bool open = false;
  std::string user_name;  // USERNAME at start-up
  std::string user_email;
  std::string description;
  bool include_preferences = true;
  bool sending = false;
  std::optional<DialogStatus> status;
  std::optional<std::filesystem::path> kept_bundle;
  OutcomeSlotHandle slot = std::make_shared<OutcomeSlot>();
};
SubmitLogsDialog make_submit_logs_dialog();

std::string submit_logs_intro(const SupportMail& mail);  // the label above the form

// "Send Logs": sets the dialog to sending and starts the worker, detached. `worker` runs
// the worker body; tests give their own to run it where they like.
void start_send_logs(SubmitLogsDialog& dialog, const std::filesystem::path& install_dir,
                     VisibleFlag window_visible, Ui ui,
                     const SupportMail& mail = default_support_mail(), WorkerStarter worker = {},
                     std::optional<SendEnvironment> env = std::nullopt);

// Once per frame: takes a finished send's outcome into the dialog. True when one was taken.
bool take_send_outcome(SubmitLogsDialog& dialog, const SupportMail& mail = default_support_mail());

// "Save ZIP...": `choose` gets the proposed file name and gives the chosen path, or none
// when the user cancels. Empty `choose` shows the platform's save dialog.
using SavePathChooser =
    std::function<std::optional<std::filesystem::path>(const std::string& proposed_name)>;
void save_zip(SubmitLogsDialog& dialog, const std::filesystem::path& install_dir,
              const SavePathChooser& choose = {}, const BundleFunction& bundle = {});

}  // namespace corvane
