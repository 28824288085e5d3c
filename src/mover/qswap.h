// The deferred file mover: carries out the one file action another program
// left in qswap.ini beside it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win31.h"

namespace qswap {

// Every working text is a 128-byte buffer: at most 127 characters.
constexpr int kPathSize = 128;
constexpr int kMaxPath = kPathSize - 1;
constexpr uint32_t kSettleMs = 1000;
// How long a step that keeps failing is tried before the user is told.
constexpr uint32_t kRetryLimitMs = 10000;

constexpr const char* kIniName = "qswap.ini";
constexpr const char* kBadData = "qswap.ini contains bad data";
constexpr const char* kCannotExecute = "Unable to execute the file";
constexpr const char* kCannotComplete = "Unable to complete the file action";
constexpr const char* kPathTooLong = "Path too long";

// The drive and directory of the module path, without one trailing backslash.
std::string own_directory(const std::string& module_path);
// The own directory with the ini name.
std::string ini_path(const std::string& own_directory);
// The target directory with the name and extension of the file path.
std::string target_path(const std::string& target_directory, const std::string& file_path);
// Whether a wait from start to end (end = start + length, modulo 2^32) is
// over at tick count now, with the tick count wrapping at 2^32.
bool time_is_up(uint32_t start, uint32_t end, uint32_t now);

}  // namespace qswap

// The program: returns the exit code, 0 when the action was carried out, 1
// after an error message.
int qswap_main(win31::Win31& win);
