#include "update/helper_runner.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <system_error>

#include "base/text.h"
#include "base/windows_commands.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "text/lines.h"
#include "update/helper_output.h"
#include "update/helper_files.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {


// The whole trimmed text must be one number: "+3" gives 3, "3x" and "" give none, "inf" is
// accepted. The plus sign is taken off by hand because from_chars refuses it.
std::optional<float> parse_f32(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this check "+-3" would lose its plus and pass as -3.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  // from_chars also takes "nan(...)", which is not a number here.
  std::string_view unsigned_part = text.front() == '-' ? text.substr(1) : text;
  if (unsigned_part.size() > 3 && iequals(unsigned_part.substr(0, 3), "nan")) return std::nullopt;
  // Rounded once, straight to single precision: by way of a double, a number just past the
  // middle between two floats can land on the middle and round the wrong way.
  float single = 0.0f;
  auto [single_end, single_ec] = std::from_chars(text.data(), text.data() + text.size(), single);
  // Malformed text stops from_chars early and ends here. An out-of-range number is still consumed
  // whole, so it goes on to the double below.
  if (single_end != text.data() + text.size()) return std::nullopt;
  if (single_ec == std::errc()) return single;
  // Reached for numbers outside float's range; the double tells too large from too small: "1e39"
  // becomes infinity, "1e-60" becomes 0.
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // The form is valid; only the magnitude is beyond a double: let the C library round it.
    value = std::strtod(std::string(text).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // Converting a finite double beyond float's range is undefined in C++, so infinity is chosen
  // explicitly.
  if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max())
    return value < 0 ? -std::numeric_limits<float>::infinity()
                     : std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// Truncation toward zero into 0..4294967295; NaN gives 0.
std::uint32_t saturate_u32(float value) {
  // Written as a negated comparison so that NaN, for which every ordering comparison is false,
  // lands here with zero and the negatives.
  if (!(value > 0.0f)) return 0;
  // As a float this constant is 4294967296; the next float below is 4294967040, so whatever passes
  // this line fits the cast.
  if (value >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

unsigned saturate_count(std::uint64_t count) {
  return count > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                      : static_cast<unsigned>(count);
}

UpdateOutcome outcome_for(std::uint64_t count) {
  return count > 0 ? UpdateOutcome::updated(saturate_count(count)) : UpdateOutcome::up_to_date();
}

// A missing, unreadable or non-UTF-8 file reads as empty text. The caller then finds no count and
// no error line, and the exit status decides.
std::string read_text_file(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return {};
  return std::move(*bytes);
}

// The elevated helper runs with administrator rights and writes where it is told, so its
// output file must not sit at a name other users of a shared temporary directory could
// claim first (a planted link would redirect the write). It lives in a directory of our
// own, which nobody else can write into.
std::optional<fs::path> make_private_output_dir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  const std::string pid = std::to_string(current_process_id());
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path dir = temp_directory() / ("corvane_upd_" + pid + "_" + std::to_string(random()));
    std::error_code ec;
    // create_directory returns false without an error when the name already exists, so a directory
    // made by someone else is not adopted; another random name is tried, up to 16 in all.
    if (!fs::create_directory(dir, ec) || ec) continue;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    // Looked at after the permissions are narrowed, so an entry added between the two steps makes
    // this attempt fail. The last !ec checks the is_empty call itself.
    bool empty = !ec && fs::is_empty(dir, ec) && !ec;
    if (empty) return dir;
    fs::remove_all(dir, ec);
  }
  return std::nullopt;
}

}  // namespace

// Exactly one slash is required. "3/10" gives 3, 10 and 0.3; "12/10" keeps its numbers but the
// fraction is held at 1; "3/0" gives none.
std::optional<HelperProgress> parse_helper_progress(std::string_view payload) {
  auto slash = payload.find('/');
  if (slash == std::string_view::npos || payload.find('/', slash + 1) != std::string_view::npos)
    return std::nullopt;
  auto current = parse_f32(payload.substr(0, slash));
  auto total = parse_f32(payload.substr(slash + 1));
  // The negated comparison also refuses a NaN total. An infinite one passes, and "inf/inf" yields
  // the NaN handled below.
  if (!current || !total || !(*total > 0.0f)) return std::nullopt;
  float fraction = *current / *total;
  // A NaN would leave the progress bar without a meaning; show it empty.
  fraction = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
  return HelperProgress{saturate_u32(*current), saturate_u32(*total), fraction};
}

// "+7" gives 7; "-7", "7.0" and an empty payload give none, and so does a number too large for 64
// bits.
std::optional<std::uint64_t> parse_helper_count(std::string_view payload) {
  std::string_view text = trim(payload);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// -PassThru yields the process object whose exit code the last statement passes on as PowerShell's
// own; without it the helper's result would be lost.
std::string elevated_helper_command(const fs::path& updater_path, const fs::path& output_file,
                                    const fs::path& install_dir) {
  // The output file is one element of the argument list, quoted again for the helper's
  // own command line because the path may hold blanks.
  return "$p = Start-Process -FilePath " + powershell_quote(path_text(updater_path)) +
         " -ArgumentList '-update','-outfile'," +
         powershell_quote("\"" + path_text(output_file) + "\"") + " -WorkingDirectory " +
         powershell_quote(path_text(install_dir)) +
         " -Verb RunAs -WindowStyle Hidden -PassThru; $p.WaitForExit(); exit $p.ExitCode";
}

Result<UpdateOutcome> run_update_helper(LaunchStatus& status, const fs::path& install_dir,
                                        const fs::path& updater_path, const Ui& ui) {
  ChildOptions options;
  options.program = updater_path;
  options.arguments = {"-update"};
  options.working_dir = install_dir;
  options.capture_stdout = true;
  options.no_window = true;
  auto child = start_child(options);
  if (!child) {
    if (child.error().kind == StartError::Kind::ElevationRequired)
      return run_update_helper_elevated(status, install_dir, updater_path, ui);
    return fail("Failed to start CorvaneUpdater.exe: " + child.error().message);
  }

  std::uint64_t count = 0;
  std::optional<std::string> reported_error;
  std::string line;
  while (child->read_line(line)) {
    if (!is_valid_utf8(line)) break;
    std::string_view view = line;
    if (view.starts_with(kHelperStatusPrefix)) {
      set_status(status, ui, LaunchPhase::Busy, "Updating Corvane...",
                 std::string(view.substr(kHelperStatusPrefix.size())), std::nullopt);
    } else if (view.starts_with(kHelperProgressPrefix)) {
      if (auto progress = parse_helper_progress(view.substr(kHelperProgressPrefix.size()))) {
        set_status(status, ui, LaunchPhase::Busy,
                   "Updating Corvane (" + std::to_string(progress->current) + " of " +
                       std::to_string(progress->total) + ")...",
                   "", progress->fraction);
      }
    } else if (view.starts_with(kHelperCountPrefix)) {
      count = parse_helper_count(view.substr(kHelperCountPrefix.size())).value_or(0);
    } else if (view.starts_with(kHelperErrorPrefix)) {
      reported_error = std::string(trim(view.substr(kHelperErrorPrefix.size())));
      break;
    }
  }
  child->close_output();
  auto exit_code = child->wait();
  if (reported_error) return fail(*reported_error);
  if (!exit_code) return fail("Failed waiting for CorvaneUpdater.exe: " + exit_code.error());
  if (*exit_code != 0) return fail("Updater exited with status " + exit_status_text(*exit_code));
  return outcome_for(count);
}

Result<UpdateOutcome> run_update_helper_elevated(LaunchStatus& status, const fs::path& install_dir,
                                                 const fs::path& updater_path, const Ui& ui) {
  set_status(status, ui, LaunchPhase::Busy, "Requesting elevation...",
             "Administrator permission required to update files (UAC prompt)...", std::nullopt);
  auto output_dir = make_private_output_dir();
  if (!output_dir)
    return fail("Failed to request elevation: could not create a private directory in " +
                path_text(temp_directory()));
  const fs::path output_file =
      *output_dir / ("corvane_upd_" + std::to_string(current_process_id()) + ".log");

  ChildOptions options;
  options.program = updater_path;
  options.arguments = {"-update", "-outfile", path_text(output_file)};
  options.working_dir = install_dir;
  options.no_window = true;
  auto exit_code =
      run_elevated_and_wait(options, elevated_helper_command(updater_path, output_file, install_dir));

  std::string text = read_text_file(output_file);
  std::error_code ec;
  fs::remove_all(*output_dir, ec);
  if (!exit_code) return fail("Failed to request elevation: " + exit_code.error());

  std::uint64_t count = 0;
  for (const std::string& line : split_lines(text)) {
    std::string_view view = line;
    if (view.starts_with(kHelperCountPrefix)) {
      count = parse_helper_count(view.substr(kHelperCountPrefix.size())).value_or(0);
    } else if (view.starts_with(kHelperErrorPrefix)) {
      return fail(std::string(trim(view.substr(kHelperErrorPrefix.size()))));
    }
  }
  if (*exit_code != 0)
    return fail("Elevated updater exited with status " + exit_status_text(*exit_code));
  return outcome_for(count);
}

void check_updates_in_background(StatusHandle status, fs::path install_dir,
                                 VisibleFlag window_visible, Ui ui) {
  extract_helper_files(install_dir);
  const fs::path updater_path = install_dir / "CorvaneUpdater.exe";
  std::error_code ec;
  if (!fs::exists(updater_path, ec)) return;

  ChildOptions options;
  options.program = updater_path;
  options.arguments = {"-check"};
  options.working_dir = install_dir;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.empty_stdin = true;
  options.no_window = true;
  auto child = start_child(options);
  if (!child) return;
  std::string output, errors;
  (void)child->read_all(output, errors);
  child->close_output();
  (void)child->wait();

  std::uint64_t count = 0;
  for (const std::string& line : split_lines(utf8_lossy(output))) {
    std::string_view view = line;
    if (!view.starts_with(kHelperCountPrefix)) continue;
    if (auto parsed = parse_helper_count(view.substr(kHelperCountPrefix.size()))) {
      count = *parsed;
      break;
    }
  }
  if (count == 0) return;
  {
    StatusLock lock(*status);
    if (!lock.poisoned()) {
      lock->updates_available = saturate_count(count);
      if (lock->phase == LaunchPhase::ClientRunning) {
        lock->title = std::to_string(count) + " update(s) available";
        lock->detail = "Click 'Restart & Update' to close Corvane and install updates.";
      }
    }
  }
  if (window_visible) repaint_if_visible(*window_visible, ui);
}

}  // namespace corvane
