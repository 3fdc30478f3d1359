#pragma once
// Windows command-line texts, built and split the way Windows programs do. Pure text
// functions, compiled on every platform.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Splits a command line by the rules of CommandLineToArgvW: the program name ends at the
// next quote (when it starts with one) or blank; later arguments are separated by blanks
// outside quotes, 2n backslashes before a quote give n backslashes and a delimiting quote,
// 2n+1 give n backslashes and a literal quote, and "" inside quotes is a literal quote.
std::vector<std::string> split_windows_command_line(std::string_view command_line);

// Quotes one argument so that split_windows_command_line (and the C runtime) gives it back
// unchanged; arguments without blanks or quotes stay as they are.
std::string quote_windows_argument(std::string_view argument);

// Program and arguments as one CreateProcess command line.
std::string join_windows_command_line(std::string_view program,
                                      const std::vector<std::string>& arguments);

// A PowerShell single-quoted string literal.
std::string powershell_quote(std::string_view text);

// A process's exit code as the messages show it: "exit code: 3", or "exit code: 0xc0000005"
// for codes with the top bit set (the NTSTATUS values of a crash).
std::string exit_status_text(std::uint32_t code);

// The arguments of taskkill for one process: "/PID" pid, with "/F" first when forced.
std::vector<std::string> taskkill_arguments(std::uint32_t pid, bool forced);

// The command text PowerShell runs to end a process with administrator rights.
std::string elevated_taskkill_command(std::uint32_t pid);

}  // namespace corvane
