# Third-party libraries, found once for every subsystem. All come from Debian packages except
# ONNX Runtime, which the setup script places in .deps/onnxruntime when the system has none, and
# the HTML parser, compiled here from the patched source that the setup script leaves in .deps/gumbo.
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
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

find_path(HNSWLIB_INCLUDE_DIR hnswlib/hnswlib.h REQUIRED)
add_library(hnswlib INTERFACE IMPORTED)
target_include_directories(hnswlib INTERFACE "${HNSWLIB_INCLUDE_DIR}")

# gumbo with the limits of scripts/gumbo-limits.patch (nesting depth, attributes, copied
# formatting elements). Built with the project's flags so that the sanitizer and fuzzing builds
# instrument it too. Only its public headers are exposed: the source folder also holds headers
# such as error.h whose names would shadow the system's.
set(GUMBO_ROOT "${CMAKE_SOURCE_DIR}/.deps/gumbo")
if(NOT EXISTS "${GUMBO_ROOT}/.complete")
  message(FATAL_ERROR "The patched HTML parser is missing from ${GUMBO_ROOT}: run scripts/setup")
endif()
file(GLOB GUMBO_SOURCES CONFIGURE_DEPENDS "${GUMBO_ROOT}/src/*.c")
add_library(gumbo STATIC ${GUMBO_SOURCES})
set_target_properties(gumbo PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
target_compile_options(gumbo PRIVATE -w)
foreach(header gumbo.h tag_enum.h)
  configure_file("${GUMBO_ROOT}/src/${header}" "${CMAKE_BINARY_DIR}/gumbo/include/${header}" COPYONLY)
endforeach()
target_include_directories(gumbo SYSTEM INTERFACE "${CMAKE_BINARY_DIR}/gumbo/include")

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
