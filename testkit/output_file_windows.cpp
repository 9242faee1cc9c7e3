#include "output_file.h"

#include <cerrno>
#include <cstring>

namespace zorvtest {

std::FILE* createOutputFile(const std::string& path, std::string* error) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr && error) *error = std::strerror(errno);
    return file;
}

}  // namespace zorvtest
