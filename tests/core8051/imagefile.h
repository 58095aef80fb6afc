// Firmware images that the build made, read as the tests load them: a file's
// bytes, and an Intel HEX file as the memory it fills. Both are empty when
// the file is missing (the image was not built: no SDCC), so a test skips.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace coretest {

std::vector<uint8_t> readImageFile(const std::string& path);
std::vector<uint8_t> hexImageFile(const std::string& path);

} // namespace coretest
