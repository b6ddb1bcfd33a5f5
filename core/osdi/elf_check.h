// A look at a library file before the dynamic loader maps it: the loader maps
// segments past the end of a truncated file, and touching them ends the
// process with SIGBUS. The file is opened once, and the loader is handed that
// open file, so that a file put in its place after the check is never mapped.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace corvel {

// Why `file` (a whole file's bytes) cannot be a shared library for this
// machine, or "" when its ELF header, program header table and every
// loadable segment's file range lie within it.
std::string elf_library_problem(std::span<const unsigned char> file);

// A library file opened for the loader.
struct LibraryFile {
    // Why the file must not be handed to the loader, or "" when it may.
    std::string problem;
    // What to hand dlopen when it may: "/proc/self/fd/N", an open descriptor
    // of the very file that was checked.
    std::string loader_name;
};

// Opens the file at `path`, checks that it is a non-empty regular file
// holding a shared library for this machine whose program header table and
// loadable segments lie within it, and names that open file for the loader.
// The descriptor stays open for the life of the process, one per file (device
// and inode) however often it is loaded: the loader remembers the name a
// library was opened under and answers a later dlopen of that name with the
// same library, so the name must go on naming that file.
LibraryFile open_library_file(const char* path);

// The loader's `text` about a library it knows as `loader_name`, with that
// name at its start replaced by `path`, the name the caller gave.
std::string in_caller_terms(std::string text, std::string_view loader_name, std::string_view path);

// A test seam: when set, called with the path after the file has been opened
// and checked and before the loader is handed it.
using LibraryCheckedHook = void (*)(const char* path);
void set_library_checked_hook(LibraryCheckedHook hook);

}  // namespace corvel
