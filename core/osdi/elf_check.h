// A look at a library file before the dynamic loader maps it: the loader maps
// segments past the end of a truncated file, and touching them ends the
// process with SIGBUS.
#pragma once

#include <span>
#include <string>

namespace corvel {

// Why `file` (a whole file's bytes) cannot be a shared library for this
// machine, or "" when its ELF header, program header table and every
// loadable segment's file range lie within it.
std::string elf_library_problem(std::span<const unsigned char> file);

// Why the file at `path` cannot be handed to the loader, or "" when it can
// (or when it cannot be opened: the loader then says why itself).
std::string library_file_problem(const char* path);

}  // namespace corvel
