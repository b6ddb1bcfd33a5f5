# Locates the thread pool library (oneTBB) and the dynamic loader.
#
# oneTBB normally comes from the PyPI wheel `tbb-devel`, which installs its
# CMake package under the Python environment's data prefix. Inside an isolated
# pip build that prefix is a temporary overlay, so ask the installed
# distribution where its files are rather than guessing paths.
find_package(Threads REQUIRED)

find_package(TBB CONFIG QUIET)
if(NOT TBB_FOUND)
  find_package(Python COMPONENTS Interpreter REQUIRED)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c
      "import importlib.metadata as m; print(next(f.locate().parent for f in m.files('tbb-devel') if f.name == 'TBBConfig.cmake'))"
    OUTPUT_VARIABLE CORVEL_TBB_DIR OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(CORVEL_TBB_DIR)
    find_package(TBB CONFIG REQUIRED PATHS "${CORVEL_TBB_DIR}" NO_DEFAULT_PATH)
  else()
    message(FATAL_ERROR "oneTBB not found: pip install tbb-devel, or set TBB_DIR")
  endif()
endif()
get_target_property(CORVEL_TBB_LOCATION TBB::tbb LOCATION)
message(STATUS "corvel: oneTBB ${TBB_VERSION} at ${CORVEL_TBB_LOCATION}")

# Sets CORVEL_XLA_FFI_INCLUDE_DIR to the XLA FFI headers, which ship with
# jaxlib, asking the Python interpreter already found (Python_EXECUTABLE).
function(corvel_find_xla_ffi)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c "import jax.ffi; print(jax.ffi.include_dir())"
    OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT EXISTS "${dir}/xla/ffi/api/ffi.h")
    message(FATAL_ERROR "XLA FFI headers not found: install jax and jaxlib into ${Python_EXECUTABLE}")
  endif()
  message(STATUS "corvel: XLA FFI headers at ${dir}")
  set(CORVEL_XLA_FFI_INCLUDE_DIR "${dir}" PARENT_SCOPE)
endfunction()
