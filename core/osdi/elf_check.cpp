#include "osdi/elf_check.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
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
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The descriptors named to the loader, one per file, never closed (see
// open_library_file). Constructed on first use, never destroyed.
class LoaderFiles {
public:
    static LoaderFiles& instance() {
        alignas(LoaderFiles) static unsigned char storage[sizeof(LoaderFiles)];
        static LoaderFiles* files = ::new (storage) LoaderFiles();
        return *files;
    }

    // The descriptor to name for the file `info` describes: the one kept for
    // that file, or else `fd`, which is then kept.
    int keep(FileDescriptor& fd, const struct stat& info) {
        const std::lock_guard hold(lock_);
        for (Kept& kept : kept_) {
            if (kept.device != info.st_dev || kept.inode != info.st_ino) continue;
            struct stat now {};
            // A descriptor closed behind our back no longer names the file.
            if (fstat(kept.fd, &now) != 0 || !same_file(now, info)) kept.fd = fd.release();
            return kept.fd;
        }
        kept_.push_back({info.st_dev, info.st_ino, fd.get()});
        return fd.release();
    }

private:
    struct Kept {
        dev_t device;
        ino_t inode;
        int fd;
    };
    std::mutex lock_;
    std::vector<Kept> kept_;
};

std::atomic<LibraryCheckedHook> checked_hook{nullptr};

std::string system_text(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);  // the GNU variant
}

// The whole file, read rather than mapped: a mapping made and dropped here
// may share its addresses with the library another thread's loader maps next,
// which ThreadSanitizer cannot tell apart from a race. Sets `problem` when the
// file cannot be read to its end.
std::vector<unsigned char> read_file(int fd, size_t size, std::string& problem) {
    std::vector<unsigned char> bytes(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) problem = "cannot read the file: " + system_text(errno);
        if (got == 0) problem = "the file is truncated: it became shorter while it was read";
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

LibraryFile open_library_file(const char* path) {
    // Opened without blocking, so a FIFO at the path cannot hang the load.
    FileDescriptor fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        const int error = errno;
        struct stat info {};
        if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) return {"it is a directory", ""};
        return {"cannot open shared object file: " + system_text(error), ""};
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) return {"cannot read the file: " + system_text(errno), ""};
    if (S_ISDIR(info.st_mode)) return {"it is a directory", ""};
    if (!S_ISREG(info.st_mode)) return {"not a regular file", ""};
    if (info.st_size == 0) return {"the file is empty", ""};
    std::string problem;
    try {
        const std::vector<unsigned char> bytes = read_file(fd.get(), static_cast<size_t>(info.st_size), problem);
        if (problem.empty()) problem = elf_library_problem(bytes);
    } catch (const std::bad_alloc&) {
        // Too large to read here: left to the loader, which reports on the file itself.
    }
    if (!problem.empty()) return {std::move(problem), ""};

    LibraryFile file;
    file.loader_name = "/proc/self/fd/" + std::to_string(LoaderFiles::instance().keep(fd, info));
    // The name reaches the file only through /proc.
    struct stat named {};
    if (stat(file.loader_name.c_str(), &named) != 0 || !same_file(named, info)) {
        return {"cannot hand the opened file to the loader: " + file.loader_name +
                    " does not name it (is /proc mounted?)",
                ""};
    }
    if (const LibraryCheckedHook hook = checked_hook.load()) hook(path);
    return file;
}

std::string in_caller_terms(std::string text, std::string_view loader_name, std::string_view path) {
    if (!loader_name.empty() && text.starts_with(loader_name)) text.replace(0, loader_name.size(), path);
    return text;
}

void set_library_checked_hook(LibraryCheckedHook hook) { checked_hook.store(hook); }

}  // namespace corvel
