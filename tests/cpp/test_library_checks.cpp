// Checks made on a library before it is used: the ELF image looked at before
// the loader maps it, and the descriptor bounds looked at before anything is
// sized from its counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <string>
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
    // One of the PT_ constants. It goes to p_type, and the cases below expect the end-of-file
    // check to apply to PT_LOAD alone.
    uint32_t type;
    // A range in the file, not in memory. Both are 64 bits wide, as in Elf64_Phdr, so that a case
    // can ask for a range whose end overflows.
    uint64_t offset, filesz;
};

// Builds a header that should be accepted, lets `edit` spoil one field of it, then lays the
// program headers behind it and cuts or pads the result to `size`. Nothing checks that the
// segments fit, since misfits are what many cases need.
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
    // Runs after the fields are filled in, so an edit has the last word. It changes only what the
    // header claims: the table is still written right behind the header, even when e_phoff says
    // otherwise.
    if (edit != nullptr) edit(header);
    // Room for the header and the whole table even when `size` is smaller, or the copies below
    // would write past the end of the vector.
    std::vector<unsigned char> bytes(std::max(size, sizeof header + segments.size() * sizeof(Elf64_Phdr)));
    std::memcpy(bytes.data(), &header, sizeof header);
    for (size_t i = 0; i < segments.size(); ++i) {
        // The fields not set here, p_memsz among them, stay zero.
        Elf64_Phdr p{};
        p.p_type = segments[i].type;
        p.p_offset = segments[i].offset;
        p.p_filesz = segments[i].filesz;
        std::memcpy(bytes.data() + sizeof header + i * sizeof p, &p, sizeof p);
    }
    // The cut comes last, so the header still announces the full table. TableCutShort keeps 64 +
    // 56 = 120 bytes of the 64 + 2 * 56 = 176 that its two entries need.
    bytes.resize(size);
    return bytes;
}

// One image and the exact message expected for it.
struct ElfCase {
    const char* name;
    std::vector<unsigned char> bytes;
    std::string problem;  // "" when the image is accepted
};

// Lets googletest print a failing case by name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const ElfCase& c) { return os << c.name; }

// Expected both for bytes without the ELF magic and for an ELF file whose type is not ET_DYN.
const std::string NOT_ELF = "not an ELF shared library";
// One message for three mismatches: word size, byte order and architecture.
const std::string OTHER_MACHINE =
    "not an ELF library for this machine (64-bit, little-endian, this architecture)";
const std::string SEGMENT_PAST_END =
    "the file is truncated: a loadable segment ends past the end of the file";
const std::string TABLE_PAST_END =
    "the file is truncated: its program header table ends past the end of the file";

std::vector<ElfCase> elf_cases() {
    // Back to back, 0 to 0x100 and 0x100 to 0x200, so 0x200 bytes is the smallest file that holds
    // both and 0x1ff is one byte short.
    const std::vector<Segment> two = {{PT_LOAD, 0, 0x100}, {PT_LOAD, 0x100, 0x100}};
    const std::string text = "this is not a shared library\n";
    // Two cases have sums that wrap in 64 bits and would then look harmless. For
    // SegmentRangeOverflows, 0x100 + (UINT64_MAX - 0x80) wraps to 0x7f, well inside the 0x200
    // bytes. For TableOffsetHuge, UINT64_MAX - 8 plus the 112 bytes of the table wraps to 103.
    // SegmentOffsetPastEnd has no bytes at all, yet its offset alone must refuse it.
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

// The case names become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(LibraryChecks, ElfImageTest, testing::ValuesIn(elf_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that cannot be opened gives an empty vector, not an error, so callers have to check the
// size.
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
    // Stops here when the library was not found or read, and ensures that the shortest cut below,
    // 8 bytes past the header, is about real content.
    ASSERT_GT(whole.size(), sizeof(Elf64_Ehdr));
    EXPECT_EQ(corvel::elf_library_problem(whole), "");
    // The same verdict is expected when the check reads the file itself by path.
    EXPECT_EQ(corvel::library_file_problem(corvel_test::model_path("resistor").c_str()), "");
    const corvel_test::FileRange last = corvel_test::last_loadable_segment(corvel_test::model_path("resistor"));
    // Keeps every cut below within `whole`; a larger `keep` would move the iterator past its end.
    ASSERT_LE(last.end, whole.size());
    // One byte missing, half the segment missing, the whole segment missing, half of everything up
    // to its end, and a cut just behind the ELF header.
    for (const size_t keep : {last.end - 1, (last.begin + last.end) / 2, last.begin, last.end / 2,
                              sizeof(Elf64_Ehdr) + 8}) {
        const std::vector<unsigned char> cut(whole.begin(), whole.begin() + keep);
        const std::string problem = corvel::elf_library_problem(cut);
        // Only the start is compared, because which truncation message appears depends on where
        // the cut falls.
        EXPECT_EQ(problem.rfind("the file is truncated", 0), 0u) << keep << ": " << problem;
    }
}

// ---- Descriptor bounds ---------------------------------------------------------------

struct BoundCase {
    const char* name;
    size_t offset;      // of the uint32 field in an OSDI 0.4 descriptor
    // The largest value still accepted.
    uint32_t bound;
    const char* what;   // as the message names it
};

std::ostream& operator<<(std::ostream& os, const BoundCase& c) { return os << c.name; }

class DescriptorBoundTest : public testing::TestWithParam<BoundCase> {};

// Every field but the one under test stays zero, so a refusal can only come from that field.
TEST_P(DescriptorBoundTest, AcceptsTheBoundAndRefusesBeyondIt) {
    const BoundCase& c = GetParam();
    alignas(8) std::array<unsigned char, 360> descriptor{};
    // Copies bytes because the buffer is no real descriptor object. Each call overwrites the
    // previous value.
    const auto put = [&](uint32_t value) { std::memcpy(descriptor.data() + c.offset, &value, 4); };
    EXPECT_EQ(corvel::descriptor_bounds_problem(descriptor.data(), corvel::V04), "");
    put(c.bound);
    EXPECT_EQ(corvel::descriptor_bounds_problem(descriptor.data(), corvel::V04), "");
    // The last two would be negative if read as signed 32-bit numbers and so slip under an upper
    // bound. For the node count, bounded by 65536, the values are 65537, 2147483648 and
    // 4294967295.
    for (const uint32_t value : {c.bound + 1u, 0x80000000u, 0xFFFFFFFFu}) {
        put(value);
        EXPECT_EQ(corvel::descriptor_bounds_problem(descriptor.data(), corvel::V04),
                  std::string("OSDI: the descriptor's ") + c.what + " (" + std::to_string(value) +
                      ") is beyond the sane bound of " + std::to_string(c.bound));
    }
}

// Params and Opvars expect the same wording because the two counts are checked as one sum; with
// the other at zero, the sum reported is the value put in.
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
    // Within the bound on its own, but twice this is one or two more than the bound, depending on
    // whether the bound is odd or even.
    const uint32_t half = corvel::MAX_DESCRIPTOR_PARAMS / 2 + 1;
    std::memcpy(descriptor.data() + corvel::V04.num_params, &half, 4);
    std::memcpy(descriptor.data() + corvel::V04.num_opvars, &half, 4);
    EXPECT_NE(corvel::descriptor_bounds_problem(descriptor.data(), corvel::V04), "");
    // The largest value each field can hold, so their true sum, 8589934590, no longer fits in 32
    // bits.
    const uint32_t most = 0xFFFFFFFFu;
    std::memcpy(descriptor.data() + corvel::V04.num_params, &most, 4);
    std::memcpy(descriptor.data() + corvel::V04.num_opvars, &most, 4);
    EXPECT_NE(corvel::descriptor_bounds_problem(descriptor.data(), corvel::V04), "");
}

}  // namespace
