// Bytes written as the virtual board's control commands and event log write them:
// two upper-case hex digits each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

inline std::string hexByte(uint8_t byte)
{
    static const char digits[] = "0123456789ABCDEF";
    return {digits[byte >> 4], digits[byte & 0xF]};
}

// "01 C0 FF" (any one separator between bytes) to its bytes.
inline std::vector<uint8_t> parseHexBytes(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 3)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace testsupport
