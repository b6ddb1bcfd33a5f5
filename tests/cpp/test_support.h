// Helpers shared by the C++ tests: where the test model libraries are, the
// calling thread's last-error text as a string, and capture of what the core
// writes to standard output or standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "corvel.h"

namespace corvel_test {

// Path of the built test model library `name` (lib<name>.so).
inline std::string model_path(std::string_view name) {
    return std::string(CORVEL_TEST_MODEL_DIR) + "/lib" + std::string(name) + ".so";
}

// Loads test model `name` with version 4 and the default settings.
inline ModelMetadata load_model(std::string_view name) {
    return load_osdi_library(model_path(name).c_str(), 4);
}

// The calling thread's last-error text, read with the two-call pattern.
inline std::string last_error() {
    const size_t length = get_last_osdi_error(nullptr, 0);
    std::string text(length, '\0');
    if (length > 0) {
        const size_t again = get_last_osdi_error(reinterpret_cast<uint8_t*>(text.data()), length);
        if (again != length) throw std::runtime_error("last-error length changed between reads");
    }
    return text;
}

// The file range [begin, end) of the loadable segment of the ELF64 library
// at `path` that ends last in the file. A copy of the library cut anywhere
// before `end` lacks part of a loadable segment, wherever the build put its
// debug information and other unloaded sections after it.
struct FileRange {
    size_t begin = 0;
    size_t end = 0;
};

inline FileRange last_loadable_segment(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Elf64_Ehdr header;
    if (bytes.size() < sizeof header) throw std::runtime_error(path + ": no ELF header");
    std::memcpy(&header, bytes.data(), sizeof header);
    FileRange last;
    for (size_t k = 0; k < header.e_phnum; ++k) {
        const size_t at = header.e_phoff + k * header.e_phentsize;
        Elf64_Phdr segment;
        if (at + sizeof segment > bytes.size()) throw std::runtime_error(path + ": program header past the end");
        std::memcpy(&segment, bytes.data() + at, sizeof segment);
        if (segment.p_type == PT_LOAD && segment.p_offset + segment.p_filesz > last.end)
            last = {segment.p_offset, segment.p_offset + segment.p_filesz};
    }
    if (last.end <= last.begin) throw std::runtime_error(path + ": no loadable segment with file bytes");
    return last;
}

// True when every field of `m` is zero, as a failed load returns it.
inline bool is_zero_metadata(const ModelMetadata& m) {
    return m.model_id == 0 && m.num_pins == 0 && m.num_nodes == 0 && m.num_params == 0 &&
           m.num_states == 0 && m.osdi_version == 0 && !m.success;
}

// Redirects file descriptor `fd` (1 or 2) into a temporary file for its
// lifetime; finish() restores it and returns everything written meanwhile.
// The core writes with write(2), so no stdio buffer stands in between; the
// C streams are flushed on both ends so test-framework output stays out.
class FdCapture {
public:
    explicit FdCapture(int fd) : fd_(fd) {
        std::fflush(nullptr);
        file_ = std::tmpfile();
        if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
        saved_ = ::dup(fd_);
        if (saved_ < 0 || ::dup2(::fileno(file_), fd_) < 0) throw std::runtime_error("dup failed");
    }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;
    ~FdCapture() {
        restore();
        if (file_ != nullptr) std::fclose(file_);
    }

    std::string finish() {
        restore();
        std::string text;
        if (file_ == nullptr) return text;
        std::rewind(file_);
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
        return text;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }

    int fd_;
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

struct StderrCapture : FdCapture {
    StderrCapture() : FdCapture(STDERR_FILENO) {}
};
struct StdoutCapture : FdCapture {
    StdoutCapture() : FdCapture(STDOUT_FILENO) {}
};

// Splits `text` into lines; the final newline ends the last line rather than
// starting an empty one.
inline std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace corvel_test
