# Third-party libraries, found once for every subsystem. All come from Debian packages except
# ONNX Runtime, which the setup script places in .deps/onnxruntime when the system has none.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(BZip2 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(msgpack-cxx QUIET)
find_package(GTest REQUIRED)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

find_path(HNSWLIB_INCLUDE_DIR hnswlib/hnswlib.h REQUIRED)
add_library(hnswlib INTERFACE IMPORTED)
target_include_directories(hnswlib INTERFACE "${HNSWLIB_INCLUDE_DIR}")

# ONNX Runtime: a system package when pkg-config knows one, else the setup script's copy, linked
# with an RPATH so the program runs without environment variables.
pkg_check_modules(ORT QUIET IMPORTED_TARGET libonnxruntime)
if(ORT_FOUND)
  add_library(onnxruntime INTERFACE IMPORTED)
  target_link_libraries(onnxruntime INTERFACE PkgConfig::ORT)
elseif(EXISTS "${CMAKE_SOURCE_DIR}/.deps/onnxruntime/lib/libonnxruntime.so.1")
  set(ORT_ROOT "${CMAKE_SOURCE_DIR}/.deps/onnxruntime")
  add_library(onnxruntime SHARED IMPORTED)
  set_target_properties(onnxruntime PROPERTIES
    IMPORTED_LOCATION "${ORT_ROOT}/lib/libonnxruntime.so.1"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${ORT_ROOT}/include/onnxruntime")
  set(CMAKE_BUILD_RPATH "${ORT_ROOT}/lib")
  set(CMAKE_INSTALL_RPATH "${ORT_ROOT}/lib")
endif()

# The Python tools of the test suites (reference Reticulum stack, tokenizers, onnxruntime).
set(WRENLET_PYTHON "${CMAKE_SOURCE_DIR}/.deps/venv/bin/python")
