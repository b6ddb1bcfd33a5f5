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
