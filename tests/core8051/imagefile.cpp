#include "imagefile.h"

#include "image.h"

#include <fstream>
#include <iterator>

namespace coretest {

std::vector<uint8_t> readImageFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> hexImageFile(const std::string& path)
{
    const std::vector<uint8_t> text = readImageFile(path);
    std::vector<uint8_t> memory;
    core8051::ImageError error;
    if (text.empty() || !core8051::parseIntelHex(text, memory, error))
        return {};
    return memory;
}

} // namespace coretest
