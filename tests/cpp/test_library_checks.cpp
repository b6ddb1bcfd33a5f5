// Checks made on a library before it is used: the ELF image looked at before
// the loader maps it (and the loader handed the file that was looked at), and
// the descriptor bounds looked at before anything is sized from its counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "osdi/descriptor_bounds.h"
#include "osdi/elf_check.h"
#include "osdi/osdi_layout.h"
#include "test_support.h"

namespace {

// ---- The ELF image ------------------------------------------------------------------

// A minimal image: an ELF header for this machine, `segments` program
// headers right after it, and `size` bytes in all.
struct Segment {
    uint32_t type;
    uint64_t offset, filesz;
};

std::vector<unsigned char> image(std::vector<Segment> segments, size_t size,
                                 void (*edit)(Elf64_Ehdr&) = nullptr) {
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
#if defined(__x86_64__)
    header.e_machine = EM_X86_64;
#elif defined(__aarch64__)
    header.e_machine = EM_AARCH64;
#endif
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = static_cast<uint16_t>(segments.size());
    header.e_ehsize = sizeof(Elf64_Ehdr);
    if (edit != nullptr) edit(header);
    std::vector<unsigned char> bytes(std::max(size, sizeof header + segments.size() * sizeof(Elf64_Phdr)));
    std::memcpy(bytes.data(), &header, sizeof header);
    for (size_t i = 0; i < segments.size(); ++i) {
        Elf64_Phdr p{};
        p.p_type = segments[i].type;
        p.p_offset = segments[i].offset;
        p.p_filesz = segments[i].filesz;
        std::memcpy(bytes.data() + sizeof header + i * sizeof p, &p, sizeof p);
    }
    bytes.resize(size);
    return bytes;
}

struct ElfCase {
    const char* name;
    std::vector<unsigned char> bytes;
    std::string problem;  // "" when the image is accepted
};

std::ostream& operator<<(std::ostream& os, const ElfCase& c) { return os << c.name; }

const std::string NOT_ELF = "not an ELF shared library";
const std::string OTHER_MACHINE =
    "not an ELF library for this machine (64-bit, little-endian, this architecture)";
const std::string SEGMENT_PAST_END =
    "the file is truncated: a loadable segment ends past the end of the file";
const std::string TABLE_PAST_END =
    "the file is truncated: its program header table ends past the end of the file";

std::vector<ElfCase> elf_cases() {
    const std::vector<Segment> two = {{PT_LOAD, 0, 0x100}, {PT_LOAD, 0x100, 0x100}};
    const std::string text = "this is not a shared library\n";
    return {
        {"TwoSegmentsThatFit", image(two, 0x200), ""},
        {"SegmentEndsExactlyAtTheEnd", image({{PT_LOAD, 0x150, 0xb0}}, 0x200), ""},
        {"NonLoadSegmentMayLieBeyond", image({{PT_LOAD, 0, 0x100}, {PT_NOTE, 0x1000, 8}}, 0x200), ""},
        {"Empty", {}, "the file is empty"},
        {"Text", std::vector<unsigned char>(text.begin(), text.end()), NOT_ELF},
        {"MagicOnly", {0x7f, 'E', 'L', 'F'}, "the file is truncated: it ends inside the ELF header"},
        {"Class32", image(two, 0x200, [](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; }),
         OTHER_MACHINE},
        {"BigEndian", image(two, 0x200, [](Elf64_Ehdr& h) { h.e_ident[EI_DATA] = ELFDATA2MSB; }),
         OTHER_MACHINE},
        {"OtherMachine", image(two, 0x200, [](Elf64_Ehdr& h) { h.e_machine = EM_S390; }), OTHER_MACHINE},
        {"Executable", image(two, 0x200, [](Elf64_Ehdr& h) { h.e_type = ET_EXEC; }), NOT_ELF},
        {"Relocatable", image(two, 0x200, [](Elf64_Ehdr& h) { h.e_type = ET_REL; }), NOT_ELF},
        {"NoProgramHeaders", image({}, 0x200),
         "not an ELF shared library: no usable program header table"},
        {"OddProgramHeaderSize", image(two, 0x200, [](Elf64_Ehdr& h) { h.e_phentsize = 32; }),
         "not an ELF shared library: no usable program header table"},
        {"TableCutShort", image(two, sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr)), TABLE_PAST_END},
        {"TableOffsetHuge", image(two, 0x200, [](Elf64_Ehdr& h) { h.e_phoff = UINT64_MAX - 8; }),
         TABLE_PAST_END},
        {"LastSegmentCutShort", image(two, 0x1ff), SEGMENT_PAST_END},
        {"SegmentOffsetPastEnd", image({{PT_LOAD, 0x300, 0}}, 0x200), SEGMENT_PAST_END},
        {"SegmentRangeOverflows", image({{PT_LOAD, 0x100, UINT64_MAX - 0x80}}, 0x200),
         SEGMENT_PAST_END},
    };
}

class ElfImageTest : public testing::TestWithParam<ElfCase> {};

TEST_P(ElfImageTest, NamesTheProblem) {
    EXPECT_EQ(corvel::elf_library_problem(GetParam().bytes), GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(LibraryChecks, ElfImageTest, testing::ValuesIn(elf_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<unsigned char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The built test libraries pass whole, and fail the segment check once their
// end is cut off anywhere inside the last loadable segment. The cuts are
// placed by the segment table: how much of the file the unloaded sections
// after it (debug information) take depends on the build type.
TEST(LibraryChecks, BuiltLibraryPassesWholeAndFailsCut) {
    const std::vector<unsigned char> whole = file_bytes(corvel_test::model_path("resistor"));
    ASSERT_GT(whole.size(), sizeof(Elf64_Ehdr));
    EXPECT_EQ(corvel::elf_library_problem(whole), "");
    EXPECT_EQ(corvel::open_library_file(corvel_test::model_path("resistor").c_str()).problem, "");
    const corvel_test::FileRange last = corvel_test::last_loadable_segment(corvel_test::model_path("resistor"));
    ASSERT_LE(last.end, whole.size());
    for (const size_t keep : {last.end - 1, (last.begin + last.end) / 2, last.begin, last.end / 2,
                              sizeof(Elf64_Ehdr) + 8}) {
        const std::vector<unsigned char> cut(whole.begin(), whole.begin() + keep);
        const std::string problem = corvel::elf_library_problem(cut);
        EXPECT_EQ(problem.rfind("the file is truncated", 0), 0u) << keep << ": " << problem;
    }
}

// ---- The file handed to the loader ---------------------------------------------------

// A temporary directory with copies of built test libraries, removed with
// everything in it at the end.
class LibraryCopies {
public:
    LibraryCopies() {
        char pattern[] = "/tmp/corvel-checks-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
    }
    ~LibraryCopies() {
        for (const std::string& name : names_) std::remove((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
    }
    LibraryCopies(const LibraryCopies&) = delete;
    LibraryCopies& operator=(const LibraryCopies&) = delete;

    // A copy of test library `model` as `name`, cut to the first `fraction`
    // of its bytes.
    std::string copy(const char* model, const std::string& name, double fraction = 1.0) {
        std::vector<unsigned char> bytes = file_bytes(corvel_test::model_path(model));
        bytes.resize(static_cast<size_t>(static_cast<double>(bytes.size()) * fraction));
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        names_.push_back(name);
        return path;
    }

private:
    std::string dir_;
    std::vector<std::string> names_;
};

// What the seam does between the check and the loader: nothing, or move
// `replacement` over the checked path, or remove the checked path.
struct Swap {
    std::string replacement;
    bool remove = false;
};
Swap swap_at_seam;

void swap_checked_file(const char* path) {
    if (swap_at_seam.remove) {
        ASSERT_EQ(std::remove(path), 0);
    } else if (!swap_at_seam.replacement.empty()) {
        ASSERT_EQ(std::rename(swap_at_seam.replacement.c_str(), path), 0);
    }
}

struct SwapCase {
    const char* name;
    const char* replacement;  // test library put in place of the checked one; null: none
    double fraction;          // of the replacement's bytes
    bool remove;              // the checked file is removed instead
};

std::ostream& operator<<(std::ostream& os, const SwapCase& c) { return os << c.name; }

class SwappedFileTest : public testing::TestWithParam<SwapCase> {
protected:
    void TearDown() override {
        corvel::set_library_checked_hook(nullptr);
        swap_at_seam = {};
    }
};

// Whatever takes the path once the resistor has been checked, the loader maps
// the resistor: a library loaded by path would be the diode (3 nodes), or a
// truncated file mapped past its end (SIGBUS at first touch).
TEST_P(SwappedFileTest, LoaderMapsTheCheckedFile) {
    const SwapCase& c = GetParam();
    LibraryCopies copies;
    const std::string path = copies.copy("resistor", "libchecked.so");
    swap_at_seam.remove = c.remove;
    if (c.replacement != nullptr) swap_at_seam.replacement = copies.copy(c.replacement, "libother.so", c.fraction);
    corvel::set_library_checked_hook(swap_checked_file);

    const ModelMetadata m = load_osdi_library(path.c_str(), 4);
    ASSERT_TRUE(m.success) << corvel_test::last_error();
    corvel::set_library_checked_hook(nullptr);
    const ModelMetadata resistor = corvel_test::load_model("resistor");
    ASSERT_TRUE(resistor.success) << corvel_test::last_error();
    EXPECT_EQ(m.num_nodes, resistor.num_nodes);
    EXPECT_EQ(m.num_params, resistor.num_params);
    EXPECT_EQ(m.num_nodes, 2u);  // the diode has 3
}

INSTANTIATE_TEST_SUITE_P(
    LibraryChecks, SwappedFileTest,
    testing::Values(SwapCase{"NoSwap", nullptr, 1.0, false},
                    SwapCase{"AnotherModel", "diode", 1.0, false},
                    SwapCase{"TruncatedCopy", "resistor", 0.5, false},
                    SwapCase{"Removed", nullptr, 1.0, true}),
    [](const auto& info) { return std::string(info.param.name); });

size_t open_descriptors() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) throw std::runtime_error("cannot list /proc/self/fd");
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

// One descriptor per file, however often it is loaded; the name handed to the
// loader reaches that same file, under any of its paths.
TEST(LibraryChecks, OneDescriptorPerFile) {
    LibraryCopies copies;
    const std::string path = copies.copy("resistor", "libonce.so");
    const std::string other = copies.copy("resistor", "libtwice.so");
    const std::string link = path + ".link";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);

    const corvel::LibraryFile first = corvel::open_library_file(path.c_str());
    ASSERT_EQ(first.problem, "");
    EXPECT_EQ(first.loader_name.rfind("/proc/self/fd/", 0), 0u) << first.loader_name;
    struct stat named {}, file {};
    ASSERT_EQ(stat(first.loader_name.c_str(), &named), 0);
    ASSERT_EQ(stat(path.c_str(), &file), 0);
    EXPECT_EQ(named.st_dev, file.st_dev);
    EXPECT_EQ(named.st_ino, file.st_ino);

    const size_t before = open_descriptors();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(corvel::open_library_file(path.c_str()).loader_name, first.loader_name);
        EXPECT_EQ(corvel::open_library_file(link.c_str()).loader_name, first.loader_name);
        ASSERT_TRUE(load_osdi_library(path.c_str(), 4).success) << corvel_test::last_error();
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_NE(corvel::open_library_file(other.c_str()).loader_name, first.loader_name);
    std::remove(link.c_str());
}

// The loader answers a name it has seen with the library it mapped for it, so
// each name must keep naming its file: models loaded in turns from two files
// stay apart, as they would not if a descriptor were closed and its number
// given to the next file.
TEST(LibraryChecks, FilesLoadedInTurnsStayApart) {
    LibraryCopies copies;
    const std::string resistor = copies.copy("resistor", "libresistor.so");
    const std::string diode = copies.copy("diode", "libdiode.so");
    for (int i = 0; i < 3; ++i) {
        const ModelMetadata r = load_osdi_library(resistor.c_str(), 4);
        const ModelMetadata d = load_osdi_library(diode.c_str(), 4);
        ASSERT_TRUE(r.success && d.success) << corvel_test::last_error();
        EXPECT_EQ(r.num_nodes, 2u);
        EXPECT_EQ(d.num_nodes, 3u);
    }
}

// ---- Descriptor bounds ---------------------------------------------------------------

struct BoundCase {
    const char* name;
    size_t offset;      // of the uint32 field in an OSDI 0.4 descriptor
    uint32_t bound;
    const char* what;   // as the message names it
};

std::ostream& operator<<(std::ostream& os, const BoundCase& c) { return os << c.name; }

class DescriptorBoundTest : public testing::TestWithParam<BoundCase> {};

TEST_P(DescriptorBoundTest, AcceptsTheBoundAndRefusesBeyondIt) {
    const BoundCase& c = GetParam();
    alignas(8) std::array<unsigned char, 360> descriptor{};
    const auto put = [&](uint32_t value) { std::memcpy(descriptor.data() + c.offset, &value, 4); };
    EXPECT_EQ(corvel::descriptor_bounds_problem(descriptor.data(), corvel::V04), "");
    put(c.bound);
    EXPECT_EQ(corvel::descriptor_bounds_problem(descriptor.data(), corvel::V04), "");
    for (const uint32_t value : {c.bound + 1u, 0x80000000u, 0xFFFFFFFFu}) {
        put(value);
        EXPECT_EQ(corvel::descriptor_bounds_problem(descriptor.data(), corvel::V04),
                  std::string("OSDI: the descriptor's ") + c.what + " (" + std::to_string(value) +
                      ") is beyond the sane bound of " + std::to_string(c.bound));
    }
}

INSTANTIATE_TEST_SUITE_P(
    LibraryChecks, DescriptorBoundTest,
    testing::Values(
        BoundCase{"Nodes", corvel::V04.num_nodes, corvel::MAX_DESCRIPTOR_NODES, "node count"},
        BoundCase{"Terminals", corvel::V04.num_terminals, corvel::MAX_DESCRIPTOR_NODES, "terminal count"},
        BoundCase{"Params", corvel::V04.num_params, corvel::MAX_DESCRIPTOR_PARAMS,
                  "parameter and operating-point variable count"},
        BoundCase{"Opvars", corvel::V04.num_opvars, corvel::MAX_DESCRIPTOR_PARAMS,
                  "parameter and operating-point variable count"},
        BoundCase{"JacobianEntries", corvel::V04.num_jacobian_entries, corvel::MAX_DESCRIPTOR_JACOBIAN,
                  "Jacobian entry count"},
        BoundCase{"Collapsible", corvel::V04.num_collapsible, corvel::MAX_DESCRIPTOR_JACOBIAN,
                  "collapsible pair count"},
        BoundCase{"States", corvel::V04.num_states, corvel::MAX_DESCRIPTOR_STATES, "state count"},
        BoundCase{"InstanceSize", corvel::V04.instance_size, corvel::MAX_DESCRIPTOR_DATA_SIZE,
                  "instance size"},
        BoundCase{"ModelSize", corvel::V04.model_size, corvel::MAX_DESCRIPTOR_DATA_SIZE, "model size"},
        BoundCase{"ResistiveEntries", corvel::V04.num_resistive_jacobian_entries,
                  corvel::MAX_DESCRIPTOR_JACOBIAN, "resistive Jacobian entry count"},
        BoundCase{"ReactiveEntries", corvel::V04.num_reactive_jacobian_entries,
                  corvel::MAX_DESCRIPTOR_JACOBIAN, "reactive Jacobian entry count"}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameter and opvar counts are bounded together, and their sum cannot wrap.
TEST(LibraryChecks, ParamsAndOpvarsAreBoundedTogether) {
    alignas(8) std::array<unsigned char, 360> descriptor{};
    const uint32_t half = corvel::MAX_DESCRIPTOR_PARAMS / 2 + 1;
    std::memcpy(descriptor.data() + corvel::V04.num_params, &half, 4);
    std::memcpy(descriptor.data() + corvel::V04.num_opvars, &half, 4);
    EXPECT_NE(corvel::descriptor_bounds_problem(descriptor.data(), corvel::V04), "");
    const uint32_t most = 0xFFFFFFFFu;
    std::memcpy(descriptor.data() + corvel::V04.num_params, &most, 4);
    std::memcpy(descriptor.data() + corvel::V04.num_opvars, &most, 4);
    EXPECT_NE(corvel::descriptor_bounds_problem(descriptor.data(), corvel::V04), "");
}

}  // namespace
