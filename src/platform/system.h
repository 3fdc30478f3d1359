#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"

namespace corvane {

// The program's arguments after the program name, as UTF-8 text.
std::vector<std::string> program_arguments(int argc, char** argv);

// Full path of the running executable, when the OS tells it.
std::optional<std::filesystem::path> own_executable_path();

std::optional<std::string> environment_variable(std::string_view name);

std::filesystem::path temp_directory();

// COMPUTERNAME, else the host name.
std::string computer_name();
// The machine's DNS host name (empty when unknown).
std::string dns_host_name();
// USERNAME, else the login name.
std::string user_name();
// APPDATA, else $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path app_data_directory();

// The OS text for an error code followed by " (os error N)".
std::string system_error_text(int code);
// system_error_text for the calling thread's last error (errno on posix).
std::string last_system_error_text();
// The text of a C library error number (errno) followed by " (os error N)". On posix the same
// as system_error_text; on Windows errno numbers are not the system's error codes.
std::string c_error_text(int errno_value);
// The text of an error code of the standard library: the system's codes as system_error_text
// says them, the portable (errno) ones as c_error_text does.
std::string error_code_text(const std::error_code& code);

// Where an installation lives when the executable's own directory holds no configuration.
std::filesystem::path default_install_dir();

// Sets a file's last-write time.
Result<void> set_last_write_time(const std::filesystem::path& file,
                                 std::chrono::system_clock::time_point when);

// Gives the local Users group modify rights on a directory tree (nothing to do where
// the tree belongs to the user already). Best effort.
void grant_users_modify_rights(const std::filesystem::path& dir);

// Standard output takes the bytes as they are written (Windows would otherwise write every
// line feed as CR LF, also after a CR).
void set_binary_standard_output();

// Hands the heap's free pages back to the system, after a burst of work whose memory is
// not needed again (start-up, a finished download). Best effort.
void release_free_memory();

// Takes the pages wholly inside [data, data + size) out of the process's memory once it is done
// reading them, such as the program's built-in font after the window's atlas is made. The
// contents stay: a later read brings the pages back (from the program's file, for its own
// data). Pages that other processes map too stay where they are. Best effort.
void release_resident_pages(const void* data, std::size_t size);

// Path as text; unconvertible characters become U+FFFD.
std::string path_text(const std::filesystem::path& path);
// UTF-8 text (a name from a file or the network) as a path, the other way round; never throws.
// On Windows invalid bytes become U+FFFD; a plain char string would be read in the ANSI code
// page there.
std::filesystem::path path_from_text(std::string_view text);

// UTF-8 text in the OEM code page, the one cmd.exe reads batch files in unless told otherwise;
// none when a character has no byte of its own there, and on posix, which has no such page.
std::optional<std::string> oem_code_page_text(std::string_view text);

}  // namespace corvane
