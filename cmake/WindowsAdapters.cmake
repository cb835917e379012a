# The Windows adapters alone, cross-compiled with mingw-w64, and the smoke programs that drive
# them under Wine (scripts/wine-smoke). The full program's libraries (Qt, ICU, libcurl, ...) are
# not built for Windows here; the adapters' headers only name header-only parts of nlohmann-json
# and ICU's type declarations, which are taken from the build machine's headers.

set(QUILLMERE_HOST_INCLUDE "/usr/include" CACHE PATH
    "The build machine's library headers (nlohmann-json, ICU) that the adapters' headers name")
set(quillmere_host_include "${CMAKE_BINARY_DIR}/host-include")
file(MAKE_DIRECTORY "${quillmere_host_include}")
foreach(dir nlohmann unicode)
  if(NOT EXISTS "${QUILLMERE_HOST_INCLUDE}/${dir}")
    message(FATAL_ERROR "${QUILLMERE_HOST_INCLUDE}/${dir} is missing (nlohmann-json3-dev, libicu-dev)")
  endif()
  file(CREATE_LINK "${QUILLMERE_HOST_INCLUDE}/${dir}" "${quillmere_host_include}/${dir}" SYMBOLIC)
endforeach()

# Every adapter of every package, but those that are Qt code (built with the full program only),
# and the shared pieces they use that need no library.
file(GLOB quillmere_windows_sources CONFIGURE_DEPENDS
     "${PROJECT_SOURCE_DIR}/src/*/windows/*.cpp" "${PROJECT_SOURCE_DIR}/src/app/ui/windows/*.cpp")
list(FILTER quillmere_windows_sources EXCLUDE REGEX
     "/app/ui/windows/(quit_signals|display_flush|local_channel)\\.cpp$|/capture/windows/permission\\.cpp$")
add_library(quillmere_windows STATIC
  ${quillmere_windows_sources}
  src/base/cancel.cpp
  src/base/clock.cpp
  src/base/utf8.cpp
  src/capture/win32_clipboard.cpp
  src/capture/win32_keys.cpp
  src/capture/win32_rules.cpp
  src/localize/substitute.cpp
  # The catalogs need ICU, which is not cross-built: here a text is its key (with its arguments).
  tests/windows/catalog_keys.cpp
)
target_include_directories(quillmere_windows PUBLIC "${PROJECT_SOURCE_DIR}/src")
target_include_directories(quillmere_windows SYSTEM PUBLIC "${quillmere_host_include}")
target_compile_definitions(quillmere_windows PUBLIC UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00
                           NOMINMAX WIN32_LEAN_AND_MEAN)
target_link_libraries(quillmere_windows PUBLIC user32 gdi32 advapi32 ole32 oleaut32 oleacc uuid
                      ws2_32 shell32 imm32 shcore)

# One smoke program per tests/windows/*_smoke.cpp, self-contained executables.
file(GLOB quillmere_smoke_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/windows/*_smoke.cpp")
foreach(source ${quillmere_smoke_sources})
  get_filename_component(name "${source}" NAME_WE)
  add_executable(${name} "${source}")
  target_link_libraries(${name} PRIVATE quillmere_windows)
  # GCC 12's static libstdc++ for mingw defines type_info's operator== out of line while C++23
  # code emits its inline copy as well (GCC bug 110572): a program that pulls in libstdc++'s RTTI
  # (std::thread, filesystem errors) sees two definitions of the same comparison.
  target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition)
endforeach()
