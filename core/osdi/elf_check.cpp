#include "osdi/elf_check.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvel {
namespace {

#if defined(__x86_64__)
constexpr uint16_t THIS_MACHINE = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t THIS_MACHINE = EM_AARCH64;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr uint16_t THIS_MACHINE = EM_RISCV;
#elif defined(__powerpc64__)
constexpr uint16_t THIS_MACHINE = EM_PPC64;
#else
#error "elf_check: unknown machine"
#endif

template <class T>
T read_record(std::span<const unsigned char> file, uint64_t offset) {
    T value;
    std::memcpy(&value, file.data() + offset, sizeof value);
    return value;
}

// offset + length <= size, without overflow.
bool within(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The whole file, read rather than mapped: a mapping made and dropped here
// may share its addresses with the library another thread's loader maps next,
// which ThreadSanitizer cannot tell apart from a race. Empty when reading fails.
std::vector<unsigned char> read_file(int fd, size_t size) {
    std::vector<unsigned char> bytes(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return {};
        done += static_cast<size_t>(got);
    }
    return bytes;
}

}  // namespace

std::string elf_library_problem(std::span<const unsigned char> file) {
    if (file.empty()) return "the file is empty";
    if (file.size() < SELFMAG || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        return "not an ELF shared library";
    }
    if (file.size() < sizeof(Elf64_Ehdr)) return "the file is truncated: it ends inside the ELF header";
    const auto header = read_record<Elf64_Ehdr>(file, 0);
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != THIS_MACHINE) {
        return "not an ELF library for this machine (64-bit, little-endian, this architecture)";
    }
    if (header.e_type != ET_DYN) return "not an ELF shared library";
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0) {
        return "not an ELF shared library: no usable program header table";
    }
    const uint64_t table_size = uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
    if (!within(header.e_phoff, table_size, file.size())) {
        return "the file is truncated: its program header table ends past the end of the file";
    }
    for (uint16_t i = 0; i < header.e_phnum; ++i) {
        const auto segment = read_record<Elf64_Phdr>(file, header.e_phoff + i * sizeof(Elf64_Phdr));
        if (segment.p_type == PT_LOAD && !within(segment.p_offset, segment.p_filesz, file.size())) {
            return "the file is truncated: a loadable segment ends past the end of the file";
        }
    }
    return "";
}

std::string library_file_problem(const char* path) {
    // Opened without blocking, so a FIFO at the path cannot hang the load.
    const FileDescriptor fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        struct stat info {};
        if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) return "it is a directory";
        return "";
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) return "";
    if (S_ISDIR(info.st_mode)) return "it is a directory";
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    if (info.st_size == 0) return "the file is empty";
    std::vector<unsigned char> bytes;
    try {
        bytes = read_file(fd.get(), static_cast<size_t>(info.st_size));
    } catch (const std::bad_alloc&) {
        return "";  // the loader reports on the file itself
    }
    if (bytes.empty()) return "";
    return elf_library_problem(bytes);
}

}  // namespace corvel
